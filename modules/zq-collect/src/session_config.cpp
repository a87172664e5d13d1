/*
 * Turns the session part of a request into the configuration the engine works with, and separately
 * fills in the directories a request left open. Conversion copies everything it keeps, so the
 * result does not depend on the message. The defaults are meant to run after it, since they
 * replace only what is unset or empty.
 */
#include "zq-collect/session_config.hpp"

#include <boost/filesystem/operations.hpp>
#include <filesystem>

#include "protos/profiling_session.pb.h"

namespace halprof {
namespace {

using protocol::messages::ProfilingSession;

// An attach without a process id or a launch without a command gives the same default-constructed
// workload as no workload at all.
workload_t to_workload(const ProfilingSession& session)
{
    switch (session.workload_case()) {
    case ProfilingSession::kAttach:
        if (session.attach().has_process_id()) {
            return attach_workload_t{session.attach().process_id()};
        }
        return {};
    case ProfilingSession::kLaunch: {
        const auto& launch = session.launch();
        if (!launch.has_command()) {
            return {};
        }
        return launch_workload_t{launch.command(), {launch.arguments().begin(), launch.arguments().end()}};
    }
    case ProfilingSession::kSystemWide:
        return system_wide_workload_t{};
    case ProfilingSession::WORKLOAD_NOT_SET:
        break;
    }
    return {};
}

bool is_empty(const std::optional<std::string>& directory)
{
    return !directory.has_value() || directory->empty();
}

} // namespace

session_config_t to_session_config(const ProfilingSession& session)
{
    session_config_t config;
    if (session.has_output_directory()) {
        // A relative directory is resolved against the working directory of this process: "out"
        // under /srv becomes /srv/out.
        const std::filesystem::path directory = session.output_directory();
        config.output_directory = directory.has_root_directory()
                                      ? directory.string()
                                      : (std::filesystem::current_path() / directory).string();
    }
    config.workload = to_workload(session);
    for (const auto& tool : session.tool_configs()) {
        // Configurations without a name are dropped; the others keep their order.
        if (tool.has_tool_name()) {
            config.tool_configs.push_back({tool.tool_name(), {tool.arguments().begin(), tool.arguments().end()}});
        }
    }
    return config;
}

// Running it twice changes nothing more, because the first run leaves both directories non-empty.
void apply_session_defaults(session_config_t& config)
{
    const std::filesystem::path working_directory = std::filesystem::current_path();
    if (is_empty(config.binaries_directory)) {
        config.binaries_directory = (working_directory / "bin").string();
    }
    if (is_empty(config.output_directory)) {
        // Boost replaces each % with a random hexadecimal digit, as in capture-1a2b3c4d, so
        // sessions do not share a directory. This only makes the name; no directory is created.
        const auto name = boost::filesystem::unique_path("capture-%%%%%%%%").string();
        config.output_directory = (working_directory / name).string();
    }
}

} // namespace halprof
