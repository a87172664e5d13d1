#pragma once

// A small qerb trace directory whose records make known Linux system calls:
// two cores (core 0 in two files, raw then zlib; core 1 in one xz file), a
// PID/TID mapping file from `ps -eLww -o pid,tid,comm` and
// collect-linux-syscalls on. Every call is one interval of 4 us between two
// timestamp records: a context switch to the calling thread, MOVZ X8 with
// the call number, SVC #0 and the exception record that confirms the call.
// The records of an interval are spread evenly over it, the first at the
// opening timestamp, so the SVC (third of four) starts half way. Between
// calls the core is idle (two timestamps without records between).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantor::testing::qerb {

struct expected_syscall_t {
    std::uint32_t core = 0;
    std::uint32_t number = 0;
    std::string name;           // the call's name
    std::uint64_t start_ns = 0; // the SVC's time
    std::uint64_t process_identifier = 0;
    std::uint64_t thread_identifier = 0;
};

struct syscall_trace_fixture_t {
    // In the order a consumer keeps them: by thread, then start time; the
    // position is the call's job number.
    std::vector<expected_syscall_t> calls;
    // The first and the last timestamp of the trace, in ns.
    std::uint64_t first_ns = 0;
    std::uint64_t last_ns = 0;
    std::uint32_t core_count = 2;
};

// Writes qerb-trace.xml, the trace files and pidmap.txt into directory.
syscall_trace_fixture_t write_syscall_trace(const std::filesystem::path& directory);

} // namespace vantor::testing::qerb
