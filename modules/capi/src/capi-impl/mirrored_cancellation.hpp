#pragma once

#include <chrono>
#include <stop_token>
#include <thread>

#include "core/executors/cancellation_predicate.hpp"

namespace vantor::capi::impl {

// The cancellation flag of one call: set when the caller's handle is set,
// and otherwise private. Tasks that fail set the flag they were given so
// that their siblings stop; given this one, a failure never reaches the
// caller's handle, which the caller may use again for the next call.
class mirrored_cancellation_t {
public:
    static constexpr std::chrono::milliseconds poll_interval{5};

    explicit mirrored_cancellation_t(const cancellation_predicate_t& caller);
    mirrored_cancellation_t(const mirrored_cancellation_t&) = delete;
    mirrored_cancellation_t& operator=(const mirrored_cancellation_t&) = delete;
    // Stops and joins the watcher.
    ~mirrored_cancellation_t();

    cancellation_predicate_t& flag() noexcept { return flag_; }

private:
    cancellation_predicate_t flag_;
    // Declared last: it reads flag_ until it is joined.
    std::jthread watcher_;
};

} // namespace vantor::capi::impl
