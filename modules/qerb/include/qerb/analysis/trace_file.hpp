#pragma once

// Opening and reading the trace files of a qerb trace: the qerb module's
// side of libqerb, where library codes become qerb_exception_t.

#include <cstdint>
#include <filesystem>

#include "qerb/libqerb/qerb_record.hpp"
#include "qerb/libqerb/qerb_trace_handle.hpp"

namespace vantor::qerb::analysis {

struct qerb_trace_xml_t;

// Opens the file through the handle and stores its header record in
// header; the handle's reads continue with the first stored record. A file
// the library refuses is logged with the library's code and path.
void open_trace_file(qerb_trace_handle_t& trace, const std::filesystem::path& path, qerb_record_t& header);

// Reads up to count records. 0 means the file ended cleanly; any other
// failure of the library (a damaged or truncated file) raises
// qerb_exception_t with the library's message, after the records decoded
// before it were returned by earlier calls.
std::uint64_t read_trace_records(qerb_trace_handle_t& trace, qerb_record_t* records, std::uint64_t count);

struct trace_content_flags_t {
    bool has_timing_data = false;
    bool register_mode = false; // register records carry register 8
};

trace_content_flags_t content_flags_of(std::uint64_t content_flags) noexcept;

// The header's content flags of one file.
trace_content_flags_t probe_trace_content_flags(const std::filesystem::path& path);

// Whether every trace file of every core declares timing data; true for a
// trace without files. Within a core the walk stops at the first file
// without it.
bool all_traces_have_timing_data(const qerb_trace_xml_t& model);

} // namespace vantor::qerb::analysis
