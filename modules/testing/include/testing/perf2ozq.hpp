#pragma once

// Turns a recording of `perf record` into an ozq capture directory, so that
// the capture passes can be tested on records no one here wrote: captured.xml
// (a perf capture of protocol 965, one counter per perf event), and data file
// 0 with the summary (its monotonic time the earliest record's time), the
// cores, the attributes and their ids, and each record in a perf_data block
// of its CPU, in time order within the CPU. A tracepoint event's counter is
// named "<system>:<event>", and the ftrace header_page and header_event and
// the tracepoint's format come from the recording's tracing data, as perf
// took them from tracefs when it recorded.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vantor::testing {

struct perf2ozq_options_t {
    // Copied into <directory>/images/.
    std::vector<std::filesystem::path> images;
    // Packed bytes of perf records per perf_data frame, at most.
    std::uint64_t frame_bytes = 256 * 1024;
};

struct perf2ozq_result_t {
    std::uint64_t records = 0;
    std::uint64_t samples = 0;
    std::uint64_t monotonic_time = 0; // the earliest record time
    bool system_wide = false;
    // By the CPU whose perf_data block holds them: a record without a CPU
    // (those perf synthesizes before the workload runs, or any record of a
    // recording made without --sample-cpu or -a) is on CPU 0.
    std::map<std::uint32_t, std::uint64_t> records_per_cpu;
    std::map<std::uint32_t, std::uint64_t> samples_per_cpu;
};

// The protocol number written: 9.6.5.
inline constexpr std::uint32_t perf2ozq_protocol = 965;

// Throws perf_data_error_t for a file it cannot read, std::runtime_error when
// the output cannot be written.
perf2ozq_result_t transcode_perf_data(const std::filesystem::path& perf_data, const std::filesystem::path& directory,
                                      const perf2ozq_options_t& options = {});

// Whether perf's command line recorded every CPU (-a, --all-cpus).
bool is_system_wide_command_line(const std::vector<std::string>& arguments);

} // namespace vantor::testing
