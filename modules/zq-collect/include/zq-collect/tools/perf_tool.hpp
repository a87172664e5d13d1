#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "zq-collect/process/process.hpp"
#include "zq-collect/session_config.hpp"
#include "zq-collect/tools/tool.hpp"

namespace halprof::tools {

// The recorder zq-record, from the tools directory. A platform probe and a
// readiness check read back the report it leaves in the tools directory
// ("probe_report.json", removed before each of them so that a stale one is
// never taken for the answer); a capture run writes the recorder's output to
// <output>/perf/capture_log.txt and completes with its exit code.
class perf_tool_t final : public tool_t {
public:
    perf_tool_t(process::process_builder_factory_t& builder_factory, std::filesystem::path tools_directory);

    std::unique_ptr<tool_instance_handle_t> probe_platform(probe_completion_t completion) override;
    // Also checks that the session's analyser, <binaries directory>/zq-analyze,
    // exists: an error in the entry when it does not, and the recorder runs
    // all the same.
    std::unique_ptr<tool_instance_handle_t> check_readiness(const session_config_t& config, const tool_config_t& tool,
                                                            readiness_completion_t completion) override;
    // Creates <output>/perf first; a failure to create it or the log throws.
    std::unique_ptr<tool_instance_handle_t> run(const session_config_t& config, const tool_config_t& tool,
                                                run_completion_t completion) override;

    const std::filesystem::path& tools_directory() const noexcept { return tools_directory_; }
    const std::filesystem::path& probe_report_path() const noexcept { return probe_report_path_; }

private:
    std::string recorder_path() const;
    void remove_stale_report() const;

    process::process_builder_factory_t& builder_factory_;
    std::filesystem::path tools_directory_;
    std::filesystem::path probe_report_path_;
};

// The recorder's arguments, as the three command lines share them.
// "-o" <output directory>/capture.ozq.
void add_output_argument(const session_config_t& config, process::process_builder_t& builder);
// A single workflow name (not empty, not an option) becomes "-W" <name>;
// anything else is passed as it is.
void add_tool_arguments(const tool_config_t& tool, process::process_builder_t& builder);
// Launch: "-A" <command> <arguments...>; attach and system-wide: "-S" "yes".
void add_workload_arguments(const workload_t& workload, process::process_builder_t& builder);

} // namespace halprof::tools
