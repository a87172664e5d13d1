/*
 * Keeps track of the engine's single current job and of the status left behind by the last one.
 * Ending a job moves its final status into last_status_ and frees the slot under one lock, so a
 * progress query sees either the running job or its result. Work sent to the pool passes through a
 * gate that the engine closes when it is destroyed.
 */
#include "zq-collect/profiling_engine.hpp"

#include "core/logging/logging.hpp"
#include "zq-collect/event_loop.hpp"

namespace halprof {

// Pool steps run under the gate's mutex; the engine closes it as it goes.
struct asio_profiling_engine_t::pool_gate_t {
    std::mutex mutex;
    bool closed = false;
};

asio_profiling_engine_t::asio_profiling_engine_t(boost::asio::io_context& io_context,
                                                 process::process_builder_factory_t& builder_factory,
                                                 tools::tool_registry_t& tools)
    : io_context_(io_context), builder_factory_(builder_factory), tools_(tools),
      pool_gate_(std::make_shared<pool_gate_t>())
{}

// Waits for a pool step that is running, then turns later ones into no-ops. A step must therefore
// not destroy the engine itself: it would wait for the mutex it holds.
asio_profiling_engine_t::~asio_profiling_engine_t()
{
    const std::lock_guard lock(pool_gate_->mutex);
    pool_gate_->closed = true;
}

void asio_profiling_engine_t::post_to_pool(completion_t<void()> step)
{
    // Each step shares ownership of the gate, which can so be checked after the engine is gone.
    halprof::post_to_pool([gate = pool_gate_, step = std::move(step)]() mutable {
        const std::lock_guard lock(gate->mutex);
        if (!gate->closed) {
            step();
        }
    });
}

void asio_profiling_engine_t::log_busy(std::string_view busy_text)
{
    VANTOR_LOG(debug) << busy_text;
}

void asio_profiling_engine_t::end_job(const std::shared_ptr<engine_job_t>& job)
{
    std::shared_ptr<engine_job_t> ended;
    const std::lock_guard lock(mutex_);
    // A late or repeated end for a job that is no longer current must not clear its successor.
    if (job == nullptr || job != current_job_) {
        return;
    }
    last_status_ = job->final_status();
    ended = std::move(current_job_);
}

void asio_profiling_engine_t::on_session_job_ended(const std::shared_ptr<engine_job_t>& job,
                                                   const boost::system::error_code& error)
{
    if (error) {
        VANTOR_LOG(error) << "Profiling session job ended with error: " << error.message();
    } else {
        VANTOR_LOG(info) << "Profiling session ended.";
    }
    end_job(job);
}

job_status_t asio_profiling_engine_t::take_progress_status()
{
    const std::lock_guard lock(mutex_);
    if (current_job_ != nullptr) {
        return current_job_->get_status();
    }
    // A finished job's status is handed out once; the next query without a job gets idle_status.
    // last_status() reads it without using it up.
    return std::exchange(last_status_, idle_status);
}

void asio_profiling_engine_t::stop_current_job(bool force)
{
    const std::lock_guard lock(mutex_);
    if (current_job_ != nullptr) {
        current_job_->stop(force);
    }
}

std::shared_ptr<engine_job_t> asio_profiling_engine_t::current_job() const
{
    const std::lock_guard lock(mutex_);
    return current_job_;
}

job_status_t asio_profiling_engine_t::last_status() const
{
    const std::lock_guard lock(mutex_);
    return last_status_;
}

} // namespace halprof
