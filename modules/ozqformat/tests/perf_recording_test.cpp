// Real recordings of `perf record`, each record packed into words as a capture
// stores it and read back through the frame iterator, the word reader, the
// record parsers, the sample_id trailer, the attribute state and the time
// cache; what we read must be what perf itself prints for the same file.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data-source/perf/codec/perf_record_parsers.hpp"
#include "data-source/perf/codec/sample_id_cache.hpp"
#include "data-source/perf/codec/sample_id_extractor.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/codec/frame_readers.hpp"
#include "ozqformat/state/perf_state_tracker.hpp"
#include "recording_support.hpp"
#include "testing/perf_data_file.hpp"
#include "testing/perf_record_encoder.hpp"
#include "testing/shell_text.hpp"

namespace vantor::ozqformat {
namespace {

using namespace ds::perf;
using capture::clock_source_t;
using capture::timestamp_tuple_t;
using codec::frame_iterator_t;
using recording_support::recordings_directory;
using recording_support::shell;

using word_reader_t = perf_record_word_reader_t<frame_iterator_t>;

// A file that can't be opened fails the test without ending it: the caller gets an empty list and
// its own count or content checks then run on that.
std::vector<std::string> read_lines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Words separated by any run of blanks: perf pads its columns.
std::vector<std::string> tokens(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string token; in >> token;) {
        result.push_back(token);
    }
    return result;
}

// Lower case, no prefix and no leading zeros, so 255 gives "ff". Both sides of an address
// comparison go through this form, or one side is perf's own text.
std::string hex(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// perf's "%#lx": 0 without the prefix.
std::string hex_with_prefix(std::uint64_t value)
{
    return value == 0 ? "0" : "0x" + hex(value);
}

// Whole seconds, a dot, nine digits of nanoseconds and the colon that ends perf's time column:
// 1500000000 gives "1.500000000:" and 5 gives "0.000000005:". check_samples captures the colon
// too, so the texts compare whole.
std::string seconds_text(std::uint64_t ns)
{
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%09llu:", static_cast<unsigned long long>(ns / 1000000000),
                  static_cast<unsigned long long>(ns % 1000000000));
    return text;
}

// What we read from one record.
struct decoded_record_t {
    // The key by which check_dump finds the record for a line of perf's dump.
    std::uint64_t file_offset = 0;
    std::uint32_t type = 0;
    std::uint16_t misc = 0;
    // Bytes of the whole record, header included, as perf prints it in brackets.
    std::uint32_t size = 0;
    perf_sample_id_t sample_id; // the trailer, or the sample's own fields
    timestamp_tuple_t timestamp;
    std::uint32_t cpu = 0; // the record's CPU by the attribute's sample_type
    // COMM, MMAP, MMAP2, FORK, EXIT
    std::int32_t pid = 0, tid = 0, ppid = 0, ptid = 0;
    std::string name;
    std::uint64_t start = 0, length = 0, pgoff = 0, ino = 0, ino_generation = 0;
    // The time in the record's body, kept apart from the trailer's time: decode takes the
    // timestamp from this one and check_encoder writes both back to their own places.
    std::uint64_t time_word = 0; // FORK and EXIT
    std::uint32_t maj = 0, min = 0, prot = 0, flags = 0;
    // SAMPLE
    std::uint64_t ip = 0, period = 0, addr = 0;
    // LOST_SAMPLES
    std::uint64_t lost = 0;
    // The words as stored, context markers included. check_dump compares them so, while
    // check_samples drops the markers first.
    std::vector<std::uint64_t> callchain;
    perf_read_values_t read;
};

// The word perf prints after "PERF_RECORD_". A type not listed gives "OTHER", so check_dump's name
// comparison fails on a record these tests don't know.
const char* type_name(std::uint32_t type)
{
    switch (static_cast<perf_record_type_t>(type)) {
    case perf_record_type_t::mmap:
        return "MMAP";
    case perf_record_type_t::comm:
        return "COMM";
    case perf_record_type_t::exit:
        return "EXIT";
    case perf_record_type_t::fork:
        return "FORK";
    case perf_record_type_t::sample:
        return "SAMPLE";
    case perf_record_type_t::mmap2:
        return "MMAP2";
    case perf_record_type_t::lost_samples:
        return "LOST_SAMPLES";
    default:
        return "OTHER";
    }
}

// Selects the records that body_text can render and that perf lists among the task and mmap
// events. Samples and LOST_SAMPLES stay out of both.
bool is_task_or_mmap(const decoded_record_t& record)
{
    const std::string name = type_name(record.type);
    return name == "COMM" || name == "MMAP" || name == "MMAP2" || name == "FORK" || name == "EXIT";
}

// The text perf prints after "PERF_RECORD_<TYPE>" for the record's body.
std::string body_text(const decoded_record_t& r)
{
    // Call this only where is_task_or_mmap holds: a type that is not COMM, FORK, EXIT or MMAP
    // falls through to the MMAP2 form at the end.
    const auto type = static_cast<perf_record_type_t>(r.type);
    if (type == perf_record_type_t::comm) {
        // With the exec bit a COMM reads " exec: sh:12/12", without it ": sh:12/12".
        return std::string((r.misc & perf_record_misc_comm_exec) != 0 ? " exec" : "") + ": " + r.name + ":" +
               std::to_string(r.pid) + "/" + std::to_string(r.tid);
    }
    if (type == perf_record_type_t::fork || type == perf_record_type_t::exit) {
        // Own ids first, then the parent's: pid 12 forked from 10 reads "(12:12):(10:10)".
        return "(" + std::to_string(r.pid) + ":" + std::to_string(r.tid) + "):(" + std::to_string(r.ppid) + ":" +
               std::to_string(r.ptid) + ")";
    }
    // The part MMAP and MMAP2 share, its bracket left open for the branches below to close: start
    // 0x1000, length 0x2000 and offset 0 give " 12/12: [0x1000(0x2000) @ 0".
    std::string text = " " + std::to_string(r.pid) + "/" + std::to_string(r.tid) + ": [" + hex_with_prefix(r.start) +
                       "(" + hex_with_prefix(r.length) + ") @ " + hex_with_prefix(r.pgoff);
    if (type == perf_record_type_t::mmap) {
        // An MMAP record has no protection word, so the data bit in misc decides between "r" and
        // "x".
        return text + "]: " + ((r.misc & perf_record_misc_mmap_data) != 0 ? "r" : "x") + " " + r.name;
    }
    char device[16];
    // The device numbers are printed in hex with at least two digits: major 8, minor 1 gives "
    // 08:01 ".
    std::snprintf(device, sizeof device, " %02x:%02x ", r.maj, r.min);
    // Protection bits 1, 2 and 4 are read, write and execute, and flag bit 1 marks a shared
    // mapping: prot 5 with flags 2 gives "r-xp".
    const std::string prot = std::string((r.prot & 1) != 0 ? "r" : "-") + ((r.prot & 2) != 0 ? "w" : "-") +
                             ((r.prot & 4) != 0 ? "x" : "-") + ((r.flags & 1) != 0 ? "s" : "p");
    return text + device + std::to_string(r.ino) + " " + std::to_string(r.ino_generation) + "]: " + prot + " " + r.name;
}

// The records point at attributes handed out by the tracker, and the checks compare those
// addresses with find_attribute. The pointers must therefore stay valid when load's result is
// moved into the caller's object. The records keep the order of file.records, which check_encoder
// relies on to pair the two by index.
struct recording_t {
    testing::perf_data_file_t file;
    state::perf_state_tracker_t tracker;
    std::vector<decoded_record_t> records;
};

// Takes the sample's fields in the order the kernel lays them out. The order of the calls is the
// format: swapping two of them gives each field the other's word without any error here. The time
// is both stored and returned.
std::uint64_t read_sample_fields(decoded_record_t& r, const perf_event_attr_t& attr, word_reader_t& reader)
{
    const std::uint64_t type = attr.sample_type;
    std::uint64_t time = 0;
    // A field whose bit is clear takes no word and reads as 0, so the reader moves on only for
    // fields that are present.
    const auto field = [&](std::uint64_t bit) { return (type & bit) != 0 ? reader.read_word() : 0; };
    // Read only to step over it: decode has already taken the selecting id from the raw words.
    field(perf_sample_identifier);
    r.ip = field(perf_sample_ip);
    const std::uint64_t pid_tid = field(perf_sample_tid);
    // One word holds both ids, pid in the low half and tid in the high half: 0x0000000d0000000c is
    // pid 12, tid 13.
    r.sample_id.pid = static_cast<std::uint32_t>(pid_tid);
    r.sample_id.tid = static_cast<std::uint32_t>(pid_tid >> 32);
    time = field(perf_sample_time);
    r.addr = field(perf_sample_addr);
    r.sample_id.id = field(perf_sample_id);
    r.sample_id.stream_id = field(perf_sample_stream_id);
    r.sample_id.cpu = static_cast<std::uint32_t>(field(perf_sample_cpu));
    r.period = field(perf_sample_period);
    if ((type & perf_sample_read) != 0) {
        // Has to follow the ID field, whose value is passed along.
        r.read = parse_read_format("perf_record_sample", attr.read_format, r.sample_id.id, true, reader);
    }
    if ((type & perf_sample_callchain) != 0) {
        // A count word comes first, then that many entries, so a count of 3 takes four words. A
        // count of 0 leaves the chain empty.
        const std::uint64_t count = reader.read_word();
        for (std::uint64_t i = 0; i < count; ++i) {
            r.callchain.push_back(reader.read_word());
        }
    }
    // The fields these bits announce would follow the callchain and are not parsed here, so a
    // recording that has them must fail rather than be half read.
    EXPECT_EQ(type & (perf_sample_raw | perf_sample_branch_stack | perf_sample_regs_user), 0u);
    r.sample_id.time = time;
    return time;
}

// Decodes one record of the file as pass two would meet it in a frame.
decoded_record_t decode(const testing::perf_data_record_t& record, recording_t& recording, sample_id_cache_t& cache)
{
    const std::vector<std::uint8_t> packed = testing::pack_perf_record_bytes(record.bytes);
    // The word reader created below moves this same iterator, which is why its remaining bytes can
    // be checked at the end.
    frame_iterator_t it(packed);
    const auto header = static_cast<std::uint64_t>(codec::read_packed_int(perf_record_value_label, it));
    decoded_record_t r;
    r.file_offset = record.file_offset;
    // The header word holds the type in its low 32 bits, misc in the next 16 and the size in the
    // top 16: 0x0028000200000009 is type 9, misc 2, size 40.
    r.type = static_cast<std::uint32_t>(header);
    r.misc = static_cast<std::uint16_t>(header >> 32);
    r.size = static_cast<std::uint32_t>(header >> 48);
    // The count covers the whole record, header word included, with the byte size rounded up to
    // full words: size 40 gives 5.
    word_reader_t reader(it, (r.size + 7) / 8);
    // Taken from the tracker, so every attribute must be registered before the first record is
    // decoded. load keeps that order.
    const std::uint64_t common = recording.tracker.id_bits;

    const auto type = static_cast<perf_record_type_t>(r.type);
    if (type == perf_record_type_t::sample) {
        // The id that selects the attribute, where the common sample_type puts it.
        const std::vector<std::uint64_t> words = record.words();
        // Stays 0 when the samples carry no id, as in a recording of one event. attribute_for_id
        // is still expected to find the attribute then.
        std::uint64_t id = 0;
        if ((common & perf_sample_identifier) != 0) {
            // IDENTIFIER is the first field of a sample, and word 0 is the header.
            id = words.at(1);
        } else if ((common & perf_sample_id) != 0) {
            // ID follows IP, TID, TIME and ADDR, each one word when present. With IP, TID and TIME
            // set the count is 3, so the id is at word 4.
            const auto before =
                std::popcount(common & (perf_sample_ip | perf_sample_tid | perf_sample_time | perf_sample_addr));
            id = words.at(1 + static_cast<std::size_t>(before));
        }
        const perf_event_attr_t* attr = attribute_for_id(recording.tracker, id);
        EXPECT_NE(attr, nullptr) << "sample at " << r.file_offset;
        // The expectation above only notes the failure. Returning here keeps the null pointer out
        // of read_sample_fields.
        if (attr == nullptr) {
            return r;
        }
        r.sample_id.attribute = attr;
        const std::uint64_t time = read_sample_fields(r, *attr, reader);
        // Must follow read_sample_fields, which sets the id from the ID field alone and so leaves
        // 0 when the sample has only IDENTIFIER.
        r.sample_id.id = id;
        // A sample without the CPU field goes to the time cache as CPU 0.
        r.cpu = (attr->sample_type & perf_sample_cpu) != 0 ? r.sample_id.cpu : 0;
        // The cache is carried from record to record, so records have to be decoded in file order,
        // each one once.
        r.timestamp = cache.lookup_or_update_sample(r.cpu, time, attr);
    } else {
        if (type == perf_record_type_t::comm || type == perf_record_type_t::mmap || type == perf_record_type_t::mmap2) {
            // These three begin with pid and tid in one word. FORK and EXIT pair their ids
            // differently and are read further down.
            const std::uint64_t pid_tid = reader.read_word();
            r.pid = static_cast<std::int32_t>(pid_tid);
            r.tid = static_cast<std::int32_t>(pid_tid >> 32);
        }
        if (type == perf_record_type_t::mmap || type == perf_record_type_t::mmap2) {
            r.start = reader.read_word();
            r.length = reader.read_word();
            r.pgoff = reader.read_word();
        }
        if (type == perf_record_type_t::mmap2) {
            const std::uint64_t device = reader.read_word();
            // Major number in the low half, minor in the high half.
            r.maj = static_cast<std::uint32_t>(device);
            r.min = static_cast<std::uint32_t>(device >> 32);
            r.ino = reader.read_word();
            r.ino_generation = reader.read_word();
            const std::uint64_t prot_flags = reader.read_word();
            r.prot = static_cast<std::uint32_t>(prot_flags);
            r.flags = static_cast<std::uint32_t>(prot_flags >> 32);
        }
        if (type == perf_record_type_t::comm || type == perf_record_type_t::mmap || type == perf_record_type_t::mmap2) {
            // The name comes after the fixed fields and before the trailer. The string parser must
            // also use up the padding, or the trailer would be read from the wrong word.
            r.name = parse_packed_string(reader);
        }
        if (type == perf_record_type_t::fork || type == perf_record_type_t::exit) {
            // The first word pairs pid with parent pid and the second tid with parent tid, unlike
            // the pid and tid word of the other records.
            const std::uint64_t pid_ppid = reader.read_word();
            const std::uint64_t tid_ptid = reader.read_word();
            r.pid = static_cast<std::int32_t>(pid_ppid);
            r.ppid = static_cast<std::int32_t>(pid_ppid >> 32);
            r.tid = static_cast<std::int32_t>(tid_ptid);
            r.ptid = static_cast<std::int32_t>(tid_ptid >> 32);
            r.time_word = reader.read_word();
        }
        if (type == perf_record_type_t::lost_samples) {
            r.lost = reader.read_word();
        }
        // The trailer is the last part of the record, so all body fields must have been read by
        // now. It is parsed with the tracker's common bits because the attribute is known only
        // once the trailer's id has been read.
        r.sample_id = extract_sample_id(common, recording.tracker, reader);
        const perf_event_attr_t* attr = r.sample_id.attribute;
        // The attribute is null for records perf wrote itself with id 0 in a recording that
        // carries ids. Those count as CPU 0.
        r.cpu = attr != nullptr && (attr->sample_type & perf_sample_cpu) != 0 ? r.sample_id.cpu : 0;
        // FORK and EXIT are timed by the time word in their body, the others by the trailer's
        // time. Mind the arguments: the two calls take the time and the attribute in opposite
        // order.
        r.timestamp = type == perf_record_type_t::fork || type == perf_record_type_t::exit
                          ? cache.lookup_or_update(r.cpu, attr, r.time_word)
                          : cache.lookup_or_update_sample(r.cpu, r.sample_id.time, attr);
    }
    // Together these two checks show that the record was used up exactly. A field skipped or read
    // twice would leave words over or run short, even where the values look plausible.
    EXPECT_EQ(reader.unread_words(), 0u) << "record at " << r.file_offset;
    EXPECT_EQ(it.remaining(), 0u) << "record at " << r.file_offset;
    return r;
}

// The order matters: attributes and the map from id to key first, then the records, since decode
// needs both to find a record's attribute.
recording_t load(const std::filesystem::path& data)
{
    recording_t recording;
    recording.file = testing::read_perf_data(data);
    for (std::size_t i = 0; i < recording.file.attributes.size(); ++i) {
        // Keys count from 1, so attribute 0 has key 1. attribute_index and the tests rely on the
        // same numbering.
        const auto key = static_cast<std::uint32_t>(i + 1);
        state::check_perf_attr_key(recording.tracker, key, recording.file.attributes[i].attr);
        for (const std::uint64_t id : recording.file.attributes[i].ids) {
            recording.tracker.key_for_id[id] = key;
        }
    }
    // One cache for the whole recording, because each record may build on what earlier ones left
    // in it.
    sample_id_cache_t cache;
    for (const auto& record : recording.file.records) {
        recording.records.push_back(decode(record, recording, cache));
    }
    return recording;
}

// The event lines of `perf report --header-only`: name and ids, in attribute order.
struct header_event_t {
    std::string name;
    std::vector<std::uint64_t> ids;
};

std::vector<header_event_t> read_header(const std::filesystem::path& path)
{
    // Takes the name up to the first comma and the id list between the braces: "# event : name =
    // cpu-clock, , id = { 5, 6 }, ..." gives cpu-clock with ids 5 and 6. Every line must match, so
    // the text may hold nothing but event lines.
    static const boost::regex line(R"(^# event : name = ([^,]+), , id = \{ ([0-9, ]*) \},.*$)");
    std::vector<header_event_t> events;
    for (const std::string& text : read_lines(path)) {
        boost::smatch match;
        EXPECT_TRUE(boost::regex_match(text, match, line)) << text;
        header_event_t event{match[1].str(), {}};
        std::string ids = match[2].str();
        // Turning the commas into blanks lets tokens split the list: "5, 6" becomes two numbers.
        std::replace(ids.begin(), ids.end(), ',', ' ');
        for (const std::string& id : tokens(ids)) {
            event.ids.push_back(std::stoull(id));
        }
        events.push_back(event);
    }
    return events;
}

// Goes from id to name by perf's own listing and without the tracker, which makes it an
// independent check on the attribute the tracker chose.
std::string event_name_for_id(const std::vector<header_event_t>& header, std::uint64_t id)
{
    for (const header_event_t& event : header) {
        if (std::find(event.ids.begin(), event.ids.end(), id) != event.ids.end()) {
            return event.name;
        }
    }
    return "";
}

// Finds the position by comparing addresses with what the tracker returns for key i + 1. The
// number of attributes means not found, and the caller has to test for that before using it as an
// index.
std::size_t attribute_index(const recording_t& recording, const perf_event_attr_t* attribute)
{
    for (std::size_t i = 0; i < recording.file.attributes.size(); ++i) {
        if (recording.tracker.find_attribute(static_cast<std::uint32_t>(i + 1)) == attribute) {
            return i;
        }
    }
    return recording.file.attributes.size();
}

// Each record's attribute is the one perf's header names for its id; records
// without ids (a recording of one event) have the only attribute.
void check_attributes(const recording_t& recording, const std::vector<header_event_t>& header)
{
    // The index found among the attributes is used on the header list below, so the two must be
    // equally long.
    ASSERT_EQ(header.size(), recording.file.attributes.size());
    for (const decoded_record_t& r : recording.records) {
        if (r.sample_id.attribute == nullptr) {
            continue;
        }
        const std::size_t index = attribute_index(recording, r.sample_id.attribute);
        ASSERT_LT(index, header.size()) << "record at " << r.file_offset;
        if (r.sample_id.id != 0) {
            // Two routes to one name: id to attribute to position in the header, and id to the
            // header's own id list. They differ if the tracker mapped the id to another event.
            EXPECT_EQ(header[index].name, event_name_for_id(header, r.sample_id.id)) << "record at " << r.file_offset;
        } else {
            // With several events a record that has an attribute must also have an id, since
            // nothing else tells the events apart.
            EXPECT_EQ(header.size(), 1u) << "record at " << r.file_offset;
        }
    }
}

// perf script -D: every record by file offset, with its cpu, time, size, type
// and fields, the callchain words and the group read values.
void check_dump(const recording_t& recording, const std::filesystem::path& path)
{
    // Groups are optional cpu, time, offset, size, type and the rest. "1 500 0x1a8 [0x28]:
    // PERF_RECORD_EXIT(12:12):(10:10)" gives cpu 1, time 500, offset 1a8, size 28, type EXIT, and
    // the ids in parentheses as the rest, which is what body_text builds.
    static const boost::regex record_line(
        R"(^(?:(\d+) )?(\d+) 0x([0-9a-f]+) \[0x([0-9a-f]+)\]: PERF_RECORD_(\w+)(.*)$)");
    static const boost::regex chain_line(R"(^\.\.\.\.\. +\d+: ([0-9a-f]+)$)");
    // The id and the value are printed in hex, the lost count in decimal.
    static const boost::regex read_line(R"(^\.\.\.\.\. id ([0-9a-f]+), value ([0-9a-f]+), lost (\d+)$)");
    static const boost::regex sample_fields(
        R"(^\(IP, 0x[0-9a-f]+\): (-?\d+)/(-?\d+): 0x([0-9a-f]+) period: (\d+) addr: ([0-9a-f]+)$)");
    // Lines are matched by file offset and not by position, so the dump may list the records in
    // another order than the file.
    std::map<std::uint64_t, const decoded_record_t*> by_offset;
    for (const decoded_record_t& r : recording.records) {
        by_offset[r.file_offset] = &r;
    }
    const bool has_cpu = (recording.tracker.id_bits & perf_sample_cpu) != 0;
    // The record to which the following chain and read lines belong, or null while the dump is at
    // a record we did not decode.
    const decoded_record_t* current = nullptr;
    std::vector<std::uint64_t> chain;
    perf_read_values_t read;
    std::size_t tool_records = 0;
    std::size_t matched = 0;
    // Chain and read lines come after their record's line, so they can be compared only when the
    // next record begins or the text ends. A record that printed none must have an empty callchain
    // and no read values.
    const auto finish = [&] {
        if (current != nullptr) {
            EXPECT_EQ(chain, current->callchain) << "record at " << current->file_offset;
            EXPECT_EQ(read.values, current->read.values) << "record at " << current->file_offset;
        }
        chain.clear();
        read = {};
    };
    for (const std::string& line : read_lines(path)) {
        boost::smatch match;
        // Detail lines are tried first, and whatever is left has to be a record line. Text in an
        // unexpected form thus stops the check instead of being passed over.
        if (boost::regex_match(line, match, chain_line)) {
            chain.push_back(std::stoull(match[1].str(), nullptr, 16));
            continue;
        }
        if (boost::regex_match(line, match, read_line)) {
            read.values.push_back({std::stoull(match[1].str(), nullptr, 16), std::stoull(match[2].str(), nullptr, 16),
                                   std::stoull(match[3].str())});
            continue;
        }
        ASSERT_TRUE(boost::regex_match(line, match, record_line)) << line;
        finish();
        const std::uint64_t offset = std::stoull(match[3].str(), nullptr, 16);
        const auto found = by_offset.find(offset);
        // An offset we don't have belongs to a record that the file reader dropped. These are
        // counted and compared with the reader's own count at the end.
        if (found == by_offset.end()) {
            current = nullptr;
            ++tool_records;
            continue;
        }
        current = found->second;
        ++matched;
        const decoded_record_t& r = *current;
        EXPECT_EQ(match[5].str(), type_name(r.type)) << line;
        EXPECT_EQ(std::stoull(match[4].str(), nullptr, 16), r.size) << line;
        EXPECT_EQ(std::stoull(match[2].str()), r.sample_id.time) << line;
        // The cpu column must be there exactly when the common sample_type has CPU.
        EXPECT_EQ(match[1].matched, has_cpu) << line;
        if (match[1].matched) {
            EXPECT_EQ(std::stoull(match[1].str()), r.sample_id.cpu) << line;
        }
        if (is_task_or_mmap(r)) {
            EXPECT_EQ(match[6].str(), body_text(r)) << line;
        } else if (r.type == static_cast<std::uint32_t>(perf_record_type_t::lost_samples)) {
            // Only the end of the text is compared, so words perf puts in front do not matter.
            EXPECT_TRUE(match[6].str().ends_with("lost samples :" + std::to_string(r.lost))) << line;
        } else if (r.type == static_cast<std::uint32_t>(perf_record_type_t::sample)) {
            boost::smatch fields;
            const std::string rest = match[6].str();
            ASSERT_TRUE(boost::regex_match(rest, fields, sample_fields)) << line;
            // perf prints these ids signed and we keep them unsigned: "-1" turns into 4294967295
            // before the comparison.
            EXPECT_EQ(static_cast<std::uint32_t>(std::stol(fields[1].str())), r.sample_id.pid) << line;
            EXPECT_EQ(static_cast<std::uint32_t>(std::stol(fields[2].str())), r.sample_id.tid) << line;
            EXPECT_EQ(std::stoull(fields[3].str(), nullptr, 16), r.ip) << line;
            // Without PERIOD in the sample, perf prints the attribute's fixed period.
            const bool has_period = (r.sample_id.attribute->sample_type & perf_sample_period) != 0;
            EXPECT_EQ(std::stoull(fields[4].str()), has_period ? r.period : r.sample_id.attribute->sample_period)
                << line;
            EXPECT_EQ(std::stoull(fields[5].str(), nullptr, 16), r.addr) << line;
        }
    }
    // No record line follows the last record, so its chain and read values are compared here.
    finish();
    // The loop sees only what perf printed. The counts catch a record of ours that the dump lacks,
    // and a dropped record that the reader did not count.
    EXPECT_EQ(matched, recording.records.size());
    EXPECT_EQ(tool_records, recording.file.dropped_tool_records);
}

// Gives samples or task and mmap records, ordered by the trailer's time. The sort is stable so
// that records of equal time, such as perf's own at time 0, keep their file order. The pointers
// lead into recording.records, which must not change while they are used.
std::vector<const decoded_record_t*> in_time_order(const recording_t& recording, bool samples)
{
    std::vector<const decoded_record_t*> result;
    for (const decoded_record_t& r : recording.records) {
        const bool is_sample = r.type == static_cast<std::uint32_t>(perf_record_type_t::sample);
        if (samples ? is_sample : is_task_or_mmap(r)) {
            result.push_back(&r);
        }
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const auto* a, const auto* b) { return a->sample_id.time < b->sample_id.time; });
    return result;
}

// perf script --show-task-events --show-mmap-events: the trailer's pid, tid,
// cpu and time, and the record's names and fields.
void check_task_and_mmap_events(const recording_t& recording, const std::filesystem::path& path)
{
    const bool has_cpu = (recording.tracker.id_bits & perf_sample_cpu) != 0;
    const std::vector<std::string> lines = read_lines(path);
    const std::vector<const decoded_record_t*> records = in_time_order(recording, false);
    // Lines and records are paired by position below, so their number has to agree first.
    ASSERT_EQ(lines.size(), records.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const decoded_record_t& r = *records[i];
        char cpu[16];
        std::snprintf(cpu, sizeof cpu, "[%03u] ", r.sample_id.cpu);
        // The ids are shown signed, as perf does. A full line reads "12/12 [003] 1.500000000:
        // PERF_RECORD_COMM: sh:12/12", and the cpu part is left out when the recording has none.
        const std::string expected = std::to_string(static_cast<std::int32_t>(r.sample_id.pid)) + "/" +
                                     std::to_string(static_cast<std::int32_t>(r.sample_id.tid)) + " " +
                                     (has_cpu ? cpu : "") + seconds_text(r.sample_id.time) + " PERF_RECORD_" +
                                     type_name(r.type) + body_text(r);
        EXPECT_EQ(tokens(lines[i]), tokens(expected)) << lines[i];
    }
}

// Where perf prints a callchain address: relative to the file mapped there
// (address - start + page offset), absolute in the kernel and where unmapped.
std::uint64_t printed_address(const recording_t& recording, const decoded_record_t& sample, std::uint64_t address,
                              const std::string& dso)
{
    if (dso == "[kernel.kallsyms]" || dso == "[unknown]") {
        return address;
    }
    const decoded_record_t* best = nullptr;
    for (const decoded_record_t& m : recording.records) {
        const bool is_map = m.type == static_cast<std::uint32_t>(perf_record_type_t::mmap) ||
                            m.type == static_cast<std::uint32_t>(perf_record_type_t::mmap2);
        // A mapping counts if it has the printed name, holds the address and is not newer than the
        // sample. The start is tested before the subtraction, so that can't wrap, and comparing
        // the difference with the length avoids an overflow of start + length.
        if (!is_map || m.name != dso || address < m.start || address - m.start >= m.length ||
            m.sample_id.time > sample.sample_id.time) {
            continue;
        }
        // A forked child inherits its parent's mappings without records of its own, so the first
        // fitting one of any process is accepted. One of the sample's own process replaces it, and
        // the last such in file order wins.
        const bool same_process = static_cast<std::uint32_t>(m.pid) == sample.sample_id.pid;
        if (best == nullptr || same_process) {
            best = &m;
        }
    }
    EXPECT_NE(best, nullptr) << "no mapping of " << dso << " holds " << hex(address);
    // For address 0x401136 in a mapping that starts at 0x401000 with page offset 0x1000 the result
    // is 0x1136. With no mapping the test has already failed, and the address is returned
    // unchanged.
    return best == nullptr ? address : address - best->start + best->pgoff;
}

// perf script -F tid,time,event,ip,dso: each sample's thread, time and event,
// and its callchain without the context markers (or its ip).
void check_samples(const recording_t& recording, const std::vector<header_event_t>& header,
                   const std::filesystem::path& path)
{
    // The event name may itself contain a colon: the match grows until the rest of the line fits,
    // so "cpu-clock:u:" gives "cpu-clock:u". Address and file are on this line only when there is
    // no callchain.
    static const boost::regex sample_line(R"(^\s*(\d+)\s+(\d+\.\d+:)\s+(.+?):\s*(?:([0-9a-f]+) \((.*)\))?$)");
    static const boost::regex chain_line(R"(^\t\s*([0-9a-f]+) \((.*)\)$)");
    struct printed_t {
        std::string tid, time, event, inline_address, inline_dso;
        std::vector<std::pair<std::uint64_t, std::string>> chain;
    };
    std::vector<printed_t> printed;
    for (const std::string& line : read_lines(path)) {
        boost::smatch match;
        if (line.empty()) {
            continue;
        }
        if (boost::regex_match(line, match, chain_line)) {
            // A chain line belongs to the sample line before it. Without one there would be no
            // last element to add to.
            ASSERT_FALSE(printed.empty()) << line;
            printed.back().chain.emplace_back(std::stoull(match[1].str(), nullptr, 16), match[2].str());
            continue;
        }
        ASSERT_TRUE(boost::regex_match(line, match, sample_line)) << line;
        printed.push_back({match[1].str(), match[2].str(), match[3].str(), match[4].str(), match[5].str(), {}});
    }

    // Runs through the printed samples on its own, because one record may use up several of them.
    std::size_t next = 0;
    for (const decoded_record_t* sample : in_time_order(recording, true)) {
        // A group leader's sample is printed once per member of its read.
        std::vector<std::uint64_t> ids;
        if ((sample->sample_id.attribute->read_format & perf_format_group) != 0) {
            for (const perf_read_value_t& value : sample->read.values) {
                // A read of two members makes two printed samples with the same thread, time and
                // callchain, each under its own member's event name.
                ids.push_back(value.id);
            }
        } else {
            ids.push_back(sample->sample_id.id);
        }
        for (const std::uint64_t id : ids) {
            ASSERT_LT(next, printed.size());
            const printed_t& p = printed[next++];
            const std::string where = p.tid + " " + p.time;
            EXPECT_EQ(p.tid, std::to_string(sample->sample_id.tid)) << where;
            EXPECT_EQ(p.time, seconds_text(sample->sample_id.time)) << where;
            // An id of 0 means the recording carries none and has a single event, so the first
            // name in the header is the right one.
            const std::string event = id != 0 ? event_name_for_id(header, id) : header.front().name;
            EXPECT_EQ(p.event, event) << where;
            // Without a callchain perf prints the sample's ip on the sample line, and there are no
            // chain lines to compare.
            if ((sample->sample_id.attribute->sample_type & perf_sample_callchain) == 0) {
                EXPECT_EQ(p.inline_address, hex(sample->ip)) << where;
                continue;
            }
            std::vector<std::uint64_t> entries;
            for (const std::uint64_t entry : sample->callchain) {
                // Markers only tell which context the next entries belong to, and perf leaves them
                // out of this listing. A chain of three words with one marker has two printed
                // lines.
                if (!is_perf_context_marker(entry)) {
                    entries.push_back(entry);
                }
            }
            // The loop below indexes both lists with one counter, so unequal lengths have to stop
            // the check here.
            ASSERT_EQ(entries.size(), p.chain.size()) << where;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                EXPECT_EQ(hex(printed_address(recording, *sample, entries[i], p.chain[i].second)),
                          hex(p.chain[i].first))
                    << where << " entry " << i << " in " << p.chain[i].second;
            }
        }
    }
    // Catches samples that perf printed and we did not read.
    EXPECT_EQ(next, printed.size());
}

// The test encoder writes what perf wrote: every record rebuilt from the
// fields we read equals the file's words.
void check_encoder(const recording_t& recording)
{
    // One index serves both lists, since load adds exactly one decoded record for each record of
    // the file.
    for (std::size_t i = 0; i < recording.records.size(); ++i) {
        const decoded_record_t& r = recording.records[i];
        const auto type = static_cast<perf_record_type_t>(r.type);
        const perf_event_attr_t* attr = r.sample_id.attribute;
        testing::perf_words_t trailer;
        if (type != perf_record_type_t::sample && attr != nullptr) {
            // The id is passed twice because a trailer may hold it both as ID and as IDENTIFIER,
            // while we keep it once.
            trailer = testing::perf_sample_id_trailer(
                attr->sample_type, {r.sample_id.pid, r.sample_id.tid, r.sample_id.time, r.sample_id.id,
                                    r.sample_id.stream_id, r.sample_id.cpu, r.sample_id.id});
        } else if (type != perf_record_type_t::sample) {
            // perf's own records of time 0: the first event's trailer, all zeros.
            trailer.assign(testing::perf_sample_id_trailer(recording.file.attributes.at(0).attr.sample_type, {}).size(),
                           0);
        }
        // This is the process id, not an event id.
        const auto id = static_cast<std::uint32_t>(r.pid);
        const auto tid = static_cast<std::uint32_t>(r.tid);
        testing::perf_words_t words;
        switch (type) {
        case perf_record_type_t::comm:
            words = testing::perf_comm_record(id, tid, r.name, trailer, r.misc);
            break;
        case perf_record_type_t::mmap:
            words = testing::perf_mmap_record(id, tid, r.start, r.length, r.pgoff, r.name, trailer, r.misc);
            break;
        case perf_record_type_t::mmap2:
            words = testing::perf_mmap2_record(
                {id, tid, r.start, r.length, r.pgoff, r.maj, r.min, r.ino, r.ino_generation, r.prot, r.flags, r.name},
                trailer, r.misc);
            break;
        case perf_record_type_t::fork:
        case perf_record_type_t::exit:
            // The arguments follow the record's layout, pid with parent pid and then tid with
            // parent tid. The body's time and the trailer's time are passed separately.
            words = testing::perf_task_record(type, id, static_cast<std::uint32_t>(r.ppid), tid,
                                              static_cast<std::uint32_t>(r.ptid), r.time_word, trailer);
            break;
        case perf_record_type_t::sample: {
            testing::perf_sample_fields_t fields;
            // Both id fields get the selecting id. The result can equal the file only if the
            // encoder writes just the fields that the attribute's sample_type names.
            fields.identifier = r.sample_id.id;
            fields.ip = r.ip;
            fields.pid = r.sample_id.pid;
            fields.tid = r.sample_id.tid;
            fields.time = r.sample_id.time;
            fields.addr = r.addr;
            fields.id = r.sample_id.id;
            fields.stream_id = r.sample_id.stream_id;
            fields.cpu = r.sample_id.cpu;
            fields.period = r.period;
            fields.read = r.read;
            fields.callchain = r.callchain;
            words = testing::perf_sample_record(*attr, fields, r.misc);
            break;
        }
        default:
            // Types without an encoder call, LOST_SAMPLES among them, are skipped, as there are no
            // rebuilt words to compare.
            continue;
        }
        // All words are compared, including the header and the padding after names, which the
        // field checks do not look at.
        EXPECT_EQ(words, recording.file.records[i].words()) << type_name(r.type) << " at " << r.file_offset;
    }
}

// Runs all checks on one recording. It is filled in for the caller, so that a test can look at
// more of it afterwards. A fatal failure inside one check ends only that check, and the next ones
// still run.
void check_recording(const std::filesystem::path& data, recording_t& recording)
{
    // The texts lie beside the recording under its name without the extension: default.data goes
    // with default.header.txt, default.D.txt, default.events.txt and default.ip.txt.
    const std::filesystem::path base = data.parent_path() / data.stem();
    recording = load(data);
    ASSERT_FALSE(recording.records.empty());
    const std::vector<header_event_t> header = read_header(base.string() + ".header.txt");
    check_attributes(recording, header);
    check_dump(recording, base.string() + ".D.txt");
    check_task_and_mmap_events(recording, base.string() + ".events.txt");
    check_samples(recording, header, base.string() + ".ip.txt");
    check_encoder(recording);
}

std::size_t count_of(const recording_t& recording, perf_record_type_t type)
{
    return static_cast<std::size_t>(
        std::count_if(recording.records.begin(), recording.records.end(),
                      [&](const auto& r) { return r.type == static_cast<std::uint32_t>(type); }));
}

TEST(perf_recording, default_event_records_carry_no_id_and_use_the_default_key)
{
    recording_t recording;
    check_recording(recordings_directory() / "default.data", recording);
    EXPECT_EQ(recording.file.attributes.at(0).attr_bytes.size(), 128u); // 8 bytes past our record
    EXPECT_TRUE(recording.tracker.default_key.has_value());
    for (const decoded_record_t& r : recording.records) {
        // Holds for perf's own records of time 0 too: with no ids in the file, no record can fail
        // the lookup for having id 0.
        EXPECT_EQ(r.sample_id.attribute, recording.tracker.find_attribute(1));
        EXPECT_EQ(r.timestamp.clock_source, r.sample_id.time == 0 ? clock_source_t::none : clock_source_t::perf);
    }
    EXPECT_GT(count_of(recording, perf_record_type_t::sample), 0u);
}

TEST(perf_recording, sample_cpu_places_the_id_before_the_cpu_and_synthesized_records_read_as_zero)
{
    recording_t recording;
    check_recording(recordings_directory() / "sample_cpu.data", recording);
    // With these bits ID comes before CPU in both layouts, so reading the two the wrong way round
    // would give a wrong attribute and a wrong cpu.
    EXPECT_EQ(recording.tracker.id_bits,
              perf_sample_ip | perf_sample_tid | perf_sample_time | perf_sample_id | perf_sample_cpu);
    std::size_t synthesized = 0;
    for (const decoded_record_t& r : recording.records) {
        if (r.sample_id.time == 0) {
            // perf's own records before the workload: time 0 and id 0, so no attribute.
            EXPECT_EQ(r.sample_id, perf_sample_id_t{}) << r.file_offset;
            EXPECT_EQ(r.timestamp, timestamp_tuple_t{});
            ++synthesized;
        }
    }
    // Makes sure the recording has such records at all, or the loop above would have proved
    // nothing about them.
    EXPECT_GE(synthesized, 2u);
    EXPECT_GT(count_of(recording, perf_record_type_t::fork), 0u);
    EXPECT_GT(count_of(recording, perf_record_type_t::exit), 0u);
}

TEST(perf_recording, identifier_recording_finds_each_records_event)
{
    recording_t recording;
    check_recording(recordings_directory() / "identifier.data", recording);
    EXPECT_EQ(recording.tracker.id_bits, perf_sample_identifier);
    std::set<const perf_event_attr_t*> sampled;
    for (const decoded_record_t& r : recording.records) {
        if (r.type == static_cast<std::uint32_t>(perf_record_type_t::sample)) {
            sampled.insert(r.sample_id.attribute);
        }
    }
    // Counts different attributes by address: samples of both events must occur, and each must
    // lead to its own attribute.
    EXPECT_EQ(sampled.size(), 2u);
}

TEST(perf_recording, group_read_samples_carry_both_counters)
{
    recording_t recording;
    check_recording(recordings_directory() / "group_read.data", recording);
    EXPECT_EQ(recording.file.attributes.at(0).attr.read_format, perf_format_group | perf_format_id | perf_format_lost);
    for (const decoded_record_t& r : recording.records) {
        if (r.type == static_cast<std::uint32_t>(perf_record_type_t::sample)) {
            EXPECT_EQ(r.read.values.size(), 2u);
        }
    }
}

TEST(perf_recording, monotonic_clock_records_are_timed_on_the_monotonic_clock)
{
    recording_t recording;
    check_recording(recordings_directory() / "monotonic.data", recording);
    for (const decoded_record_t& r : recording.records) {
        // Time 0 means no time was recorded, so no clock is named. All other records must be on
        // the clock that the attribute asks for.
        EXPECT_EQ(r.timestamp.clock_source, r.sample_id.time == 0 ? clock_source_t::none : clock_source_t::monotonic)
            << r.file_offset;
    }
}

// A fresh recording of this machine, read by perf and by us.
TEST(perf_recording, a_live_recording_reads_as_perf_reads_it)
{
    if (shell("command -v perf").find("exit=0") == std::string::npos) {
        GTEST_SKIP() << "perf is not installed";
    }
    // mkdtemp writes the chosen name over the six X, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vantor-perf-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = pattern;
    const std::filesystem::path data = directory / "live.data";
    // --sample-cpu and -g bring the cpu field and callchains into the records, and the small shell
    // command adds task events to the samples.
    const std::string recorded = shell("perf record -q -N -o " + data.string() +
                                       " -e cpu-clock -c 50000 --sample-cpu -g -- sh -c '/bin/true; /bin/true'");
    // perf may be installed and still not be allowed to record, which is no failure of the reader.
    // The directory is removed first because GTEST_SKIP leaves the test at once.
    if (recorded.find("exit=0") == std::string::npos || !std::filesystem::exists(data)) {
        std::filesystem::remove_all(directory);
        GTEST_SKIP() << "perf record was refused: " << recorded;
    }
    // The script has to write perf's texts beside the recording, where check_recording looks for
    // them.
    const std::string texts = shell(vantor::testing::shell_quoted(recordings_directory() / "perf_texts.sh") + " " +
                                    vantor::testing::shell_quoted(data));
    EXPECT_NE(texts.find("exit=0"), std::string::npos) << texts;
    recording_t recording;
    check_recording(data, recording);
    // Only after the checks, which read the texts from this directory. A fatal failure in
    // check_recording returns here, so the directory is removed in that case as well.
    std::filesystem::remove_all(directory);
}

} // namespace
} // namespace vantor::ozqformat
