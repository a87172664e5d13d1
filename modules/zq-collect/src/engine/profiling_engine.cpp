#include "zq-collect/profiling_engine.hpp"

#include "core/logging/logging.hpp"

namespace halprof {

void asio_profiling_engine_t::log_busy(std::string_view busy_text)
{
    VANTOR_LOG(debug) << busy_text;
}

void asio_profiling_engine_t::end_job(const std::shared_ptr<engine_job_t>& job)
{
    std::shared_ptr<engine_job_t> ended;
    const std::lock_guard lock(mutex_);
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
