/*
 * Lets plain C callbacks act as progress monitors. The factory runs its create callback, which
 * fills a callback table and a user pointer for the new monitor, and the monitor's methods forward
 * to that table, skipping null entries. The quiet and logging factories take the same path with
 * built-in create callbacks.
 */
#include "capi-impl/capi_progress_monitor_factory.hpp"

#include <string>
#include <utility>

#include "capi-impl/logging_progress_monitor.hpp"

namespace vantor::capi::impl {

capi_progress_monitor_t::~capi_progress_monitor_t()
{
    if (callbacks.destroy != nullptr) {
        callbacks.destroy(user_data);
    }
}

// The text need not end in a null character, so the callback must go by the length; the same holds
// for warning.
void capi_progress_monitor_t::set_label(std::string_view label)
{
    if (callbacks.set_label != nullptr) {
        callbacks.set_label(user_data, label.data(), label.size());
    }
}

void capi_progress_monitor_t::set_percent(std::uint8_t percent)
{
    if (callbacks.set_percent != nullptr) {
        callbacks.set_percent(user_data, percent);
    }
}

void capi_progress_monitor_t::complete()
{
    if (callbacks.complete != nullptr) {
        callbacks.complete(user_data);
    }
}

void capi_progress_monitor_t::warning(std::string_view text)
{
    if (callbacks.warning != nullptr) {
        callbacks.warning(user_data, text.data(), text.size());
    }
}

percent_progress_monitor_wrapper_t capi_progress_monitor_factory_t::create(std::string_view label)
{
    // The create callback gets no length, so it needs a terminated copy. That copy dies when this
    // method returns.
    const std::string terminated_label(label);
    auto monitor = std::make_unique<capi_progress_monitor_t>();
    if (create_callback_(user_data_, terminated_label.c_str(), &monitor->callbacks, &monitor->user_data) != 0) {
        // No monitor was made, so there is nothing to destroy either.
        monitor->callbacks = {};
        return percent_progress_monitor_wrapper_t();
    }
    return percent_progress_monitor_wrapper_t(std::move(monitor));
}

namespace {

// Reports success without filling in callbacks, leaving the new monitor's table as it was.
std::int32_t create_quiet_monitor(void*, const char*, zq_progress_callbacks_t*, void** monitor_user_data)
{
    *monitor_user_data = nullptr;
    return 0;
}

} // namespace

std::unique_ptr<capi_progress_monitor_factory_t> make_quiet_progress_monitor_factory()
{
    return std::make_unique<capi_progress_monitor_factory_t>(create_quiet_monitor, nullptr);
}

std::unique_ptr<capi_progress_monitor_factory_t> make_logging_progress_monitor_factory(std::int32_t level)
{
    // The user pointer must outlive this call, so the level lives on the heap and the factory owns
    // it. Moving the unique_ptr does not move the integer, so user_data stays valid.
    auto owned_level = std::make_unique<std::int32_t>(level);
    void* const user_data = owned_level.get();
    return std::make_unique<capi_progress_monitor_factory_t>(create_logging_progress_monitor, user_data,
                                                             std::move(owned_level));
}

} // namespace vantor::capi::impl
