#pragma once

// The thread exits a scheduler monitor has seen, in their order, which the
// consumers' core states hear of when they are next used. A state hears of
// the exits of the threads it holds and of no other: when it takes a
// thread it asks the log for the thread's next exit, which the log hands it
// at once when it is logged already and else when it comes. What all the
// other exits do to a state follows from their times alone, which the log
// answers for any run of exits in a few steps. So an exit costs work for the
// states that hold its thread, never for every core of every consumer.

#include "core/types/ids.hpp"
#include "core/types/input_slot_map.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

namespace vantor::analysis::db::write {

// A thread exit as a scheduler monitor logs it, in the order of its changes.
struct logged_thread_exit_t {
    std::uint64_t sequence;
    std::int64_t timestamp;
    unique_thread_id_t thread;
};

// The exits a core state is owed, by their place in the log, earliest first.
// A place may come twice (a thread asked for twice), which changes nothing.
class exit_inbox_t {
public:
    bool has_before(std::size_t end) const noexcept { return !places_.empty() && places_.top() < end; }
    bool empty() const noexcept { return places_.empty(); }

    std::size_t take()
    {
        const std::size_t place = places_.top();
        places_.pop();
        return place;
    }

    void push(std::size_t place) { places_.push(place); }

private:
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> places_;
};

class thread_exit_log_t {
public:
    thread_exit_log_t() = default;
    thread_exit_log_t(const thread_exit_log_t&) = delete;
    thread_exit_log_t& operator=(const thread_exit_log_t&) = delete;

    // Logs an exit and hands it to the inboxes waiting for its thread. Kept
    // out of line: the monitors' switch paths, which may end in an exit,
    // stay as small as they were.
    [[gnu::noinline]] void append(std::uint64_t sequence, std::int64_t timestamp, unique_thread_id_t thread)
    {
        const std::size_t place = exits_.size();
        if (place != 0 && exits_.back().timestamp < timestamp) {
            rises_.push_back(place);
        }
        exits_.push_back({sequence, timestamp, thread});
        note_latest(place, timestamp);
        // The exits of a thread no state has asked for are filed by thread
        // only when a state asks for one.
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

    std::size_t size() const noexcept { return exits_.size(); }
    const logged_thread_exit_t& operator[](std::size_t place) const noexcept { return exits_[place]; }

    // How many exits were logged before the change of this sequence number.
    std::size_t count_before(std::uint64_t sequence) const noexcept
    {
        return static_cast<std::size_t>(
            std::partition_point(exits_.begin(), exits_.end(),
                                 [sequence](const logged_thread_exit_t& e) { return e.sequence < sequence; }) -
            exits_.begin());
    }

    // The exits the core states hear of when next used: all of them, except
    // while a consumer is brought up to date with a core, when its state
    // hears of those logged before each change it is told, as it would have.
    std::size_t visible() const noexcept { return visible_; }
    void show_until(std::size_t end) noexcept
    {
        showing_ = true;
        visible_ = end;
    }
    void show_all() noexcept
    {
        showing_ = false;
        visible_ = exits_.size();
    }

    // Hands the inbox the thread's first exit at `from` or later: at once
    // when it is logged, else when it comes.
    [[gnu::noinline]] void watch(unique_thread_id_t thread, std::size_t from, exit_inbox_t& inbox)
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

    // Calls visit(place) for each exit of the thread in [first, end), in
    // their order.
    template <class visit_t>
    void visit_exits_of(unique_thread_id_t thread, std::size_t first, std::size_t end, visit_t&& visit)
    {
        file_all();
        const thread_entry_t* const found = threads_.find(static_cast<std::uint64_t>(thread));
        if (found == nullptr || found->last == none || found->last < first) {
            return;
        }
        const auto& earlier = found->earlier;
        for (auto place = std::lower_bound(earlier.begin(), earlier.end(), first);
             place != earlier.end() && *place < end; ++place) {
            ++handed_;
            visit(*place);
        }
        if (found->last < end) {
            ++handed_;
            visit(found->last);
        }
    }

    // The last place in (first, end) whose exit is later than the one before
    // it.
    std::optional<std::size_t> last_rise(std::size_t first, std::size_t end) const noexcept
    {
        const auto found = std::lower_bound(rises_.begin(), rises_.end(), end);
        if (found == rises_.begin() || *std::prev(found) <= first) {
            return std::nullopt;
        }
        return *std::prev(found);
    }

    // Whether an exit in [first, end) is later than the timestamp.
    bool any_later(std::size_t first, std::size_t end, std::int64_t timestamp) const noexcept
    {
        // Block by block, from the exits themselves up: a block lies wholly
        // in the range, so it is complete.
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

    // Exits handed to core states so far, one per exit and state that took
    // it: the work exits cost the consumers.
    std::uint64_t handed() const noexcept { return handed_; }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    struct thread_entry_t {
        // Declared, so that the table can tell it default-constructible
        // before this class is complete.
        thread_entry_t() noexcept {}

        // The place of the thread's latest exit, and of those before (a
        // thread seldom exits twice, so the list is seldom made).
        std::size_t last = none;
        std::vector<std::size_t> earlier;
        // Inboxes owed the thread's next exit.
        std::vector<exit_inbox_t*> waiting;

        void file(std::size_t place)
        {
            if (last != none) {
                earlier.push_back(last);
            }
            last = place;
        }
    };

    // Files every exit not filed yet under its thread. An exit of a thread
    // with an entry was filed when logged, and its entry holds nothing
    // later: an entry is made only here or once all is filed.
    void file_all()
    {
        for (; filed_ < exits_.size(); ++filed_) {
            thread_entry_t& entry =
                *threads_.try_emplace(static_cast<std::uint64_t>(exits_[filed_].thread), thread_entry_t{}).first;
            if (entry.last == none || entry.last < filed_) {
                entry.file(filed_);
            }
        }
    }

    // The latest time of block `index` of 2^level exits.
    std::int64_t latest(std::size_t level, std::size_t index) const noexcept
    {
        return level == 0 ? exits_[index].timestamp : latest_[level - 1][index];
    }

    // An exit that completes a block completes its pair's block one level up.
    void note_latest(std::size_t place, std::int64_t timestamp)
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

    std::vector<logged_thread_exit_t> exits_;
    // The places whose exit is later than the one before, rising.
    std::vector<std::size_t> rises_;
    // latest_[k][i]: the latest time of exits [i * 2^(k+1), (i+1) * 2^(k+1)).
    std::vector<std::vector<std::int64_t>> latest_;
    input_slot_map_t<std::uint64_t, thread_entry_t> threads_;
    // The exits before this one are filed under their threads.
    std::size_t filed_ = 0;
    std::size_t visible_ = 0;
    bool showing_ = false;
    std::uint64_t handed_ = 0;
};

} // namespace vantor::analysis::db::write
