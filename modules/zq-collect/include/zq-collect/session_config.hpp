#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halprof {

namespace protocol::messages {
class ProfilingSession;
} // namespace protocol::messages

struct attach_workload_t {
    std::int32_t process_id = 0;
    bool operator==(const attach_workload_t&) const = default;
};

struct launch_workload_t {
    std::string command;
    std::vector<std::string> arguments;
    bool operator==(const launch_workload_t&) const = default;
};

struct system_wide_workload_t {
    bool operator==(const system_wide_workload_t&) const = default;
};

// What is profiled; std::monostate is "no workload".
using workload_t = std::variant<std::monostate, attach_workload_t, launch_workload_t, system_wide_workload_t>;

// One tool to run and its arguments, in order.
struct tool_config_t {
    std::string name;
    std::vector<std::string> arguments;
    bool operator==(const tool_config_t&) const = default;
};

// The settings of a readiness check or a profiling session.
struct session_config_t {
    // Absolute once defaults are applied.
    std::optional<std::string> output_directory;
    workload_t workload;
    std::vector<tool_config_t> tool_configs;
    // The folder that holds the analyser.
    std::optional<std::string> binaries_directory;
    bool operator==(const session_config_t&) const = default;
};

// From the protocol: a relative output directory is taken from the current
// working directory; a tool configuration without a name, and a launch
// without a command or an attach without a process id, are left out. The
// environment of a launch is not used.
session_config_t to_session_config(const protocol::messages::ProfilingSession& session);

// Fills what a job needs and the client left out: the binaries directory
// <cwd>/bin and a fresh output directory <cwd>/capture-<8 random hex digits>
// (not created here).
void apply_session_defaults(session_config_t& config);

} // namespace halprof
