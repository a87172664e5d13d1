#pragma once

// A counter that the capture counts per thread (each value is the thread's
// own delta since its previous sample), read on a core. Each value is spread
// over the stretches in which the thread ran on that core since its previous
// value, in proportion to their lengths. The stretch times that switches and
// idle changes add are taken from the run's budget; once it is spent, no
// stretch is added and each value is written whole over the time since its
// series' previous value.

#include "analysis/db/write/counters/counter_arithmetic.hpp"
#include "analysis/db/write/counters/counter_split_budget.hpp"
#include "analysis/db/write/counters/counter_value_stream_encoder.hpp"
#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "analysis/db/write/counters/thread_exit_log.hpp"

#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantor::analysis::db::write {

// One core of a cpu thread delta consumer.
struct cpu_thread_delta_counter_event_stream_consumer_stream_t {
    // One thread on this core.
    struct run_record_t {
        // Alternately the start and the end of a stretch in which the thread
        // ran; an odd count means it runs now, since the last time.
        std::vector<std::int64_t> times;
        unique_thread_id_t thread = unique_thread_id_t::system_wide;
        // The summed length of the closed stretches (during a split, also of
        // the open one).
        std::int64_t total = 0;
        // Until the record has taken a value at a non-negative timestamp.
        bool fresh = true;

        bool running() const noexcept { return times.size() % 2 == 1; }
    };

    explicit cpu_thread_delta_counter_event_stream_consumer_stream_t(device_no_t core_no) noexcept : core(core_no) {}

    // A thread's record is dropped once time moves past its exit: the core
    // asks the log for the thread's exit, which may be among those heard of
    // at this instant already, or may come.
    run_record_t& record(unique_thread_id_t thread)
    {
        auto [found, inserted] = run_records.try_emplace(thread);
        if (inserted) {
            found->second.thread = thread;
            if (exit_log != nullptr) {
                exit_log->watch(thread, drop_from, exits_owed);
            }
        }
        return found->second;
    }

    // Time moves to t. The records of exited threads stay until it moves
    // past their exit, so that values at the exit time still find them.
    void advance(std::int64_t timestamp)
    {
        if (last_timestamp < timestamp && holds_threads_to_drop()) {
            drop_before(exits_heard);
        }
        last_timestamp = timestamp;
    }

    // The thread exited at t, told to the core rather than logged.
    void exit(std::int64_t timestamp, unique_thread_id_t thread)
    {
        VANTOR_ASSERT_MSG(thread != unique_thread_id_t::system_wide, "utid != unique_thread_id_t::system_wide");
        advance(timestamp);
        threads_to_drop.insert(thread);
    }

    // The exits logged since the core last heard of them, as if each had
    // been told in turn: each moves time to its own, and the first that
    // moves it on drops the threads to drop. So the last exit later than the
    // one before drops all heard of before it, and only when none is does
    // the first, if it moves time on; the exits from there on are to drop.
    // The core touches only the records of those exits' threads. A core
    // first used hears of none made before.
    void hear_exits(thread_exit_log_t& log)
    {
        if (exit_log == nullptr || exits_heard != log.visible()) {
            hear_new_exits(log);
        }
    }

    // The core hears of none of the exits logged so far that it has not
    // heard of: its consumer, out of budget, took the core's past only this
    // far. Those it heard of stay to drop.
    void skip_exits();

    // The thread starts (running) or stops running at t. A stretch of
    // length 0 is dropped. Every time kept is taken from the budget; once it
    // is spent nothing changes, not even a record is made.
    void run(std::int64_t timestamp, unique_thread_id_t thread, bool running, counter_split_budget_t& budget)
    {
        if (budget.exhausted()) {
            return;
        }
        auto& r = record(thread);
        if (timestamp < 0 || r.running() == running) {
            return;
        }
        if (!running) {
            const auto start = r.times.back();
            r.total = wrapping_add(r.total, timestamp - start);
            if (timestamp == start) {
                r.times.pop_back();
                return;
            }
        }
        if (budget.take()) {
            r.times.push_back(timestamp);
        }
    }

    input_map_t<unique_thread_id_t, run_record_t> run_records;
    // The threads to drop are those told to have exited, here, and those of
    // the logged exits from drop_from to exits_heard.
    input_set_t<unique_thread_id_t> threads_to_drop;
    std::uint64_t sequence = 0;
    std::int64_t last_timestamp = -1;
    device_no_t core;
    // The log the core hears exits from, from its first use on.
    thread_exit_log_t* exit_log = nullptr;
    std::size_t exits_heard = 0;
    std::size_t drop_from = 0;
    // The logged exits of the threads with records here, heard or to come.
    exit_inbox_t exits_owed;

private:
    // What hear_exits does when there are new exits, out of line.
    void hear_new_exits(thread_exit_log_t& log);

    bool holds_threads_to_drop() const noexcept { return !threads_to_drop.empty() || drop_from < exits_heard; }

    void drop_before(std::size_t place);
};

template <class stream_t>
class cpu_thread_delta_counter_event_stream_consumer_t final : public counter_event_stream_consumer_t,
                                                                public scheduler_monitor_link_t {
public:
    using core_state_t = cpu_thread_delta_counter_event_stream_consumer_stream_t;
    using run_record_t = core_state_t::run_record_t;

    // budget: the run's, shared with every other CPU counter consumer.
    cpu_thread_delta_counter_event_stream_consumer_t(std::unique_ptr<stream_t> stream, counter_split_budget_t& budget)
        : stream_(std::move(stream)), encoder_(*stream_), budget_(&budget)
    {}

    // An exit told here rather than logged by the monitor reaches every
    // core at once.
    void on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread) override
    {
        for (auto& [core, state] : core_states_) {
            hear_exits(state);
            state.exit(timestamp, thread);
        }
    }

    // Called by the monitor when it stops bringing the consumer up to date
    // with the core because the budget is spent.
    void skip_logged_exits(device_no_t core)
    {
        if (const auto found = core_states_.find(core); found != core_states_.end()) {
            found->second.skip_exits();
        }
    }

    void finish(std::int64_t) override {}

    void on_counter_value(std::int64_t timestamp, std::optional<device_no_t> device,
                          std::optional<unique_thread_id_t> thread, std::int64_t value) override
    {
        VANTOR_ASSERT_MSG(device.has_value(), "!!device_no");
        auto& state = value_core_state(core_states_, largest_core_, *device);
        hear_exits(state);
        state.advance(timestamp);
        auto& record = state.record(thread.value_or(unique_thread_id_t::system_wide));
        split(value, timestamp, state.sequence++, state.core, record);
    }

    device_no_t max_device_no() const override { return std::max(largest_core_, largest_core_told(true)); }

    // Called by the cpu thread delta monitor.
    void on_context_switch(std::int64_t timestamp, device_no_t core, unique_thread_id_t previous,
                           unique_thread_id_t next)
    {
        auto& state = core_state(core);
        state.advance(timestamp);
        state.run(timestamp, previous, false, *budget_);
        state.advance(timestamp);
        state.run(timestamp, next, true, *budget_);
    }

    void on_idle(std::int64_t timestamp, device_no_t core, unique_thread_id_t thread, bool running)
    {
        auto& state = core_state(core);
        state.advance(timestamp);
        state.run(timestamp, thread, running, *budget_);
    }

    // For the monitor: idle changes are stretches too; with the budget spent
    // no change is used.
    bool takes_idle_changes() const noexcept { return true; }
    bool uses_changes() const noexcept { return !budget_->exhausted(); }

private:
    core_state_t& core_state(device_no_t core)
    {
        largest_core_ = std::max(largest_core_, core);
        auto& state = core_states_.try_emplace(core, core).first->second;
        hear_exits(state);
        return state;
    }

    // Splits the value v counted until t over the stretches of r: each closed
    // stretch takes its proportional share, the open one (from the last time
    // to t) what remains, so the records of one value sum to it exactly. All
    // of them carry the value's sequence. r then starts afresh at t.
    void split(std::int64_t v, std::int64_t t, std::uint64_t sequence, device_no_t core, run_record_t& r)
    {
        if (budget_->exhausted()) {
            write_whole(v, t, sequence, core, r);
        } else if (t >= 0 && v != 0) {
            if (!r.running()) {
                r.times.push_back(t);
            }
            const auto h = r.times.back();
            const bool has_closed_stretch = r.times.size() > 1;
            // A thread's first value with no running time behind it is
            // dropped: nothing says when it was counted.
            const bool skip = r.fresh && t - h <= 0 && !has_closed_stretch;
            r.total = wrapping_add(r.total, t - h);
            auto rest = v;
            for (std::size_t i = 0; i + 1 < r.times.size(); i += 2) {
                const auto start = r.times[i];
                const auto length = r.times[i + 1] - start;
                const auto share = proportional_share(length, v, r.total);
                if (share != 0 && (start > 0 || (start == 0 && length > 0))) {
                    encoder_.write_counter_value(start, sequence, core, r.thread, length, share);
                }
                rest = wrapping_sub(rest, share);
            }
            if (rest != 0 && !skip) {
                encoder_.write_counter_value(h, sequence, core, r.thread, t - h, rest);
            }
        }
        restart(t, r);
    }

    // With the budget spent: one record from the start of the time since the
    // series' previous value (its record's first time) to t. A value of a
    // thread whose record holds no time, switched in since the budget ran
    // out, is written at its instant; a first value with no time behind it
    // is dropped, as when its stretches are kept.
    void write_whole(std::int64_t v, std::int64_t t, std::uint64_t sequence, device_no_t core, run_record_t& r)
    {
        if (t >= 0 && v != 0) {
            const auto h = r.times.empty() ? t : r.times.front();
            const bool skip = r.fresh && t - h <= 0 && r.times.size() == 1;
            if (!skip) {
                encoder_.write_counter_value(h, sequence, core, r.thread, t - h, v);
            }
        }
        restart(t, r);
    }

    static void restart(std::int64_t t, run_record_t& r)
    {
        r.times.clear();
        r.total = 0;
        r.fresh = t < 0;
        if (t >= 0) {
            r.times.push_back(t);
        }
    }

    std::unique_ptr<stream_t> stream_;
    input_map_t<device_no_t, core_state_t> core_states_;
    counter_value_stream_encoder_t<stream_t> encoder_;
    counter_split_budget_t* budget_;
    device_no_t largest_core_ = 0;
};

} // namespace vantor::analysis::db::write
