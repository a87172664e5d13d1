#pragma once

// A reader of the perf.data files that `perf record` writes (file mode,
// little-endian): the attributes with their id lists and the kernel's
// records in file order. Tool records (types 64 and up, perf's own
// bookkeeping) are dropped. Pipe-mode files and any other magic are refused.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "data-source/perf/perf_event_attr.hpp"

namespace vantor::testing {

// What is wrong with a file this reader cannot read; what() says it plainly.
class perf_data_error_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct perf_data_attribute_t {
    ds::perf::perf_event_attr_t attr;     // the first 120 bytes, zeros where the file's are shorter
    std::vector<std::uint8_t> attr_bytes; // all of the attribute as the file holds it
    std::vector<std::uint64_t> ids;
    std::string name; // as perf names the event ("cpu-clock"); empty without an event description
};

struct perf_data_record_t {
    std::uint64_t file_offset = 0;
    std::uint32_t type = 0;
    std::uint16_t misc = 0;
    std::vector<std::uint8_t> bytes; // the whole record, its header first

    // The record's 8-byte words, the header word first.
    std::vector<std::uint64_t> words() const;
};

// A tracepoint's format file as perf saved it with the recording.
struct perf_tracepoint_format_t {
    std::string system; // "sched"
    std::string text;   // "name: sched_switch\nID: 372\nformat:\n…"
};

// The kernel's descriptions of its tracepoint records, as tracefs gave them
// to perf when it recorded (the tracing-data feature section).
struct perf_tracing_data_t {
    std::string header_page;
    std::string header_event;
    // Every event system's formats in the section's order; the ftrace
    // system's own formats are left out.
    std::vector<perf_tracepoint_format_t> formats;
};

struct perf_data_file_t {
    std::vector<perf_data_attribute_t> attributes;
    std::vector<perf_data_record_t> records;
    std::size_t dropped_tool_records = 0;
    // From the header's feature sections, empty (0) when the file has none.
    std::string hostname;
    std::string os_release;
    std::string cpu_description;
    std::uint32_t cpus_available = 0;
    std::vector<std::string> command_line; // perf's own arguments, "perf" first
    // Present when the recording has tracepoint events.
    std::optional<perf_tracing_data_t> tracing_data;

    // The attribute whose id list holds id, or null.
    const perf_data_attribute_t* attribute_for_id(std::uint64_t id) const noexcept;
};

// Record types from here on are perf's own, not the kernel's.
inline constexpr std::uint32_t perf_user_record_type_start = 64;

perf_data_file_t parse_perf_data(std::span<const std::uint8_t> file);
perf_data_file_t read_perf_data(const std::filesystem::path& path);

// A record in place, for files too large to copy.
struct perf_data_record_view_t {
    std::uint64_t file_offset = 0;
    std::uint32_t type = 0;
    std::uint16_t misc = 0;
    std::span<const std::uint8_t> bytes; // the whole record, its header first
};

// The header, attributes and features of a file (records left empty), and
// each record handed to visit in file order, perf's own records included.
perf_data_file_t parse_perf_data_header(std::span<const std::uint8_t> file);
void for_each_perf_data_record(std::span<const std::uint8_t> file,
                               const std::function<void(const perf_data_record_view_t&)>& visit);

} // namespace vantor::testing
