#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zq-collect/process/process.hpp"
#include "zq-collect/session_config.hpp"
#include "zq-collect/tools/tool.hpp"

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace halprof {

// Any value may be seen; the protocol maps the unknown ones to "unknown".
enum class job_state_t : std::int32_t {
    not_started = 0, // also an idle engine
    in_progress = 1,
    ended_error = 2,
    ended_ok = 3,
};

struct job_status_t {
    job_state_t state = job_state_t::not_started;
    std::string message;
    bool operator==(const job_status_t&) const = default;
};

inline const job_status_t idle_status{job_state_t::not_started, "Idle"};

// The one piece of work the engine runs at a time. Jobs are shared: the
// operations that drive one keep it alive through shared_from_this.
class engine_job_t : public std::enable_shared_from_this<engine_job_t> {
public:
    virtual ~engine_job_t() = default;
    virtual job_status_t get_status() const = 0;
    virtual void stop(bool force) = 0;
    // What the engine keeps as its last status when the job ends.
    virtual job_status_t final_status() const { return get_status(); }
};

// A readiness check runs through all its tools and cannot be stopped.
class check_readiness_job_t final : public engine_job_t {
public:
    explicit check_readiness_job_t(tools::tool_registry_t& tools) : tools_(tools) {}

    job_status_t get_status() const override { return {job_state_t::in_progress, "Readiness check in progress"}; }
    void stop(bool) override {}
    // A finished check leaves nothing in progress behind.
    job_status_t final_status() const override { return idle_status; }

    tools::tool_registry_t& tools() const noexcept { return tools_; }

    // Keeps the running check. The job is its owner: when the engine lets go
    // of the job (the check has ended, or the agent is exiting), the check
    // goes, and with it the tool process it still runs.
    void keep_operation(std::shared_ptr<void> operation);

private:
    tools::tool_registry_t& tools_;
    std::mutex mutex_;
    std::shared_ptr<void> operation_;
};

class probe_platform_job_t final : public engine_job_t {
public:
    job_status_t get_status() const override { return {job_state_t::in_progress, "Checking platform..."}; }
    // Asks the probe's recorder to exit, once it has been launched.
    void stop(bool force) override;
    job_status_t final_status() const override { return idle_status; }

    // Keeps the running probe; an instance held before is destroyed.
    void set_instance(std::unique_ptr<tools::tool_instance_handle_t> instance);

private:
    mutable std::mutex mutex_;
    std::unique_ptr<tools::tool_instance_handle_t> instance_;
};

// A profiling session: capture with the tools, then analysis. Its operations
// set its status and install the function that stops whichever step runs.
class profiling_session_job_t final : public engine_job_t {
public:
    using stop_handler_t = std::function<void(bool force)>;

    profiling_session_job_t(boost::asio::io_context& io_context, tools::tool_registry_t& tools,
                            process::process_builder_factory_t& builder_factory, session_config_t description)
        : io_context_(io_context), tools_(tools), builder_factory_(builder_factory),
          description_(std::move(description))
    {}

    job_status_t get_status() const override;
    // Calls the installed stop handler, if any, with the job's stop lock
    // held: the handler must not install or clear one itself.
    void stop(bool force) override;

    void set_status(job_status_t status);
    void set_stop_handler(stop_handler_t handler);
    void clear_stop_handler();

    boost::asio::io_context& io_context() const noexcept { return io_context_; }
    tools::tool_registry_t& tools() const noexcept { return tools_; }
    process::process_builder_factory_t& builder_factory() const noexcept { return builder_factory_; }
    const session_config_t& description() const noexcept { return description_; }

private:
    boost::asio::io_context& io_context_;
    tools::tool_registry_t& tools_;
    process::process_builder_factory_t& builder_factory_;
    const session_config_t description_;

    mutable std::mutex status_mutex_;
    job_status_t status_{job_state_t::not_started, "Not started"};

    std::mutex stop_mutex_;
    stop_handler_t stop_handler_;
};

} // namespace halprof
