#pragma once

#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "zq-collect/completion.hpp"

namespace halprof::process {

// Where an event handler keeps its caller's completion. The completion is
// attached on the launching thread while events arrive on the event loop,
// and it is always called outside the lock: it may destroy the handler that
// holds this slot.
template <typename... result_t>
class completion_slot_t {
public:
    using completion_type = completion_t<void(result_t...)>;

    // Keeps the completion; a slot that has already finished calls it at once
    // with its result.
    void attach(completion_type completion)
    {
        std::unique_lock lock(mutex_);
        if (!result_) {
            completion_ = std::move(completion);
            return;
        }
        std::tuple<result_t...> result = *result_;
        lock.unlock();
        std::apply(completion, std::move(result));
    }

    // The first call finishes the slot: keeps the result and calls the
    // completion, if one is attached. Later calls do nothing.
    void finish(result_t... result)
    {
        std::unique_lock lock(mutex_);
        if (result_) {
            return;
        }
        result_.emplace(result...);
        completion_type completion = std::move(completion_);
        lock.unlock();
        if (completion) {
            completion(std::move(result)...);
        }
    }

private:
    std::mutex mutex_;
    completion_type completion_;
    std::optional<std::tuple<result_t...>> result_;
};

} // namespace halprof::process
