#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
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
    // Shares the list instead of owning one: the engine owns and destroys the instance, while the
    // test goes on reading the requests.
    explicit recording_instance_t(std::shared_ptr<std::vector<bool>> requests) : requests_(std::move(requests)) {}
    void request_exit(bool force) override { requests_->push_back(force); }

private:
    std::shared_ptr<std::vector<bool>> requests_;
};

// A tool that records each call and keeps its completions for the test to
// run, in call order. With `launch_failure` set, each call throws as a
// launch that failed does, dropping its completion.
class recording_tool_t final : public tools::tool_t {
public:
    std::unique_ptr<tools::tool_instance_handle_t> probe_platform(tools::probe_completion_t completion) override
    {
        calls.push_back("probe_platform");
        // Comes after the call is noted and before the completion is kept. A failed launch
        // therefore shows in the calls but adds nothing to the completions.
        fail_if_asked();
        probe_completions.push_back(std::move(completion));
        return std::make_unique<recording_instance_t>(exit_requests);
    }
    std::unique_ptr<tools::tool_instance_handle_t> check_readiness(const session_config_t& config,
                                                                   const tool_config_t& tool,
                                                                   tools::readiness_completion_t completion) override
    {
        calls.push_back("check_readiness " + tool.name);
        // A copy, since the reference is only known to be good during the call. Probes have no
        // configuration and add nothing, so positions here can differ from those in the list of
        // calls.
        configs.push_back(config);
        fail_if_asked();
        readiness_completions.push_back(std::move(completion));
        return std::make_unique<recording_instance_t>(exit_requests);
    }
    std::unique_ptr<tools::tool_instance_handle_t> run(const session_config_t& config, const tool_config_t& tool,
                                                       tools::run_completion_t completion) override
    {
        calls.push_back("run " + tool.name);
        configs.push_back(config);
        fail_if_asked();
        run_completions.push_back(std::move(completion));
        return std::make_unique<recording_instance_t>(exit_requests);
    }

    std::vector<std::string> calls;
    std::vector<session_config_t> configs;
    // One list for each instance this tool hands out, so requests to different instances appear in
    // a single sequence.
    std::shared_ptr<std::vector<bool>> exit_requests = std::make_shared<std::vector<bool>>();
    std::vector<tools::probe_completion_t> probe_completions;
    std::vector<tools::readiness_completion_t> readiness_completions;
    std::vector<tools::run_completion_t> run_completions;
    // Read at each call, so a test can set it after the tool has been handed to the registry.
    bool launch_failure = false;

private:
    void fail_if_asked() const
    {
        if (launch_failure) {
            // The text of this exception is the prefix, a colon and the message for EACCES:
            // "default_launcher: Permission denied". The tests compare against that whole string.
            throw boost::system::system_error(boost::system::error_code(EACCES, boost::system::system_category()),
                                              "default_launcher");
        }
    }
};

// A process layer that launches nothing.
class no_process_factory_t final : public process::process_builder_factory_t {
public:
    // Gives a null builder, so it suits only tests whose jobs never get as far as launching a
    // process.
    std::unique_ptr<process::process_builder_t> create_builder() override { return nullptr; }
};

// A process layer that records each launch and keeps its event handler, so
// that the test can end the "process".
class recording_process_factory_t final : public process::process_builder_factory_t {
public:
    struct launch_t {
        std::string executable;
        std::vector<std::string> arguments;
        // Not owned. It points at the object passed to launch and may be used only while that
        // object lives.
        process::process_event_handler_t* handler = nullptr;
    };

    // The builder keeps a reference to this factory, which therefore has to outlive it.
    std::unique_ptr<process::process_builder_t> create_builder() override { return std::make_unique<builder_t>(*this); }

    std::vector<launch_t> launches;
    std::shared_ptr<std::vector<bool>> exit_requests = std::make_shared<std::vector<bool>>();

private:
    class handle_t final : public process::process_handle_t {
    public:
        explicit handle_t(std::shared_ptr<std::vector<bool>> requests) : requests_(std::move(requests)) {}
        void request_exit(bool force) override { requests_->push_back(force); }
        // Leaves no trace, so the recorded requests are those made through request_exit alone.
        void terminate() override {}

    private:
        std::shared_ptr<std::vector<bool>> requests_;
    };

    class builder_t final : public process::process_builder_t {
    public:
        explicit builder_t(recording_process_factory_t& factory) : factory_(factory) {}
        // Returns the builder itself, as the interface requires, so that calls can be chained.
        process_builder_t& set_executable(const std::string& path) override
        {
            launch_.executable = path;
            return *this;
        }
        process_builder_t& add_argument(std::string argument) override
        {
            launch_.arguments.push_back(std::move(argument));
            return *this;
        }
        std::unique_ptr<process::process_handle_t> launch(process::process_event_handler_t& handler) override
        {
            launch_.handler = &handler;
            // The description is copied here, with the handler already set, so a builder that is
            // never launched leaves no entry. Adding an entry can move the earlier ones, so a
            // reference into the list should not be held across another launch.
            factory_.launches.push_back(launch_);
            // The handle gets the factory's own list, so stops sent to any launched process end up
            // in one place, in order.
            return std::make_unique<handle_t>(factory_.exit_requests);
        }

    private:
        recording_process_factory_t& factory_;
        launch_t launch_;
    };
};

} // namespace halprof::testing
