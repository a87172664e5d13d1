/*
 * Guards the parts of a job that one thread may replace while another reads or stops it. Setters
 * swap the new value in under the lock and let the old one go after it is released, so that a
 * destructor never runs with the mutex held. A stop that finds no instance or handler does
 * nothing.
 */
#include "zq-collect/engine/jobs.hpp"

#include <utility>

namespace halprof {

void check_readiness_job_t::keep_operation(std::shared_ptr<void> operation)
{
    std::shared_ptr<void> replaced;
    const std::lock_guard lock(mutex_);
    replaced = std::exchange(operation_, std::move(operation));
}

void probe_platform_job_t::stop(bool force)
{
    // Held during the call so that set_instance cannot take the instance away meanwhile.
    const std::lock_guard lock(mutex_);
    if (instance_ != nullptr) {
        instance_->request_exit(force);
    }
}

void probe_platform_job_t::set_instance(std::unique_ptr<tools::tool_instance_handle_t> instance)
{
    std::unique_ptr<tools::tool_instance_handle_t> replaced;
    {
        const std::lock_guard lock(mutex_);
        replaced = std::exchange(instance_, std::move(instance));
    }
    // Destroyed unlocked: ending a process that still runs blocks until it
    // is reaped.
}

job_status_t profiling_session_job_t::get_status() const
{
    const std::lock_guard lock(status_mutex_);
    return status_;
}

void profiling_session_job_t::stop(bool force)
{
    const std::lock_guard lock(stop_mutex_);
    if (stop_handler_) {
        stop_handler_(force);
    }
}

void profiling_session_job_t::set_status(job_status_t status)
{
    const std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
}

void profiling_session_job_t::set_stop_handler(stop_handler_t handler)
{
    // Declared before the lock, hence destroyed after it: the handler may hold the last reference
    // to its operation.
    stop_handler_t replaced;
    const std::lock_guard lock(stop_mutex_);
    replaced = std::exchange(stop_handler_, std::move(handler));
}

void profiling_session_job_t::clear_stop_handler()
{
    set_stop_handler({});
}

} // namespace halprof
