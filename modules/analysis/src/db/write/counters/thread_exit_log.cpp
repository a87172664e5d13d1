#include "analysis/db/write/counters/thread_exit_log.hpp"

#include <iterator>
#include <utility>

namespace vantor::analysis::db::write {

// Out of line, with the rest of the log's work: the monitors' switch paths,
// which may end in an exit, and the consumers' paths that take a thread are
// compiled as small as they were.
void thread_exit_log_t::append(std::uint64_t sequence, std::int64_t timestamp, unique_thread_id_t thread)
{
    const std::size_t place = exits_.size();
    if (place != 0 && exits_.back().timestamp < timestamp) {
        rises_.push_back(place);
    }
    exits_.push_back({sequence, timestamp, thread});
    note_latest(place, timestamp);
    // The exits of a thread no state has asked for are filed under it only
    // when a state asks for any.
    if (thread_entry_t* const entry = threads_.find(static_cast<std::uint64_t>(thread))) {
        entry->file(place);
        for (exit_inbox_t* inbox : std::exchange(entry->waiting, {})) {
            inbox->push(place);
            ++handed_;
        }
    }
    if (!showing_) {
        visible_ = exits_.size();
    }
}

std::size_t thread_exit_log_t::count_before(std::uint64_t sequence) const noexcept
{
    return static_cast<std::size_t>(
        std::partition_point(exits_.begin(), exits_.end(),
                             [sequence](const logged_thread_exit_t& e) { return e.sequence < sequence; }) -
        exits_.begin());
}

void thread_exit_log_t::watch(unique_thread_id_t thread, std::size_t from, exit_inbox_t& inbox)
{
    file_all();
    thread_entry_t& entry = *threads_.try_emplace(static_cast<std::uint64_t>(thread), thread_entry_t{}).first;
    if (entry.last != none && entry.last >= from) {
        const auto found = std::lower_bound(entry.earlier.begin(), entry.earlier.end(), from);
        inbox.push(found != entry.earlier.end() ? *found : entry.last);
        ++handed_;
    } else {
        entry.waiting.push_back(&inbox);
    }
}

std::optional<std::size_t> thread_exit_log_t::last_rise(std::size_t first, std::size_t end) const noexcept
{
    const auto found = std::lower_bound(rises_.begin(), rises_.end(), end);
    if (found == rises_.begin() || *std::prev(found) <= first) {
        return std::nullopt;
    }
    return *std::prev(found);
}

bool thread_exit_log_t::any_later(std::size_t first, std::size_t end, std::int64_t timestamp) const noexcept
{
    // Block by block, from the exits themselves up: a block lies wholly in
    // the range, so it is complete.
    for (std::size_t level = 0; first < end; ++level, first /= 2, end /= 2) {
        if (first % 2 == 1 && latest(level, first++) > timestamp) {
            return true;
        }
        if (end % 2 == 1 && latest(level, --end) > timestamp) {
            return true;
        }
    }
    return false;
}

// An exit of a thread with an entry was filed when logged, and its entry
// holds nothing later: an entry is made only here or once all is filed.
void thread_exit_log_t::file_all()
{
    for (; filed_ < exits_.size(); ++filed_) {
        thread_entry_t& entry =
            *threads_.try_emplace(static_cast<std::uint64_t>(exits_[filed_].thread), thread_entry_t{}).first;
        if (entry.last == none || entry.last < filed_) {
            entry.file(filed_);
        }
    }
}

// An exit that completes a block completes its pair's block one level up.
void thread_exit_log_t::note_latest(std::size_t place, std::int64_t timestamp)
{
    std::int64_t time = timestamp;
    for (std::size_t level = 0, index = place; index % 2 == 1; ++level, index /= 2) {
        time = std::max(time, latest(level, index - 1));
        if (latest_.size() == level) {
            latest_.emplace_back();
        }
        latest_[level].push_back(time);
    }
}

} // namespace vantor::analysis::db::write
