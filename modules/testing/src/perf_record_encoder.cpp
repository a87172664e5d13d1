/*
 * Builds perf records as vectors of 64-bit words and packs those words into variable-length
 * integers. The record functions assemble a body, append the sample id trailer where they take
 * one, and finish in perf_record_words(), which derives the header from the final length. Which
 * optional words appear, and in what order, follows the bits of sample_type and read_format, so a
 * reader must use the same attribute values to find the fields.
 */
#include "testing/perf_record_encoder.hpp"

#include <stdexcept>

#include "core/codec/packed_int.hpp"

namespace vantor::testing {

using namespace ds::perf;

// Packs type into bits 0-31, misc into 32-47 and the byte size into 48-63. For a type below the
// wide start, type 9, misc 2 and size 40 give 0x0028000200000009.
std::uint64_t perf_header_word(std::uint32_t type, std::uint16_t misc, std::uint32_t size)
{
    // Wide types carry the upper half of the size in misc, so the caller's misc is discarded. Size
    // 0x12345 is stored as misc 1 and size field 0x2345. Other types throw rather than lose the
    // upper bits.
    if (type >= perf_record_type_wide_size_start) {
        misc = static_cast<std::uint16_t>(size >> 16);
    } else if (size > 0xFFFF) {
        throw std::invalid_argument("perf record of a 16-bit size type larger than 65535 bytes");
    }
    return std::uint64_t{type} | (std::uint64_t{misc} << 32) | (std::uint64_t{size & 0xFFFFu} << 48);
}

perf_words_t perf_record_words(std::uint32_t type, std::uint16_t misc, std::span<const std::uint64_t> body)
{
    perf_words_t words;
    words.reserve(body.size() + 1);
    // The size counts the header word itself: a body of 3 words gives 8 * 4 = 32 bytes.
    words.push_back(perf_header_word(type, misc, static_cast<std::uint32_t>(8 * (body.size() + 1))));
    words.insert(words.end(), body.begin(), body.end());
    return words;
}

perf_words_t perf_record_words(perf_record_type_t type, std::uint16_t misc, std::span<const std::uint64_t> body)
{
    return perf_record_words(static_cast<std::uint32_t>(type), misc, body);
}

std::vector<std::uint8_t> pack_perf_words(std::span<const std::uint64_t> words)
{
    std::vector<std::uint8_t> bytes;
    // Three bytes per word is a starting capacity, not a limit; the vector grows when words pack
    // longer.
    bytes.reserve(words.size() * 3);
    std::uint8_t out[codec::max_packed_int_size];
    for (const std::uint64_t word : words) {
        const std::size_t size = codec::pack_packed_int(word, out);
        bytes.insert(bytes.end(), out, out + size);
    }
    return bytes;
}

std::vector<std::uint8_t> pack_perf_records(const std::vector<perf_words_t>& records)
{
    std::vector<std::uint8_t> bytes;
    for (const perf_words_t& record : records) {
        const std::vector<std::uint8_t> one = pack_perf_words(record);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

std::vector<std::uint8_t> pack_perf_record_bytes(std::span<const std::uint8_t> record)
{
    // append_perf_bytes() would fill a partial last word with zeros, so a truncated record has to
    // be refused before the call.
    if (record.size() % 8 != 0) {
        throw std::invalid_argument("a perf record is whole 8-byte words");
    }
    perf_words_t words;
    append_perf_bytes(words, record);
    return pack_perf_words(words);
}

// Joins bytes into words with the lowest byte first, whatever the host's byte order. A partial
// last word is zero-filled: bytes 01 02 03 become 0x030201. Empty input appends nothing.
void append_perf_bytes(perf_words_t& words, std::span<const std::uint8_t> bytes)
{
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < 8 && i + j < bytes.size(); ++j) {
            word |= std::uint64_t{bytes[i + j]} << (8 * j);
        }
        words.push_back(word);
    }
}

void append_perf_string(perf_words_t& words, std::string_view text)
{
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Rounds up to whole words with room for at least one NUL. Five characters take 8 bytes, eight
    // take 16, and an empty string still takes one zero word.
    bytes.resize((text.size() / 8 + 1) * 8, 0);
    append_perf_bytes(words, bytes);
}

// Writes one of two layouts. A group starts with the value count, then the times, then value, id
// and lost per member; a single read starts with its value, then the times, id and lost. Two group
// members with ids and no times take 1 + 2 * 2 = 5 words.
void append_perf_read_values(perf_words_t& words, std::uint64_t read_format, const perf_read_values_t& values)
{
    const auto add_times = [&] {
        if ((read_format & perf_format_total_time_enabled) != 0) {
            words.push_back(values.time_enabled);
        }
        if ((read_format & perf_format_total_time_running) != 0) {
            words.push_back(values.time_running);
        }
    };
    if ((read_format & perf_format_group) != 0) {
        words.push_back(values.values.size());
        add_times();
        for (const perf_read_value_t& value : values.values) {
            words.push_back(value.value);
            if ((read_format & perf_format_id) != 0) {
                words.push_back(value.id);
            }
            if ((read_format & perf_format_lost) != 0) {
                words.push_back(value.lost);
            }
        }
        return;
    }
    // Without the group bit just the first value is written, and an empty list is encoded as a
    // default value so the layout keeps its words.
    const perf_read_value_t single = values.values.empty() ? perf_read_value_t{} : values.values.front();
    words.push_back(single.value);
    add_times();
    if ((read_format & perf_format_id) != 0) {
        words.push_back(single.id);
    }
    if ((read_format & perf_format_lost) != 0) {
        words.push_back(single.lost);
    }
}

// The identifier comes last here but first in perf_sample_body(), so it lies at a fixed distance
// from the end of a record with a trailer and from the start of a sample.
perf_words_t perf_sample_id_trailer(std::uint64_t sample_type, const perf_sample_id_fields_t& fields)
{
    perf_words_t words;
    if ((sample_type & perf_sample_tid) != 0) {
        words.push_back(perf_pid_tid_word(fields.pid, fields.tid));
    }
    if ((sample_type & perf_sample_time) != 0) {
        words.push_back(fields.time);
    }
    if ((sample_type & perf_sample_id) != 0) {
        words.push_back(fields.id);
    }
    if ((sample_type & perf_sample_stream_id) != 0) {
        words.push_back(fields.stream_id);
    }
    if ((sample_type & perf_sample_cpu) != 0) {
        words.push_back(fields.cpu);
    }
    if ((sample_type & perf_sample_identifier) != 0) {
        words.push_back(fields.identifier);
    }
    return words;
}

// The order of these blocks is the wire format: fields carry no tags, so moving one shifts what a
// reader takes for those after it. Fields whose bit is clear are ignored even if filled in.
perf_words_t perf_sample_body(const perf_event_attr_t& attr, const perf_sample_fields_t& fields)
{
    const std::uint64_t type = attr.sample_type;
    perf_words_t words;
    if ((type & perf_sample_identifier) != 0) {
        words.push_back(fields.identifier);
    }
    if ((type & perf_sample_ip) != 0) {
        words.push_back(fields.ip);
    }
    if ((type & perf_sample_tid) != 0) {
        words.push_back(perf_pid_tid_word(fields.pid, fields.tid));
    }
    if ((type & perf_sample_time) != 0) {
        words.push_back(fields.time);
    }
    if ((type & perf_sample_addr) != 0) {
        words.push_back(fields.addr);
    }
    if ((type & perf_sample_id) != 0) {
        words.push_back(fields.id);
    }
    if ((type & perf_sample_stream_id) != 0) {
        words.push_back(fields.stream_id);
    }
    if ((type & perf_sample_cpu) != 0) {
        words.push_back(fields.cpu);
    }
    if ((type & perf_sample_period) != 0) {
        words.push_back(fields.period);
    }
    if ((type & perf_sample_read) != 0) {
        append_perf_read_values(words, attr.read_format, fields.read);
    }
    if ((type & perf_sample_callchain) != 0) {
        words.push_back(fields.callchain.size());
        words.insert(words.end(), fields.callchain.begin(), fields.callchain.end());
    }
    if ((type & perf_sample_raw) != 0) {
        // {u32 size; bytes}, padded to whole words.
        std::vector<std::uint8_t> block(4);
        // The stored size is the payload length without the 4-byte size field or padding. Ten raw
        // bytes make a 14-byte block, written as two words with two zero bytes at the end.
        const auto size = static_cast<std::uint32_t>(fields.raw.size());
        for (unsigned i = 0; i < 4; ++i) {
            block[i] = static_cast<std::uint8_t>(size >> (8 * i));
        }
        block.insert(block.end(), fields.raw.begin(), fields.raw.end());
        append_perf_bytes(words, block);
    }
    if ((type & perf_sample_branch_stack) != 0) {
        // A count of entries, not words; each entry then adds three words.
        words.push_back(fields.branch_stack.size());
        for (const perf_branch_entry_t& entry : fields.branch_stack) {
            words.push_back(entry.from);
            words.push_back(entry.to);
            words.push_back(entry.flags);
        }
    }
    if ((type & perf_sample_regs_user) != 0) {
        words.push_back(static_cast<std::uint64_t>(fields.regs_user_abi));
        // With no ABI the register words are left out, so the ABI word alone ends the block, even
        // if regs_user is not empty.
        if (fields.regs_user_abi != perf_sample_regs_abi_t::none) {
            words.insert(words.end(), fields.regs_user.begin(), fields.regs_user.end());
        }
    }
    return words;
}

perf_words_t perf_sample_record(const perf_event_attr_t& attr, const perf_sample_fields_t& fields, std::uint16_t misc)
{
    return perf_record_words(perf_record_type_t::sample, misc, perf_sample_body(attr, fields));
}

namespace {

// The trailer has to join the body before perf_record_words() runs, since the header's size covers
// it. An empty trailer leaves the body as it is.
perf_words_t with_trailer(perf_words_t body, std::span<const std::uint64_t> trailer)
{
    body.insert(body.end(), trailer.begin(), trailer.end());
    return body;
}

} // namespace

perf_words_t perf_comm_record(std::uint32_t pid, std::uint32_t tid, std::string_view comm,
                              std::span<const std::uint64_t> trailer, std::uint16_t misc)
{
    perf_words_t body{perf_pid_tid_word(pid, tid)};
    // The string is padded to whole words, so the trailer that follows starts on a word boundary.
    append_perf_string(body, comm);
    return perf_record_words(perf_record_type_t::comm, misc, with_trailer(std::move(body), trailer));
}

perf_words_t perf_mmap_record(std::uint32_t pid, std::uint32_t tid, std::uint64_t addr, std::uint64_t len,
                              std::uint64_t pgoff, std::string_view filename, std::span<const std::uint64_t> trailer,
                              std::uint16_t misc)
{
    perf_words_t body{perf_pid_tid_word(pid, tid), addr, len, pgoff};
    append_perf_string(body, filename);
    return perf_record_words(perf_record_type_t::mmap, misc, with_trailer(std::move(body), trailer));
}

perf_words_t perf_mmap2_record(const perf_mmap2_fields_t& fields, std::span<const std::uint64_t> trailer,
                               std::uint16_t misc)
{
    // The 32-bit pairs share a word, first member in the low half: maj 8 and min 1 give
    // 0x0000000100000008.
    perf_words_t body{perf_pid_tid_word(fields.pid, fields.tid),
                      fields.addr,
                      fields.len,
                      fields.pgoff,
                      std::uint64_t{fields.maj} | (std::uint64_t{fields.min} << 32),
                      fields.ino,
                      fields.ino_generation,
                      std::uint64_t{fields.prot} | (std::uint64_t{fields.flags} << 32)};
    append_perf_string(body, fields.filename);
    return perf_record_words(perf_record_type_t::mmap2, misc, with_trailer(std::move(body), trailer));
}

// Pairs each id with its parent, pid with ppid and then tid with ptid, unlike the other records'
// pid and tid word. The time is part of the body here, apart from any time in the trailer.
perf_words_t perf_task_record(perf_record_type_t type, std::uint32_t pid, std::uint32_t ppid, std::uint32_t tid,
                              std::uint32_t ptid, std::uint64_t time, std::span<const std::uint64_t> trailer)
{
    perf_words_t body{perf_pid_tid_word(pid, ppid), perf_pid_tid_word(tid, ptid), time};
    return perf_record_words(type, 0, with_trailer(std::move(body), trailer));
}

perf_words_t perf_lost_record(std::uint64_t id, std::uint64_t lost, std::span<const std::uint64_t> trailer)
{
    return perf_record_words(perf_record_type_t::lost, 0, with_trailer({id, lost}, trailer));
}

// read_format selects the layout of the values, and it is not stored in the record, so the reader
// has to know it from the attribute.
perf_words_t perf_read_record(std::uint32_t pid, std::uint32_t tid, std::uint64_t read_format,
                              const perf_read_values_t& values, std::span<const std::uint64_t> trailer)
{
    perf_words_t body{perf_pid_tid_word(pid, tid)};
    append_perf_read_values(body, read_format, values);
    return perf_record_words(perf_record_type_t::read, 0, with_trailer(std::move(body), trailer));
}

} // namespace vantor::testing
