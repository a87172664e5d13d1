/*
 * Wraps a progress monitor so that the wrapper completes it at most once, at the latest when the
 * wrapper is destroyed or assigned over. After completion, labels and percentages are dropped but
 * warnings still pass. A wrapper without a monitor, such as one moved from, ignores every call.
 */
#include "core/executors/percent_progress_monitor.hpp"

#include <utility>

namespace vantor {

percent_progress_monitor_wrapper_t::percent_progress_monitor_wrapper_t(
    std::unique_ptr<percent_progress_monitor_t> monitor) noexcept
    : monitor_(std::move(monitor))
{}

percent_progress_monitor_wrapper_t::percent_progress_monitor_wrapper_t(
    percent_progress_monitor_wrapper_t&& other) noexcept
    : monitor_(std::move(other.monitor_)), completed_(other.completed_)
{}

percent_progress_monitor_wrapper_t&
percent_progress_monitor_wrapper_t::operator=(percent_progress_monitor_wrapper_t&& other) noexcept
{
    if (this != &other) {
        // The old monitor is completed before it is replaced; completed_ then takes the incoming
        // monitor's state.
        release();
        monitor_ = std::move(other.monitor_);
        completed_ = other.completed_;
    }
    return *this;
}

percent_progress_monitor_wrapper_t::~percent_progress_monitor_wrapper_t()
{
    release();
}

void percent_progress_monitor_wrapper_t::release() noexcept
{
    // Setting the flag before the call means a complete() that throws is not tried again. The
    // exception stops here because the destructor and move assignment must not throw.
    const bool was_completed = std::exchange(completed_, true);
    if (!was_completed && monitor_ != nullptr) {
        try {
            monitor_->complete();
        } catch (...) {
        }
    }
    monitor_.reset();
}

void percent_progress_monitor_wrapper_t::set_label(std::string_view label)
{
    if (!completed_ && monitor_ != nullptr) {
        monitor_->set_label(label);
    }
}

void percent_progress_monitor_wrapper_t::set_percent(std::uint8_t percent)
{
    if (!completed_ && monitor_ != nullptr) {
        monitor_->set_percent(percent);
    }
}

void percent_progress_monitor_wrapper_t::complete()
{
    // Unlike in release(), an exception from the monitor reaches the caller.
    const bool was_completed = std::exchange(completed_, true);
    if (!was_completed && monitor_ != nullptr) {
        monitor_->complete();
    }
}

void percent_progress_monitor_wrapper_t::warning(std::string_view text)
{
    // Warnings found while an operation winds down still matter to the user.
    if (monitor_ != nullptr) {
        monitor_->warning(text);
    }
}

percent_progress_monitor_wrapper_t quiet_progress_monitor_factory_t::create(std::string_view)
{
    return percent_progress_monitor_wrapper_t(std::make_unique<quiet_progress_monitor_t>());
}

} // namespace vantor
