#pragma once

// An incident counter counted per core: each value goes to the thread that
// ran on the core at that instant. A value at or before the core's last
// switch belongs to the thread switched out there.

#include "analysis/db/write/counters/counter_value_stream_encoder.hpp"
#include "analysis/db/write/counters/cpu_attributable_counter_scheduler_monitor.hpp"
#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "analysis/db/write/counters/thread_exit_log.hpp"
#include "analysis/db/write/counters/zero_marks.hpp"

#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vantor::analysis::db::write {

// One core of a cpu attributable incident consumer.
struct cpu_attributable_incident_counter_event_stream_consumer_stream_t {
    explicit cpu_attributable_incident_counter_event_stream_consumer_stream_t(device_no_t core_no) noexcept
        : core(core_no)
    {}

    // The zero mark of the thread switched out is dropped once the core's
    // time moves past the switch: values at the switch are still its own.
    void clean(std::int64_t timestamp)
    {
        if (cleanup_pending && switch_timestamp < timestamp) {
            zero_marks.forget(previous_thread);
            cleanup_pending = false;
        }
    }

    // The exits logged since the core last heard of them, as if each had
    // been told in turn (exit_on): an exit of the next thread marks it
    // exited, an exit of the previous thread at its switch leaves its mark
    // to go once time passes the switch, any other exit drops its thread's
    // mark, and every exit first cleans up after the switch when it passes
    // it. The core looks up the exits of its two threads, is handed those of
    // its marked threads, and asks the log whether any exit passed the
    // switch. A core first used hears of none made before.
    void hear_exits(thread_exit_log_t& log)
    {
        if (exit_log == nullptr || exits_heard != log.visible()) {
            hear_new_exits(log);
        }
    }

    // A thread's mark goes with its exit: the core asks the log for it.
    void watch_mark(unique_thread_id_t thread)
    {
        if (exit_log != nullptr) {
            exit_log->watch(thread, exits_heard, exits_owed);
        }
    }

    std::uint64_t sequence = 0;
    zero_marks_t zero_marks = zero_marks_t::heard_from_exit_log();
    // The thread switched in and the one switched out at the last switch.
    unique_thread_id_t next_thread = unique_thread_id_t::system_wide;
    unique_thread_id_t previous_thread = unique_thread_id_t::system_wide;
    std::int64_t switch_timestamp = 0;
    device_no_t core;
    // The next thread exited while it ran.
    bool next_exited = false;
    bool cleanup_pending = false;
    // The log the core hears exits from, from its first use on, and the
    // logged exits of its marked threads, heard or to come.
    thread_exit_log_t* exit_log = nullptr;
    std::size_t exits_heard = 0;
    exit_inbox_t exits_owed;

private:
    // What hear_exits does when there are new exits, out of line.
    void hear_new_exits(thread_exit_log_t& log);
};

template <class stream_t>
class cpu_attributable_incident_counter_event_stream_consumer_t final
    : public cpu_attributable_counter_event_stream_consumer_t {
public:
    using core_state_t = cpu_attributable_incident_counter_event_stream_consumer_stream_t;

    cpu_attributable_incident_counter_event_stream_consumer_t(
        std::unique_ptr<stream_t> stream, const cpu_attributable_counter_scheduler_monitor_t& monitor)
        : monitor_(&monitor), stream_(std::move(stream)), encoder_(*stream_)
    {}

    // A thread's zero marks go with it, except while values still charged to
    // it cannot be told apart from its exit (it is on the core, or it exited
    // at the very switch that took it off). The monitor logs exits; one told
    // here reaches every core at once.
    void on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread) override
    {
        for (auto& [core, s] : core_states_) {
            hear_exits(s);
            exit_on(s, timestamp, thread);
        }
    }

    void finish(std::int64_t) override {}

    void on_counter_value(std::int64_t t, std::optional<device_no_t> device, std::optional<unique_thread_id_t>,
                          std::int64_t v) override
    {
        VANTOR_ASSERT_MSG(device.has_value(), "!!device_no");
        auto& s = value_core_state(core_states_, largest_core_, *device);
        hear_exits(s);
        const auto charged = s.switch_timestamp < t ? monitor_->current_thread(*device) : s.previous_thread;
        if (s.zero_marks.let_through(charged, v)) {
            encoder_.write_counter_value(t, s.sequence++, s.core, charged, 0, v);
            if (v == 0) {
                s.watch_mark(charged);
            }
        }
        s.clean(t);
    }

    device_no_t max_device_no() const override { return std::max(largest_core_, largest_core_told(true)); }

    void on_context_switch(std::int64_t timestamp, device_no_t core, unique_thread_id_t previous,
                           unique_thread_id_t next) override
    {
        auto& s = core_state(core);
        if (s.cleanup_pending) {
            s.zero_marks.forget(s.previous_thread);
        }
        s.cleanup_pending = s.next_exited;
        s.next_exited = false;
        s.previous_thread = previous;
        s.switch_timestamp = timestamp;
        s.next_thread = next;
    }

    void on_idle(std::int64_t timestamp, device_no_t core, unique_thread_id_t, bool) override
    {
        core_state(core).clean(timestamp);
    }

private:
    static void exit_on(core_state_t& s, std::int64_t timestamp, unique_thread_id_t thread)
    {
        VANTOR_ASSERT_MSG(thread != unique_thread_id_t::system_wide, "utid != unique_thread_id_t::system_wide");
        s.clean(timestamp);
        if (thread == s.next_thread) {
            s.next_exited = true;
        } else if (thread == s.previous_thread && timestamp == s.switch_timestamp) {
            s.cleanup_pending = true;
        } else {
            s.zero_marks.forget(thread);
        }
    }

    core_state_t& core_state(device_no_t core)
    {
        largest_core_ = std::max(largest_core_, core);
        auto& s = core_states_.try_emplace(core, core).first->second;
        hear_exits(s);
        return s;
    }

    const cpu_attributable_counter_scheduler_monitor_t* monitor_;
    std::unique_ptr<stream_t> stream_;
    counter_value_stream_encoder_t<stream_t> encoder_;
    input_map_t<device_no_t, core_state_t> core_states_;
    device_no_t largest_core_ = 0;
};

} // namespace vantor::analysis::db::write
