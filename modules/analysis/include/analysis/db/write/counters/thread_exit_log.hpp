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
#include <optional>
#include <queue>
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

    // Logs an exit and hands it to the inboxes waiting for its thread.
    void append(std::uint64_t sequence, std::int64_t timestamp, unique_thread_id_t thread);

    std::size_t size() const noexcept { return exits_.size(); }
    const logged_thread_exit_t& operator[](std::size_t place) const noexcept { return exits_[place]; }

    // How many exits were logged before the change of this sequence number.
    std::size_t count_before(std::uint64_t sequence) const noexcept;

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
    void watch(unique_thread_id_t thread, std::size_t from, exit_inbox_t& inbox);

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
    std::optional<std::size_t> last_rise(std::size_t first, std::size_t end) const noexcept;

    // Whether an exit in [first, end) is later than the timestamp.
    bool any_later(std::size_t first, std::size_t end, std::int64_t timestamp) const noexcept;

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

    // Files every exit not filed yet under its thread.
    void file_all();
    // The latest time of block `index` of 2^level exits.
    std::int64_t latest(std::size_t level, std::size_t index) const noexcept
    {
        return level == 0 ? exits_[index].timestamp : latest_[level - 1][index];
    }
    void note_latest(std::size_t place, std::int64_t timestamp);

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
