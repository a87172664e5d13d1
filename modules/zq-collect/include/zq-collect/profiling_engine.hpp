#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zq-collect/completion.hpp"
#include "zq-collect/engine/jobs.hpp"
#include "zq-collect/process/process.hpp"
#include "zq-collect/session_config.hpp"
#include "zq-collect/tools/tool.hpp"
#include "zq-collect/tools/tool_results.hpp"

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace halprof {

// The error a job-starting request gets while another job runs.
inline boost::system::error_code operation_in_progress_error() noexcept
{
    return {EINPROGRESS, boost::system::generic_category()};
}

// Passed instead of a completion handler, asks an operation for a future of
// its result.
struct use_future_t {};
inline constexpr use_future_t use_future{};

using readiness_completion_t = completion_t<void(boost::system::error_code, tools::readiness_result_t)>;
using start_session_completion_t = completion_t<void(boost::system::error_code)>;

// The agent's work: at most one job at a time, and the final status of the
// last job, which one later progress request reports. Lock order: the engine
// mutex, then a job's mutexes; nothing takes the engine mutex while holding
// a job's.
//
// The engine owns the running job, and the job owns what it runs; the
// completions of the tools' processes find their operation through weak
// references. Destroying the engine therefore ends whatever still runs
// (each process handle that goes kills its child's process group).
class asio_profiling_engine_t {
public:
    asio_profiling_engine_t(boost::asio::io_context& io_context, process::process_builder_factory_t& builder_factory,
                            tools::tool_registry_t& tools);
    // Waits for a step of a job that runs on the event library's pool, and
    // keeps later ones from running.
    ~asio_profiling_engine_t();
    asio_profiling_engine_t(const asio_profiling_engine_t&) = delete;
    asio_profiling_engine_t& operator=(const asio_profiling_engine_t&) = delete;

    // Asks the "perf" tool what machine this is. The handler gets an error
    // code and the probe result, once: at once when busy (EINPROGRESS) or
    // without a "perf" tool (ENOENT), both with a failed result; otherwise
    // when the probe has ended, after the job has.
    template <typename handler_t>
    void async_probe_platform(handler_t&& handler)
    {
        probe_platform(tools::probe_completion_t(std::forward<handler_t>(handler)));
    }

    // Asks every tool of `config` whether a session with it could run. The
    // handler gets an error code (EINPROGRESS when busy) and the result;
    // with `use_future` the call returns a future of the result, which holds
    // a boost::system::system_error instead when there is an error.
    template <typename handler_t>
    auto async_check_readiness(session_config_t config, handler_t&& handler)
    {
        if constexpr (std::is_same_v<std::decay_t<handler_t>, use_future_t>) {
            std::promise<tools::readiness_result_t> promise;
            auto future = promise.get_future();
            check_readiness(std::move(config),
                            [promise = std::move(promise)](boost::system::error_code error,
                                                           tools::readiness_result_t result) mutable {
                                if (error) {
                                    promise.set_exception(std::make_exception_ptr(boost::system::system_error(error)));
                                } else {
                                    promise.set_value(std::move(result));
                                }
                            });
            return future;
        } else {
            check_readiness(std::move(config), readiness_completion_t(std::forward<handler_t>(handler)));
        }
    }

    // Starts a profiling session of `config`. The handler gets EINPROGRESS
    // when busy; otherwise no error, before any tool starts: the session
    // then runs on the event loop, and progress requests follow it.
    template <typename handler_t>
    void async_start_session(session_config_t config, handler_t&& handler)
    {
        start_session(std::move(config), start_session_completion_t(std::forward<handler_t>(handler)));
    }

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

    // Runs `step` on a thread of the event library's process-wide pool, but
    // only while the engine lives: the pool outlives it, and a step must not
    // reach a job, a connection or the event loop that are gone. A step
    // should hold what it works on weakly: one that never runs is destroyed
    // on the pool.
    void post_to_pool(completion_t<void()> step);

private:
    static void log_busy(std::string_view busy_text);

    void probe_platform(tools::probe_completion_t handler);
    void check_readiness(session_config_t config, readiness_completion_t handler);
    void start_session(session_config_t config, start_session_completion_t handler);

    boost::asio::io_context& io_context_;
    process::process_builder_factory_t& builder_factory_;
    tools::tool_registry_t& tools_;

    struct pool_gate_t;
    const std::shared_ptr<pool_gate_t> pool_gate_;

    mutable std::mutex mutex_;
    std::shared_ptr<engine_job_t> current_job_;
    job_status_t last_status_;
};

} // namespace halprof
