#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zq-collect/process/process.hpp"
#include "zq-collect/tools/tool.hpp"

namespace halprof::testing {

// A tool instance that records the exit requests it gets.
class recording_instance_t final : public tools::tool_instance_handle_t {
public:
    explicit recording_instance_t(std::shared_ptr<std::vector<bool>> requests) : requests_(std::move(requests)) {}
    void request_exit(bool force) override { requests_->push_back(force); }

private:
    std::shared_ptr<std::vector<bool>> requests_;
};

// A tool that records each call and keeps its completion for the test to
// run.
class recording_tool_t final : public tools::tool_t {
public:
    std::unique_ptr<tools::tool_instance_handle_t> probe_platform(tools::probe_completion_t completion) override
    {
        calls.push_back("probe_platform");
        probe_completion = std::move(completion);
        return std::make_unique<recording_instance_t>(exit_requests);
    }
    std::unique_ptr<tools::tool_instance_handle_t> check_readiness(const session_config_t& config,
                                                                   const tool_config_t& tool,
                                                                   tools::readiness_completion_t completion) override
    {
        calls.push_back("check_readiness " + tool.name);
        configs.push_back(config);
        readiness_completion = std::move(completion);
        return std::make_unique<recording_instance_t>(exit_requests);
    }
    std::unique_ptr<tools::tool_instance_handle_t> run(const session_config_t& config, const tool_config_t& tool,
                                                       tools::run_completion_t completion) override
    {
        calls.push_back("run " + tool.name);
        configs.push_back(config);
        run_completion = std::move(completion);
        return std::make_unique<recording_instance_t>(exit_requests);
    }

    std::vector<std::string> calls;
    std::vector<session_config_t> configs;
    std::shared_ptr<std::vector<bool>> exit_requests = std::make_shared<std::vector<bool>>();
    tools::probe_completion_t probe_completion;
    tools::readiness_completion_t readiness_completion;
    tools::run_completion_t run_completion;
};

// A process layer that launches nothing.
class no_process_factory_t final : public process::process_builder_factory_t {
public:
    std::unique_ptr<process::process_builder_t> create_builder() override { return nullptr; }
};

} // namespace halprof::testing
