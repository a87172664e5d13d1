/*
 * Turns a perf.data recording into a capture directory with captured.xml, optional images and one
 * data file of length-prefixed frames. A first scan of the mapped file finds the CPU, time and
 * packed size of the kernel's records and keeps an index entry for each. The XML, the summary
 * frame and the frame with attributes, ids and tracepoint formats follow. Then the index is sorted
 * and cut into chunks, and the records are read back by file offset and packed. The sizes from the
 * scan become the frames' length fields, so both steps must see the same value for each word.
 */
#include "testing/perf2ozq.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "core/codec/packed_int.hpp"
#include "core/mapped_file.hpp"
#include "data-source/ftrace/tracepoint_format.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_data_file.hpp"

namespace vantor::testing {
namespace {

using namespace ds::perf;

constexpr std::uint32_t sample_record_type = static_cast<std::uint32_t>(perf_record_type_t::sample);
constexpr std::uint32_t lost_samples_record_type = static_cast<std::uint32_t>(perf_record_type_t::lost_samples);
constexpr std::uint8_t perf_data_frame_type = 12;
// perf's own options that take no value, which may be written together
// ("-ag"); "a" among them records every CPU.
constexpr std::string_view flag_options = "agqvinsTPdRBN";

// Word 0 is the record's header. Nothing is checked here: the caller must know that the word lies
// inside the record. The copy avoids relying on the bytes being aligned.
std::uint64_t word_at(std::span<const std::uint8_t> record, std::size_t index)
{
    std::uint64_t word;
    std::memcpy(&word, record.data() + 8 * index, 8);
    return word;
}

// Where a record's CPU and time lie, as perf itself finds them: the id by the
// first attribute's sample_type, the fields by the id's attribute.
class record_locator_t {
public:
    explicit record_locator_t(const perf_data_file_t& header) : header_(header)
    {
        // Without attributes common_ stays 0, which makes both id functions return 0.
        if (!header.attributes.empty()) {
            common_ = header.attributes.front().attr.sample_type;
        }
    }

    struct placed_t {
        std::uint32_t cpu = 0;
        std::uint64_t time = 0;
        std::size_t time_word = 0; // 0: the record has no time word
    };

    placed_t place(std::uint32_t type, std::span<const std::uint8_t> record) const
    {
        // Samples have their fields after the header and are walked forwards; other records carry
        // them as a trailer and are walked backwards. An id that matches no attribute leaves CPU
        // 0, time 0 and no time word.
        const std::size_t words = record.size() / 8;
        placed_t placed;
        if (type == sample_record_type) {
            const perf_event_attr_t* attr = attribute_of(sample_id(record, words));
            if (attr == nullptr) {
                return placed;
            }
            // Starts after the header word and steps over the fields in the order perf lays them
            // out, one word for each present. With ip, tid, time and cpu set and nothing else,
            // time is word 3 and cpu word 4.
            std::size_t at = 1;
            const std::uint64_t st = attr->sample_type;
            at += (st & perf_sample_identifier) != 0 ? 1 : 0;
            at += (st & perf_sample_ip) != 0 ? 1 : 0;
            at += (st & perf_sample_tid) != 0 ? 1 : 0;
            // The bound keeps a record shorter than its sample_type promises from being read past
            // its end.
            if ((st & perf_sample_time) != 0 && at < words) {
                placed.time_word = at;
                placed.time = word_at(record, at++);
            }
            at += (st & perf_sample_addr) != 0 ? 1 : 0;
            at += (st & perf_sample_id) != 0 ? 1 : 0;
            at += (st & perf_sample_stream_id) != 0 ? 1 : 0;
            if ((st & perf_sample_cpu) != 0 && at < words) {
                // The CPU fills the low half of its word, so the cast drops the reserved upper
                // half.
                placed.cpu = static_cast<std::uint32_t>(word_at(record, at));
            }
            return placed;
        }
        const perf_event_attr_t* attr = attribute_of(trailer_id(record, words));
        if (attr == nullptr) {
            return placed;
        }
        const std::uint64_t st = attr->sample_type;
        std::size_t end = words;
        // Steps back one word and returns its index, or 0 once just the header is left. Index 0
        // can mean "absent" because the header is never a trailer field.
        const auto take = [&]() -> std::size_t { return end > 1 ? --end : 0; };
        // The trailer is tid, time, id, stream id, cpu, identifier, so it is undone from the last.
        // These steps must run in this order even where the value is dropped. In an 8-word record
        // with tid, time and cpu set, cpu is word 7 and time word 6.
        if ((st & perf_sample_identifier) != 0) {
            take();
        }
        if ((st & perf_sample_cpu) != 0) {
            if (const std::size_t at = take(); at != 0) {
                placed.cpu = static_cast<std::uint32_t>(word_at(record, at));
            }
        }
        if ((st & perf_sample_stream_id) != 0) {
            take();
        }
        if ((st & perf_sample_id) != 0) {
            take();
        }
        if ((st & perf_sample_time) != 0) {
            placed.time_word = take();
            placed.time = placed.time_word != 0 ? word_at(record, placed.time_word) : 0;
        }
        return placed;
    }

private:
    std::uint64_t sample_id(std::span<const std::uint8_t> record, std::size_t words) const
    {
        // With the identifier bit the id is word 1 whatever else is set, so it can be read before
        // the attribute is known. Otherwise it follows ip, tid, time and addr: with the first
        // three set it is word 4.
        std::size_t at = 1;
        if ((common_ & perf_sample_identifier) == 0) {
            if ((common_ & perf_sample_id) == 0) {
                return 0;
            }
            for (const std::uint64_t bit : {perf_sample_ip, perf_sample_tid, perf_sample_time, perf_sample_addr}) {
                at += (common_ & bit) != 0 ? 1 : 0;
            }
        }
        return at < words ? word_at(record, at) : 0;
    }

    std::uint64_t trailer_id(std::span<const std::uint8_t> record, std::size_t words) const
    {
        if ((common_ & perf_sample_identifier) != 0) {
            return words > 1 ? word_at(record, words - 1) : 0;
        }
        if ((common_ & perf_sample_id) == 0) {
            return 0;
        }
        // The id's distance from the end: cpu and stream id may follow it, so with both present it
        // is the third word from the last. Requiring more words than that keeps the header from
        // being taken for an id.
        const std::size_t after =
            1 + ((common_ & perf_sample_cpu) != 0 ? 1 : 0) + ((common_ & perf_sample_stream_id) != 0 ? 1 : 0);
        return words > after ? word_at(record, words - after) : 0;
    }

    // A recording of one event has no ids: every record is that event's.
    const perf_event_attr_t* attribute_of(std::uint64_t id) const
    {
        if (header_.attributes.size() == 1) {
            return &header_.attributes.front().attr;
        }
        const perf_data_attribute_t* attribute = header_.attribute_for_id(id);
        return attribute != nullptr ? &attribute->attr : nullptr;
    }

    // Held by reference, so the parsed header must outlive the locator; place() hands out no
    // pointers into it.
    const perf_data_file_t& header_;
    std::uint64_t common_ = 0;
};

// What the scan keeps of a record. The bytes themselves stay in the mapped file and are read again
// through offset.
struct indexed_record_t {
    std::uint64_t offset = 0; // in the file
    std::uint64_t time = 0;   // the order within its CPU
    std::uint32_t cpu = 0;
    // The sum over the record's words as they will be written, with time in place of the recorded
    // zero where time_word is set.
    std::uint32_t packed_size = 0;
    std::uint32_t time_word = 0; // the word to write time into; 0: written as recorded
};

std::uint32_t packed_size_of(std::span<const std::uint8_t> record)
{
    std::size_t size = 0;
    // Whole words only; the loop that writes the frames divides the same way, so the two totals
    // match.
    for (std::size_t i = 0; i < record.size() / 8; ++i) {
        size += codec::packed_int_size(word_at(record, i));
    }
    return static_cast<std::uint32_t>(size);
}

std::string xml_escaped(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        // Apostrophes pass through, which is fine inside the double-quoted attribute values
        // written below.
        default:
            out += c;
        }
    }
    return out;
}

void write_file(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        throw std::runtime_error("perf2ozq: cannot write " + path.string());
    }
}

// A tracepoint attribute's event as the recording's tracing data describes
// it: the kernel's format text, found by the attribute's config.
struct tracepoint_event_t {
    std::string counter_name; // "<system>:<event>"
    // Points into the header's tracing data, which must outlive it. The address also serves as the
    // format's identity when formats are written once each.
    const std::string* format = nullptr;
};

// By attribute index; attributes of other types, and tracepoints whose
// format the recording lacks, have none.
std::vector<std::optional<tracepoint_event_t>> tracepoint_events(const perf_data_file_t& header)
{
    // One slot per attribute, even when returning early, so callers can use an attribute's index
    // without checking the size.
    std::vector<std::optional<tracepoint_event_t>> events(header.attributes.size());
    if (!header.tracing_data) {
        return events;
    }
    // Keyed by the tracepoint's id, which is what a tracepoint attribute carries in config. If two
    // formats share an id, the first stays.
    std::map<std::uint64_t, tracepoint_event_t> by_id;
    for (const perf_tracepoint_format_t& format : header.tracing_data->formats) {
        const ds::ftrace::tracepoint_format_t parsed = ds::ftrace::parse_tracepoint_format(format.text);
        by_id.try_emplace(parsed.id, tracepoint_event_t{format.system + ":" + parsed.name, &format.text});
    }
    for (std::size_t i = 0; i < header.attributes.size(); ++i) {
        const perf_event_attr_t& attr = header.attributes[i].attr;
        if (attr.type != perf_type_tracepoint) {
            continue;
        }
        if (const auto found = by_id.find(attr.config); found != by_id.end()) {
            events[i] = found->second;
        }
    }
    return events;
}

void write_captured_xml(const std::filesystem::path& directory, const perf_data_file_t& header, std::uint32_t cores,
                        const std::vector<std::optional<tracepoint_event_t>>& tracepoints)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<captured version=\"1\" type=\"perf\" protocol=\"" +
                      std::to_string(perf2ozq_protocol) + "\" backtrace_processing=\"perf\">\n";
    xml += "  <target name=\"" + xml_escaped(header.hostname) + "\" os=\"Linux\" os_version=\"" +
           xml_escaped(header.os_release) + "\" cores=\"" + std::to_string(cores) + "\"/>\n  <counters>\n";
    for (std::size_t i = 0; i < header.attributes.size(); ++i) {
        std::string name = tracepoints[i] ? tracepoints[i]->counter_name : header.attributes[i].name;
        // The key is the index plus one and must equal the key given to proc.pea() for the same
        // attribute. A third attribute without a name becomes "event2" with key 3.
        xml += "    <counter counter=\"" + xml_escaped(name.empty() ? "event" + std::to_string(i) : name) +
               "\" key=\"" + std::to_string(i + 1) + "\"/>\n";
    }
    xml += "  </counters>\n</captured>\n";
    write_file(directory / "captured.xml", xml);
}

class data_file_writer_t {
public:
    // A failed open is not reported here; it shows as an exception from the first frame().
    explicit data_file_writer_t(const std::filesystem::path& path) : out_(path, std::ios::binary), path_(path) {}

    void frame(std::span<const std::uint8_t> bytes)
    {
        // The prefix is 32 bits in the host's byte order and does not count its own four bytes.
        const auto length = static_cast<std::uint32_t>(bytes.size());
        out_.write(reinterpret_cast<const char*>(&length), sizeof length);
        out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out_) {
            throw std::runtime_error("perf2ozq: cannot write " + path_.string());
        }
    }

private:
    std::ofstream out_;
    std::filesystem::path path_;
};

} // namespace

bool is_system_wide_command_line(const std::vector<std::string>& arguments)
{
    for (const std::string& argument : arguments) {
        if (argument == "--") {
            return false; // the workload's own arguments follow
        }
        if (argument == "-a" || argument == "--all-cpus") {
            return true;
        }
        // Accepts combined flags when all letters after the dash are value-less options and "a" is
        // among them. "-ag" passes; "-Fa" does not, as F is not in the list and the rest could be
        // its value.
        if (argument.size() > 2 && argument[0] == '-' && argument[1] != '-' &&
            argument.find_first_not_of(flag_options, 1) == std::string::npos &&
            argument.find('a') != std::string::npos) {
            return true;
        }
    }
    return false;
}

perf2ozq_result_t transcode_perf_data(const std::filesystem::path& perf_data, const std::filesystem::path& directory,
                                      const perf2ozq_options_t& options)
{
    // The records are read from this mapping until the last frame is written, so it has to live
    // for the whole function.
    const mapped_file_t mapping(perf_data);
    const std::span<const std::uint8_t> file = mapping.span();
    const perf_data_file_t header = parse_perf_data_header(file);
    const record_locator_t locator(header);

    perf2ozq_result_t result;
    result.system_wide = is_system_wide_command_line(header.command_line);
    std::vector<indexed_record_t> records;
    std::uint64_t latest_time = 0;
    // The largest value stands for "no time seen yet" and is turned into 0 after the scan.
    std::uint64_t earliest_time = ~std::uint64_t{0};
    for_each_perf_data_record(file, [&](const perf_data_record_view_t& record) {
        // Types from here up are the perf tool's own, not records the kernel wrote, and are left
        // out of the counts as well.
        if (record.type >= perf_user_record_type_start) {
            return;
        }
        const record_locator_t::placed_t placed = locator.place(record.type, record.bytes);
        // The size counts the words as recorded; the branch below corrects it when the time is
        // replaced.
        indexed_record_t indexed{record.file_offset, placed.time, placed.cpu, packed_size_of(record.bytes), 0};
        if (record.type == lost_samples_record_type && placed.time == 0 && placed.time_word != 0) {
            // perf appends these with no time: they take the time of the
            // record before them, so that they do not pull their CPU's
            // earlier records to the start of the capture.
            indexed.time = latest_time;
            indexed.time_word = static_cast<std::uint32_t>(placed.time_word);
            // Swaps the size of the recorded zero for that of the new time. If zero packed into 1
            // byte and the time into 9, the size would grow by 8. Without this the frame's length
            // would not match the bytes written.
            indexed.packed_size += static_cast<std::uint32_t>(codec::packed_int_size(latest_time) -
                                                              codec::packed_int_size(std::uint64_t{0}));
        }
        // A zero means no usable time; letting it in would drag the start of the capture to 0.
        if (placed.time != 0) {
            latest_time = std::max(latest_time, placed.time);
            earliest_time = std::min(earliest_time, placed.time);
        }
        if (record.type == sample_record_type) {
            ++result.samples;
            ++result.samples_per_cpu[placed.cpu];
        }
        ++result.records_per_cpu[placed.cpu];
        records.push_back(indexed);
    });
    result.records = records.size();
    result.monotonic_time = earliest_time == ~std::uint64_t{0} ? 0 : earliest_time;

    std::filesystem::create_directories(directory);
    std::uint32_t cores = header.cpus_available;
    if (!result.records_per_cpu.empty()) {
        // The map is ordered, so its last key is the highest CPU. With 4 CPUs available but
        // records on CPU 7, cores becomes 8.
        cores = std::max(cores, result.records_per_cpu.rbegin()->first + 1);
    }
    const std::vector<std::optional<tracepoint_event_t>> tracepoints = tracepoint_events(header);
    write_captured_xml(directory, header, std::max<std::uint32_t>(cores, 1), tracepoints);
    if (!options.images.empty()) {
        std::filesystem::create_directories(directory / "images");
        for (const std::filesystem::path& image : options.images) {
            // Images land under their bare file names, so of two with the same name the later one
            // remains.
            std::filesystem::copy_file(image, directory / "images" / image.filename(),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }

    data_file_writer_t out(directory / "0000000000");
    smessage_t message;
    message.monotonic_time = static_cast<std::int64_t>(result.monotonic_time);
    message.clock_monotonic_start = static_cast<std::int64_t>(result.monotonic_time);
    message.attributes = {{"uname", "Linux " + (header.hostname.empty() ? std::string("host") : header.hostname) + " " +
                                        (header.os_release.empty() ? std::string("0.0.0") : header.os_release)},
                          {"perf.is_system_wide", result.system_wide ? "1" : "0"}};
    summary_frame_builder_t summary;
    summary.smessage(message);
    for (std::uint32_t core = 0; core < std::max<std::uint32_t>(cores, 1); ++core) {
        summary.core(core, 0, header.cpu_description.empty() ? "Unknown" : header.cpu_description);
    }
    out.frame(summary.frame());

    proc_frame_builder_t proc(0);
    std::vector<std::pair<std::int64_t, std::int32_t>> keys;
    for (std::size_t i = 0; i < header.attributes.size(); ++i) {
        const perf_data_attribute_t& attribute = header.attributes[i];
        // Must match the keys in captured.xml, which are numbered the same way from 1.
        const auto key = static_cast<std::int32_t>(i + 1);
        const auto size = static_cast<std::uint32_t>(attribute.attr_bytes.size());
        // The recording's attribute may be longer than the struct known here. With a 128-byte
        // struct and 136 recorded bytes, the last 8 are passed along separately; an equal or
        // shorter one passes none.
        const std::span<const std::uint8_t> beyond =
            size > sizeof(perf_event_attr_t)
                ? std::span<const std::uint8_t>(attribute.attr_bytes).subspan(sizeof(perf_event_attr_t))
                : std::span<const std::uint8_t>();
        proc.pea(attribute.attr, size, key, beyond);
        // Links the ids found in records to their attribute; several ids can share one key.
        for (const std::uint64_t id : attribute.ids) {
            keys.emplace_back(static_cast<std::int64_t>(id), key);
        }
    }
    if (!keys.empty()) {
        proc.keys(keys);
    }
    // Pass two reads a tracepoint sample's raw bytes by its format, and an
    // ftrace page by the two headers.
    if (std::any_of(tracepoints.begin(), tracepoints.end(), [](const auto& event) { return event.has_value(); })) {
        proc.ftrace_header_page(header.tracing_data->header_page);
        proc.ftrace_header_event(header.tracing_data->header_event);
        std::set<const std::string*> written;
        for (const std::optional<tracepoint_event_t>& event : tracepoints) {
            // Two attributes on the same tracepoint hold the same format pointer, so the format is
            // written once.
            if (event && written.insert(event->format).second) {
                proc.tracepoint_format(*event->format);
            }
        }
    }
    out.frame(proc.frame());

    // Each CPU's records in time order, cut into frames; the frames in the
    // order of their first record's time, as the daemon copies buffers out.
    std::stable_sort(records.begin(), records.end(), [](const indexed_record_t& a, const indexed_record_t& b) {
        // The sort is stable, so records of equal time on one CPU keep their file order. A
        // lost-samples record thus stays behind an earlier record on its CPU whose time it took.
        return a.cpu != b.cpu ? a.cpu < b.cpu : a.time < b.time;
    });
    // A half-open range of the sorted records, all from one CPU, that becomes one frame.
    struct chunk_t {
        std::size_t first = 0;
        std::size_t end = 0;
    };
    std::vector<chunk_t> chunks;
    for (std::size_t i = 0; i < records.size();) {
        chunk_t chunk{i, i};
        std::uint64_t bytes = 0;
        // The first record is taken whatever its size, so an oversized one gets a frame to itself
        // and the outer loop moves on. With a limit of 100, sizes 60, 30 and 20 give one chunk of
        // 90 and one of 20.
        while (chunk.end < records.size() && records[chunk.end].cpu == records[i].cpu &&
               (chunk.end == i || bytes + records[chunk.end].packed_size <= options.frame_bytes)) {
            bytes += records[chunk.end++].packed_size;
        }
        chunks.push_back(chunk);
        i = chunk.end;
    }
    // Start times do not decrease within a CPU and the sort is stable, so a CPU's chunks stay in
    // order. The chunks hold indexes, so records must not be reordered from here on.
    std::stable_sort(chunks.begin(), chunks.end(),
                     [&](const chunk_t& a, const chunk_t& b) { return records[a.first].time < records[b.first].time; });
    std::vector<std::uint8_t> frame;
    for (const chunk_t& chunk : chunks) {
        // The length stands ahead of the words in the frame, so it is summed from the index before
        // packing.
        std::uint64_t bytes = 0;
        for (std::size_t i = chunk.first; i < chunk.end; ++i) {
            bytes += records[i].packed_size;
        }
        frame.clear();
        // The layout is the type byte, the packed CPU, a 32-bit length and then the packed words.
        frame.push_back(perf_data_frame_type);
        std::uint8_t packed[codec::max_packed_int_size];
        frame.insert(frame.end(), packed,
                     packed + codec::pack_packed_int(static_cast<std::int32_t>(records[chunk.first].cpu), packed));
        // Counts the packed record words alone, not the type, the CPU or the length itself.
        const auto length = static_cast<std::uint32_t>(bytes);
        const auto* length_bytes = reinterpret_cast<const std::uint8_t*>(&length);
        frame.insert(frame.end(), length_bytes, length_bytes + sizeof length);
        for (std::size_t i = chunk.first; i < chunk.end; ++i) {
            const indexed_record_t& record = records[i];
            // The header holds a 32-bit type, 16 bits of misc and a 16-bit size, so on a
            // little-endian host the size is the top of word 0. 0x0028000100000009 is type 9, misc
            // 1, size 40.
            const std::uint16_t size = static_cast<std::uint16_t>(word_at(file.subspan(record.offset, 8), 0) >> 48);
            const std::span<const std::uint8_t> bytes_of = file.subspan(record.offset, size);
            for (std::size_t w = 0; w < bytes_of.size() / 8; ++w) {
                // A time_word of 0 means the record is written as recorded; without the test on w,
                // the header word would be overwritten with the time.
                const std::uint64_t word = w == record.time_word && w != 0 ? record.time : word_at(bytes_of, w);
                frame.insert(frame.end(), packed, packed + codec::pack_packed_int(word, packed));
            }
        }
        out.frame(frame);
    }
    return result;
}

} // namespace vantor::testing
