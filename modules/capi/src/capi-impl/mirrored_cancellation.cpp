/*
 * Carries a cancellation from the caller's flag into a private one, at once if it is already set,
 * otherwise from a polling thread. That thread holds a reference, so the caller's flag must
 * outlive this object.
 */
#include "capi-impl/mirrored_cancellation.hpp"

#include <condition_variable>
#include <mutex>

namespace vantor::capi::impl {

mirrored_cancellation_t::mirrored_cancellation_t(const cancellation_predicate_t& caller)
{
    if (caller.is_cancelled()) {
        flag_.cancel();
        return;
    }
    watcher_ = std::jthread([this, &caller](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The caller's handle is a bare flag that nothing signals: poll it.
        while (!caller.is_cancelled()) {
            // The predicate is constantly false, so the wait ends after the full interval or
            // promptly on a stop request, which keeps the destructor from waiting out the
            // interval.
            wake.wait_for(lock, stop, poll_interval, [] { return false; });
            if (stop.stop_requested()) {
                return;
            }
        }
        flag_.cancel();
    });
}

mirrored_cancellation_t::~mirrored_cancellation_t()
{
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
}

} // namespace vantor::capi::impl
