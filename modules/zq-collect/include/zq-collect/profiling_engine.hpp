#pragma once

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "zq-collect/engine/jobs.hpp"
#include "zq-collect/process/process.hpp"
#include "zq-collect/tools/tool.hpp"

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace halprof {

// The error a job-starting request gets while another job runs.
inline boost::system::error_code operation_in_progress_error() noexcept
{
    return {EINPROGRESS, boost::system::generic_category()};
}

// The agent's work: at most one job at a time, and the final status of the
// last job, which one later progress request reports. Lock order: the engine
// mutex, then a job's mutexes; nothing takes the engine mutex while holding
// a job's.
class asio_profiling_engine_t {
public:
    asio_profiling_engine_t(boost::asio::io_context& io_context, process::process_builder_factory_t& builder_factory,
                            tools::tool_registry_t& tools)
        : io_context_(io_context), builder_factory_(builder_factory), tools_(tools)
    {}
    asio_profiling_engine_t(const asio_profiling_engine_t&) = delete;
    asio_profiling_engine_t& operator=(const asio_profiling_engine_t&) = delete;

    boost::asio::io_context& io_context() const noexcept { return io_context_; }
    process::process_builder_factory_t& builder_factory() const noexcept { return builder_factory_; }
    tools::tool_registry_t& tools() const noexcept { return tools_; }

    // The busy rule, shared by every job-starting operation. Under the engine
    // mutex: while a job runs, logs `busy_text` at debug level and calls
    // `on_busy` with the operation-in-progress error, still holding the
    // mutex, and returns null; otherwise calls `make_job` and makes what it
    // returns the current job (a null job, having answered its caller, leaves
    // the engine idle). The job's work starts after this returns, so a
    // request arriving meanwhile finds the engine busy.
    template <typename job_t, typename on_busy_t, typename make_job_t>
    std::shared_ptr<job_t> start_job(std::string_view busy_text, on_busy_t&& on_busy, make_job_t&& make_job)
    {
        const std::lock_guard lock(mutex_);
        if (current_job_ != nullptr) {
            log_busy(busy_text);
            std::forward<on_busy_t>(on_busy)(operation_in_progress_error());
            return nullptr;
        }
        std::shared_ptr<job_t> job = std::forward<make_job_t>(make_job)();
        current_job_ = job;
        return job;
    }

    // The end of a job: keeps its final status as the last status and
    // releases it. Does nothing unless `job` is the current job.
    void end_job(const std::shared_ptr<engine_job_t>& job);

    // The end handler of every profiling session: logs how it ended, then
    // ends it.
    void on_session_job_ended(const std::shared_ptr<engine_job_t>& job, const boost::system::error_code& error);

    // For a progress request: the running job's status, or else the last
    // status, which is reported once and then becomes "Idle".
    job_status_t take_progress_status();

    // For stop and terminate requests: stops the running job, if any.
    void stop_current_job(bool force);

    std::shared_ptr<engine_job_t> current_job() const;
    job_status_t last_status() const;

    // The engine mutex, for callers that must hold it across several steps.
    std::mutex& mutex() noexcept { return mutex_; }

private:
    static void log_busy(std::string_view busy_text);

    boost::asio::io_context& io_context_;
    process::process_builder_factory_t& builder_factory_;
    tools::tool_registry_t& tools_;

    mutable std::mutex mutex_;
    std::shared_ptr<engine_job_t> current_job_;
    job_status_t last_status_;
};

} // namespace halprof
