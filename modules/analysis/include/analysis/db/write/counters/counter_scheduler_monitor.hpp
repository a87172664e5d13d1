#pragma once

// A scheduler monitor keeps, from a capture's context switches, thread exits
// and idle events, which thread runs on each core, and passes every change
// on to the counter consumers registered with it. Two monitors exist; they
// differ only in their rules (see the two headers that name them).

#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "core/types/input_hash.hpp"
#include "core/types/sorted_entries.hpp"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantor::analysis::db::write {

// consumer_t: the consumers' type, called for
//   on_context_switch (timestamp, core, previous thread, next thread),
//   on_idle (timestamp, core, thread, running) and
//   on_thread_exit (timestamp, thread).
// rules_t: follows_migration, whether a thread switched in on one core ends
// its stretch on the core where it still seemed to run; and
// check_exiting_thread, which refuses the thread ids that cannot exit.
template <class consumer_t, class rules_t>
class counter_scheduler_monitor_t final : public scheduler_trace_event_stream_consumer_t {
public:
    // idle_mode: a switch to the idle or the system-wide thread is the core
    // going idle; the core keeps its previous thread.
    explicit counter_scheduler_monitor_t(bool idle_mode = false) noexcept : idle_mode_(idle_mode) {}

    counter_scheduler_monitor_t(const counter_scheduler_monitor_t&) = delete;
    counter_scheduler_monitor_t& operator=(const counter_scheduler_monitor_t&) = delete;

    void on_context_switch(std::int64_t timestamp, device_no_t core, unique_thread_id_t thread, std::uint32_t) override
    {
        if (idle_mode_ && !is_real_thread(thread)) {
            const auto state = core_states_.find(core);
            if (state != core_states_.end() && is_real_thread(state->second.thread)) {
                const auto previous = state->second.thread;
                for (auto* consumer : consumers_) {
                    consumer->on_idle(timestamp, core, previous, false);
                }
                idle_cores_.insert(core);
            }
            return;
        }
        if constexpr (rules_t::follows_migration) {
            if (is_real_thread(thread)) {
                end_stretch_elsewhere(timestamp, core, thread);
            }
        }
        auto& state = core_states_[core];
        const auto old = state.thread;
        state = {thread, timestamp};
        thread_cores_[thread] = core;
        if (old != thread) {
            announce_switch(timestamp, core, old, thread);
        } else if (is_real_thread(old) && idle_mode_) {
            // The thread resumes after an idle stretch.
            on_idle(timestamp, core, true);
        }
    }

    void on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread) override
    {
        rules_t::check_exiting_thread(thread);
        if (const auto found = thread_cores_.find(thread); found != thread_cores_.end()) {
            if (current_thread(found->second) == thread) {
                // Told to the consumers when the thread is switched out.
                exited_threads_.insert(thread);
                return;
            }
            thread_cores_.erase(found);
        }
        for (auto* consumer : consumers_) {
            consumer->on_thread_exit(timestamp, thread);
        }
    }

    void on_idle(std::int64_t timestamp, device_no_t core, bool leaves_idle) override
    {
        const auto thread = current_thread(core);
        for (auto* consumer : consumers_) {
            consumer->on_idle(timestamp, core, thread, leaves_idle);
        }
        if (leaves_idle) {
            idle_cores_.erase(core);
        } else {
            idle_cores_.insert(core);
        }
    }

    // The thread last switched in on the core; all ones for a core not seen.
    unique_thread_id_t current_thread(device_no_t core) const noexcept
    {
        const auto state = core_states_.find(core);
        return state == core_states_.end() ? unique_thread_id_t::system_wide : state->second.thread;
    }

    bool idle_mode() const noexcept { return idle_mode_; }

    // Registers a consumer and brings it up to date: each known core's thread
    // runs since that core's last switch, and an idle core has stopped.
    void replay_threads(consumer_t* consumer)
    {
        consumers_.push_back(consumer);
        // Core by core in ascending number, as the consumer may write as it
        // goes.
        for (const auto* entry : sorted_entries(core_states_)) {
            const auto& [core, state] = *entry;
            consumer->on_context_switch(state.timestamp, core, unique_thread_id_t::system_wide, state.thread);
            if (idle_cores_.contains(core)) {
                consumer->on_idle(state.timestamp, core, state.thread, false);
            }
        }
    }

private:
    struct core_state_t {
        unique_thread_id_t thread = unique_thread_id_t::idle;
        std::int64_t timestamp = 0;
    };

    // The thread now runs on this core: where it still seems to run on
    // another core, its stretch there ends and that core runs "no thread".
    void end_stretch_elsewhere(std::int64_t timestamp, device_no_t core, unique_thread_id_t thread)
    {
        if (const auto found = thread_cores_.find(thread); found != thread_cores_.end() && found->second != core) {
            const auto other = found->second;
            const auto other_state = core_states_.find(other);
            if (other_state != core_states_.end() && other_state->second.thread == thread) {
                other_state->second = {unique_thread_id_t::system_wide, timestamp};
                announce_switch(timestamp, other, thread, unique_thread_id_t::system_wide);
            }
        }
        if (const auto state = core_states_.find(core); state != core_states_.end()) {
            thread_cores_.erase(state->second.thread);
        }
    }

    void announce_switch(std::int64_t timestamp, device_no_t core, unique_thread_id_t previous, unique_thread_id_t next)
    {
        for (auto* consumer : consumers_) {
            consumer->on_context_switch(timestamp, core, previous, next);
        }
        if (!exited_threads_.empty() && exited_threads_.erase(previous) != 0) {
            thread_cores_.erase(previous);
            for (auto* consumer : consumers_) {
                consumer->on_thread_exit(timestamp, previous);
            }
        }
    }

    input_map_t<device_no_t, core_state_t> core_states_;
    input_map_t<unique_thread_id_t, device_no_t> thread_cores_;
    input_set_t<unique_thread_id_t> exited_threads_;
    // A monitor never removes a consumer, and registers each once.
    std::vector<consumer_t*> consumers_;
    input_set_t<device_no_t> idle_cores_;
    bool idle_mode_;
};

// Registers a new consumer with its monitor (the factory calls it).
template <class consumer_t, class rules_t>
void replay_threads_to_scheduler_monitor(counter_scheduler_monitor_t<consumer_t, rules_t>& monitor,
                                         consumer_t* consumer)
{
    monitor.replay_threads(consumer);
}

} // namespace vantor::analysis::db::write
