#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halprof {

// One process as /proc tells of it.
struct process_info_t {
    std::string pid;
    std::string uid; // the real user id
    std::string username;
    std::string name;
    // The arguments, each followed by a space; empty for kernel threads.
    std::string command_line;
    // 0 running (R), 1 sleeping (S), 2 anything else.
    std::int32_t state = 2;
    bool operator==(const process_info_t&) const = default;
};

// The running and sleeping processes under `proc_root`, in directory order:
// those with a pid, a name and a user name (from the password database).
// Processes that vanish during the scan, or whose files cannot be read, are
// left out. Names and command lines are made valid UTF-8, as the protocol's
// strings must be.
std::vector<process_info_t> list_processes(const std::filesystem::path& proc_root = "/proc");

// `text` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

} // namespace halprof
