#pragma once

// The PID/TID mapping file of a qerb trace: the output of
// `ps -eLww -o pid,tid,comm` on the traced system, which names the processes
// and threads that the trace knows only by thread id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/types/input_hash.hpp"

namespace vantor {
class warning_tracker_t;
}

namespace vantor::qerb::analysis {

struct pid_tid_entry_t {
    std::uint64_t process_identifier = 0;
    std::string name; // 0 to 15 bytes

    friend bool operator==(const pid_tid_entry_t&, const pid_tid_entry_t&) = default;
};

// Thread id to its process and command name; every process also has an
// entry for its main thread.
using pid_tid_map_t = input_map_t<std::uint64_t, pid_tid_entry_t>;

// The entry of a thread identifier, or null.
inline const pid_tid_entry_t* find_pid_tid_entry(const pid_tid_map_t& map, std::uint64_t thread_identifier)
{
    const auto found = map.find(thread_identifier);
    return found == map.end() ? nullptr : &found->second;
}

// Reads the file into map. Read tolerantly: a missing, unreadable or
// malformed file, or a bad line, only adds a warning ("File Parsing
// Warning", category qerb, severity medium). A thread id given twice throws
// qerb_exception_t "Duplicate TID in pidmap.".
void read_pid_tid_mapping_file(const std::optional<std::filesystem::path>& path, pid_tid_map_t& map,
                               warning_tracker_t& warnings);

} // namespace vantor::qerb::analysis
