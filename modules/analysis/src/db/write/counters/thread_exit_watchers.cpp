#include "analysis/db/write/counters/thread_exit_watchers.hpp"

#include "analysis/db/write/counters/event_stream_consumer.hpp"

#include "core/assertion_failure.hpp"

#include <algorithm>
#include <utility>

namespace vantor::analysis::db::write {

thread_exit_watch_t thread_exit_watchers_t::add(thread_exit_event_stream_consumer_t& listener)
{
    const auto index = static_cast<std::uint32_t>(listeners_.size());
    VANTOR_ASSERT(index == listeners_.size());
    listeners_.push_back(&listener);
    held_.emplace_back();
    return thread_exit_watch_t(*this, index);
}

void thread_exit_watchers_t::on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread)
{
    const auto found = holders_.find(thread);
    if (found == holders_.end()) {
        return;
    }
    // Taken out first: a listener told of the exit may hold the thread again
    // while it writes what it kept of it.
    std::vector<std::uint32_t> holding = std::move(found->second);
    holders_.erase(found);
    // What the listeners write at the exit lands in the order they were added.
    std::sort(holding.begin(), holding.end());
    for (const auto listener : holding) {
        held_[listener].erase(thread);
        listeners_[listener]->on_thread_exit(timestamp, thread);
        ++told_;
    }
}

} // namespace vantor::analysis::db::write
