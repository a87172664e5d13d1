#pragma once

// A delta counter counted per core: each value is shared among the threads
// that ran on the core since the core's previous value, in proportion to
// their running time. Stretches in which the core was idle get nothing (only
// counters with an event code see idle events). The entries that switches
// and idle changes add to a core's run list are taken from the run's budget;
// once it is spent no entry is added and each value goes whole to the core's
// current thread over the time since the core's previous value.

#include "analysis/db/write/counters/counter_arithmetic.hpp"
#include "analysis/db/write/counters/counter_split_budget.hpp"
#include "analysis/db/write/counters/counter_value_stream_encoder.hpp"
#include "analysis/db/write/counters/cpu_attributable_counter_scheduler_monitor.hpp"
#include "analysis/db/write/counters/event_stream_consumer.hpp"

#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vantor::analysis::db::write {

// One core of a cpu attributable delta consumer.
struct cpu_attributable_delta_counter_event_stream_consumer_stream_t {
    // A change of the core since its previous value; a stop carries thread 0.
    struct run_entry_t {
        std::int64_t timestamp = 0;
        unique_thread_id_t thread = unique_thread_id_t::idle;
        bool running = false;
    };

    explicit cpu_attributable_delta_counter_event_stream_consumer_stream_t(device_no_t core_no) noexcept : core(core_no)
    {}

    // The thread runs from t on. A change of the core (budget given) takes
    // its entry from the budget; the value's own entry does not. Once the
    // budget is spent the list does not grow: only where the time since the
    // previous value starts is kept.
    void run(std::int64_t timestamp, unique_thread_id_t thread, counter_split_budget_t* budget = nullptr)
    {
        if (run_list.empty()) {
            count_running_time(previous_timestamp, timestamp);
        } else if (const auto& last = run_list.back(); last.running) {
            if (last.thread == thread) {
                return;
            }
            count_running_time(last.timestamp, timestamp);
        }
        if (budget == nullptr || budget->take()) {
            run_list.push_back({timestamp, thread, true});
        }
    }

    // The core goes idle at t.
    void stop(std::int64_t timestamp, counter_split_budget_t& budget)
    {
        if (run_list.empty()) {
            count_running_time(previous_timestamp, timestamp);
        } else if (const auto& last = run_list.back(); !last.running) {
            return;
        } else {
            count_running_time(last.timestamp, timestamp);
        }
        if (budget.take()) {
            run_list.push_back({timestamp, unique_thread_id_t::idle, false});
        }
    }

    // The core ran from `from` to t. Before the core's first value or change
    // the count starts at t instead.
    void count_running_time(std::int64_t from, std::int64_t timestamp)
    {
        if (previous_timestamp < 0) {
            previous_timestamp = timestamp;
            total = 0;
            return;
        }
        fresh = false;
        if (timestamp - from > 0) {
            total = wrapping_add(total, timestamp - from);
        }
    }

    // Capacity is kept across values: the list reaches the most switches
    // between two values once and is reused.
    std::vector<run_entry_t> run_list;
    std::uint64_t sequence = 0;
    unique_thread_id_t previous_thread = unique_thread_id_t::system_wide;
    std::int64_t previous_timestamp = -1;
    std::int64_t total = 0;
    device_no_t core;
    bool fresh = true;
};

// The share of v that the first `sum` of `total` running time takes, in
// double precision and truncated toward zero; all of v once the sum reaches
// the total, so the shares taken as differences add up to v exactly.
inline std::int64_t cumulative_share(std::int64_t sum, std::int64_t total, std::int64_t v) noexcept
{
    if (sum >= total) {
        return v;
    }
    const double share = static_cast<double>(sum) / static_cast<double>(total) * static_cast<double>(v);
    // Rounding can carry a share of a value near 2^63 out of range.
    constexpr double int64_limit = 9223372036854775808.0;
    if (!(share > -int64_limit && share < int64_limit)) {
        return v;
    }
    return static_cast<std::int64_t>(share);
}

template <class stream_t>
class cpu_attributable_delta_counter_event_stream_consumer_t final
    : public cpu_attributable_counter_event_stream_consumer_t {
public:
    using core_state_t = cpu_attributable_delta_counter_event_stream_consumer_stream_t;

    // event_coded: the counter has an event code; only such counters stop
    // counting while a core is idle. budget: the run's, shared with every
    // other CPU counter consumer.
    cpu_attributable_delta_counter_event_stream_consumer_t(std::unique_ptr<stream_t> stream,
                                                           const cpu_attributable_counter_scheduler_monitor_t& monitor,
                                                           bool event_coded, counter_split_budget_t& budget)
        : monitor_(&monitor), stream_(std::move(stream)), encoder_(*stream_), budget_(&budget),
          event_coded_(event_coded)
    {}

    // Exits change nothing of a core: the monitor only logs them, and one
    // told here is checked.
    void on_thread_exit(std::int64_t, unique_thread_id_t thread) override
    {
        for ([[maybe_unused]] const auto& entry : core_states_) {
            VANTOR_ASSERT_MSG(thread != unique_thread_id_t::system_wide, "utid != unique_thread_id_t::system_wide");
        }
    }

    void finish(std::int64_t) override {}

    void on_counter_value(std::int64_t t, std::optional<device_no_t> device, std::optional<unique_thread_id_t>,
                          std::int64_t v) override
    {
        VANTOR_ASSERT_MSG(device.has_value(), "!!device_no");
        auto& s = value_core_state(core_states_, largest_core_, *device);
        const auto current = monitor_->current_thread(*device);
        if (budget_->exhausted()) {
            write_whole(s, t, v, current);
        } else if (t >= 0 && v != 0) {
            const bool first = s.fresh;
            s.run(t, current);
            bool shared = false;
            if (s.previous_timestamp < 0) {
                s.previous_timestamp = t;
                s.total = 0;
            } else {
                s.fresh = false;
                if (const auto open = t - s.run_list.back().timestamp; open > 0) {
                    s.total = wrapping_add(s.total, open);
                }
                if (s.total != 0) {
                    share(s, t, v, current);
                    shared = true;
                }
            }
            // No running time to share: the value goes whole to the core's
            // thread at the instant, except the core's very first value.
            if (!shared && !first) {
                encoder_.write_counter_value(t, s.sequence++, s.core, current, 0, v);
            }
        }
        settle_after_value(s, t, current);
    }

    // Idle changes reach the core states of event-coded counters alone.
    device_no_t max_device_no() const override { return std::max(largest_core_, largest_core_told(event_coded_)); }

    void on_context_switch(std::int64_t timestamp, device_no_t core, unique_thread_id_t,
                           unique_thread_id_t next) override
    {
        auto& s = core_state(core);
        if (timestamp >= 0) {
            s.run(timestamp, next, budget_);
        }
    }

    void on_idle(std::int64_t timestamp, device_no_t core, unique_thread_id_t thread, bool running) override
    {
        if (!event_coded_) {
            return;
        }
        auto& s = core_state(core);
        if (timestamp < 0) {
            return;
        }
        if (running) {
            s.run(timestamp, thread, budget_);
        } else {
            s.stop(timestamp, *budget_);
        }
    }

    bool takes_idle_changes() const noexcept override { return event_coded_; }
    bool uses_changes() const noexcept override { return !budget_->exhausted(); }

    bool event_coded() const noexcept { return event_coded_; }

private:
    // What a value leaves behind however it was written: the core's stretches
    // start again from it.
    static void settle_after_value(core_state_t& s, std::int64_t t, unique_thread_id_t current) noexcept
    {
        s.run_list.clear();
        s.total = 0;
        s.previous_thread = current;
        s.previous_timestamp = std::max(s.previous_timestamp, t);
        s.fresh = s.previous_timestamp < 0;
    }

    core_state_t& core_state(device_no_t core)
    {
        largest_core_ = std::max(largest_core_, core);
        return core_states_.try_emplace(core, core).first->second;
    }

    // With the budget spent: the value goes whole to the core's current
    // thread, over the time since the core's previous value, or at its
    // instant when that time is none; the core's first value with no time
    // before it is dropped, as when its changes are kept.
    void write_whole(core_state_t& s, std::int64_t t, std::int64_t v, unique_thread_id_t current)
    {
        if (t >= 0 && v != 0) {
            const bool first = s.fresh;
            if (s.previous_timestamp >= 0 && t > s.previous_timestamp) {
                encoder_.write_counter_value(s.previous_timestamp, s.sequence++, s.core, current,
                                             t - s.previous_timestamp, v);
            } else if (!first) {
                encoder_.write_counter_value(t, s.sequence++, s.core, current, 0, v);
            }
        }
        settle_after_value(s, t, current);
    }

    // Cuts the time since the core's previous value at every change: each
    // running stretch goes to its thread, idle stretches to nobody.
    void share(core_state_t& s, std::int64_t t, std::int64_t v, unique_thread_id_t current)
    {
        std::int64_t written = 0;
        std::int64_t sum = 0;
        auto g = s.previous_timestamp;
        auto thread = s.previous_thread;
        bool idle = false;
        for (const auto& entry : s.run_list) {
            if (!idle) {
                const auto length = std::max<std::int64_t>(entry.timestamp - g, 0);
                sum = wrapping_add(sum, length);
                const auto taken = cumulative_share(sum, s.total, v);
                if (taken != written) {
                    encoder_.write_counter_value(g, s.sequence++, s.core, thread, length, wrapping_sub(taken, written));
                    written = taken;
                }
            }
            idle = !entry.running;
            if (entry.running) {
                thread = entry.thread;
            }
            g = std::max(g, entry.timestamp);
        }
        if (written != v) {
            encoder_.write_counter_value(g, s.sequence++, s.core, current, std::max<std::int64_t>(t - g, 0),
                                         wrapping_sub(v, written));
        }
    }

    const cpu_attributable_counter_scheduler_monitor_t* monitor_;
    std::unique_ptr<stream_t> stream_;
    counter_value_stream_encoder_t<stream_t> encoder_;
    input_map_t<device_no_t, core_state_t> core_states_;
    counter_split_budget_t* budget_;
    device_no_t largest_core_ = 0;
    bool event_coded_;
};

} // namespace vantor::analysis::db::write
