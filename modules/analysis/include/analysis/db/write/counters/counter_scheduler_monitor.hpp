#pragma once

// A scheduler monitor keeps, from a capture's context switches, thread exits
// and idle events, which thread runs on each core, and passes every change
// on to the counter consumers registered with it. Two monitors exist; they
// differ only in their rules (see the two headers that name them).
//
// A change of a core costs work only for the consumers that use it: those
// brought up to date with the core (at their first value there) and still
// keeping stretches, and of those only the ones that take idle changes hear
// of idle changes. A consumer that comes to a busy core late replays the
// core's log, which holds the changes since the earliest registration not
// yet up to date with the core; the replay is one call per change, and every
// stretch it adds is taken from the run's budget, so once the budget is
// spent a late consumer is told the core's state and stops. Thread exits
// are logged, not told: each consumer's core states hear of them from the
// log when next used (thread_exit_log.hpp).

#include "analysis/db/write/counters/counter_split_budget.hpp"
#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "analysis/db/write/counters/thread_exit_log.hpp"
#include "core/types/input_hash.hpp"
#include "core/types/sorted_entries.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantor::analysis::db::write {

// consumer_t: the consumers' type, called for
//   on_context_switch (timestamp, core, previous thread, next thread),
//   on_idle (timestamp, core, thread, running) and
//   skip_logged_exits (core), and asked
//   takes_idle_changes () and uses_changes ().
// rules_t: follows_migration, whether a thread switched in on one core ends
// its stretch on the core where it still seemed to run; and
// check_exiting_thread, which refuses the thread ids that cannot exit.
template <class consumer_t, class rules_t>
class counter_scheduler_monitor_t final : public scheduler_trace_event_stream_consumer_t,
                                          public scheduler_monitor_link_t::source_t {
public:
    // idle_mode: a switch to the idle or the system-wide thread is the core
    // going idle; the core keeps its previous thread. budget: the run's
    // budget of the consumers' stretches (none: it never runs out).
    explicit counter_scheduler_monitor_t(bool idle_mode = false,
                                         const counter_split_budget_t* budget = nullptr) noexcept
        : budget_(budget), idle_mode_(idle_mode)
    {}

    counter_scheduler_monitor_t(const counter_scheduler_monitor_t&) = delete;
    counter_scheduler_monitor_t& operator=(const counter_scheduler_monitor_t&) = delete;

    void on_context_switch(std::int64_t timestamp, device_no_t core, unique_thread_id_t thread, std::uint32_t) override
    {
        if (idle_mode_ && !is_real_thread(thread)) {
            const auto found = cores_.find(core);
            if (found != cores_.end() && found->second.known && is_real_thread(found->second.thread)) {
                core_t& entry = found->second;
                tell_idle(timestamp, core, entry, entry.thread, false);
                set_idle(entry, true);
            }
            return;
        }
        if constexpr (rules_t::follows_migration) {
            if (is_real_thread(thread)) {
                end_stretch_elsewhere(timestamp, core, thread);
            }
        }
        core_t& entry = cores_[core];
        if (!entry.known && (largest_known_.empty() || largest_known_.back().core < core)) {
            largest_known_.push_back({++sequence_, core});
        }
        const auto old = entry.thread;
        set_state(entry, thread, timestamp);
        thread_cores_[thread] = core;
        if (old != thread) {
            announce_switch(timestamp, core, entry, old, thread);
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
        tell_exit(timestamp, thread);
    }

    void on_idle(std::int64_t timestamp, device_no_t core, bool leaves_idle) override
    {
        core_t& entry = cores_[core];
        const auto thread = entry.known ? entry.thread : unique_thread_id_t::system_wide;
        tell_idle(timestamp, core, entry, thread, leaves_idle);
        set_idle(entry, !leaves_idle);
    }

    // The thread last switched in on the core; all ones for a core not seen.
    unique_thread_id_t current_thread(device_no_t core) const noexcept
    {
        const auto found = cores_.find(core);
        return found == cores_.end() || !found->second.known ? unique_thread_id_t::system_wide : found->second.thread;
    }

    bool idle_mode() const noexcept { return idle_mode_; }

    // Registers a consumer. It is up to date with every core as if each known
    // core's thread had been switched in on it at that core's last switch,
    // and an idle core had then stopped; it is told so core by core, when it
    // first needs a core (scheduler_monitor_link_t).
    void replay_threads(consumer_t* consumer)
    {
        const std::size_t registration = registrations_.size();
        registrations_.push_back({consumer, ++sequence_});
        consumer->link(*this, registration);
    }

    void bring_up_to_date(std::size_t registration, device_no_t core) override
    {
        bring_up_to_date(registration, core, cores_[core]);
    }

    device_no_t largest_core_told(std::size_t registration, bool idle_changes_count) const override
    {
        const std::uint64_t at = registrations_.at(registration).sequence;
        const auto first_after = [at](const std::vector<sequenced_core_t>& list) {
            return std::upper_bound(list.begin(), list.end(), at,
                                    [](std::uint64_t s, const sequenced_core_t& e) { return s < e.sequence; });
        };
        device_no_t largest = 0;
        // The cores known at the registration, then those changed after it.
        if (const auto known = first_after(largest_known_); known != largest_known_.begin()) {
            largest = std::prev(known)->core;
        }
        const auto& changes = idle_changes_count ? largest_changed_ : largest_switched_;
        if (const auto changed = first_after(changes); changed != changes.end()) {
            largest = std::max(largest, changed->core);
        }
        return largest;
    }

    thread_exit_log_t& thread_exit_log() noexcept override { return exit_log_; }

private:
    // A change told to consumers: a switch (first the previous thread,
    // second the next) or an idle change (first the thread).
    struct logged_change_t {
        std::uint64_t sequence;
        std::int64_t timestamp;
        unique_thread_id_t first;
        unique_thread_id_t second;
        bool idle;
        bool running;
    };
    // The core's state before a change of it: its thread and timestamp, if
    // it had any, and whether it was idle.
    struct logged_state_t {
        std::uint64_t sequence;
        unique_thread_id_t thread;
        std::int64_t timestamp;
        bool known;
        bool idle;
    };
    struct sequenced_core_t {
        std::uint64_t sequence;
        device_no_t core;
    };
    struct registration_t {
        consumer_t* consumer;
        std::uint64_t sequence;
    };
    struct core_t {
        // The thread last switched in and when; known once one was.
        unique_thread_id_t thread = unique_thread_id_t::idle;
        std::int64_t timestamp = 0;
        bool known = false;
        bool idle = false;
        // Kept only while some registration is not up to date with the core.
        std::vector<logged_change_t> changes;
        std::vector<logged_state_t> states;
        // Registrations brought up to date with the core; of their
        // consumers, those that use its switches and its idle changes take
        // them as they come.
        input_set_t<std::size_t> told;
        std::vector<consumer_t*> consumers;
        std::vector<consumer_t*> idle_consumers;
        // The consumers that stopped using changes were left out.
        bool pruned = false;
    };

    // While a consumer is brought up to date, its core state hears of the
    // exits before each change it is told; after, of all of them again.
    struct showing_exits_t {
        explicit showing_exits_t(thread_exit_log_t& log) noexcept : log(log) {}
        showing_exits_t(const showing_exits_t&) = delete;
        showing_exits_t& operator=(const showing_exits_t&) = delete;
        ~showing_exits_t() { log.show_all(); }
        thread_exit_log_t& log;
    };

    void bring_up_to_date(std::size_t registration, device_no_t core, core_t& entry)
    {
        const registration_t& registered = registrations_.at(registration);
        if (!entry.told.insert(registration).second) {
            return;
        }
        consumer_t* const consumer = registered.consumer;
        // The core as it was at the registration: as it was before its
        // first change since, or as it is when none came.
        const auto first_after = [at = registered.sequence](const auto& list) {
            return std::upper_bound(list.begin(), list.end(), at,
                                    [](std::uint64_t s, const auto& e) { return s < e.sequence; });
        };
        logged_state_t state{0, entry.thread, entry.timestamp, entry.known, entry.idle};
        if (const auto first_change = first_after(entry.states); first_change != entry.states.end()) {
            state = *first_change;
        }
        // Each change reaches the consumer with the exits logged before it,
        // which the core's state hears of before it takes the change; those
        // before the state's first change never reach it.
        const showing_exits_t showing(exit_log_);
        exit_log_.show_until(exit_log_.count_before(registered.sequence));
        bool has_state = false;
        if (state.known) {
            consumer->on_context_switch(state.timestamp, core, unique_thread_id_t::system_wide, state.thread);
            if (state.idle) {
                consumer->on_idle(state.timestamp, core, state.thread, false);
            }
            has_state = true;
        }
        for (auto change = first_after(entry.changes); change != entry.changes.end(); ++change) {
            // With the budget spent the consumer needs no more than where the
            // core's time starts.
            if (has_state && !consumer->uses_changes()) {
                break;
            }
            exit_log_.show_until(exit_log_.count_before(change->sequence));
            if (!change->idle) {
                consumer->on_context_switch(change->timestamp, core, change->first, change->second);
                has_state = true;
            } else if (consumer->takes_idle_changes()) {
                consumer->on_idle(change->timestamp, core, change->first, change->running);
                has_state = true;
            }
        }
        // Nor the exits after the last change it took.
        if (has_state && !consumer->uses_changes()) {
            consumer->skip_logged_exits(core);
        }
        if (consumer->uses_changes()) {
            entry.consumers.push_back(consumer);
            if (consumer->takes_idle_changes()) {
                entry.idle_consumers.push_back(consumer);
            }
        }
    }

    // The thread now runs on this core: where it still seems to run on
    // another core, its stretch there ends and that core runs "no thread".
    void end_stretch_elsewhere(std::int64_t timestamp, device_no_t core, unique_thread_id_t thread)
    {
        if (const auto found = thread_cores_.find(thread); found != thread_cores_.end() && found->second != core) {
            const auto other = found->second;
            const auto other_entry = cores_.find(other);
            if (other_entry != cores_.end() && other_entry->second.known && other_entry->second.thread == thread) {
                set_state(other_entry->second, unique_thread_id_t::system_wide, timestamp);
                announce_switch(timestamp, other, other_entry->second, thread, unique_thread_id_t::system_wide);
            }
        }
        if (const auto found = cores_.find(core); found != cores_.end() && found->second.known) {
            thread_cores_.erase(found->second.thread);
        }
    }

    void announce_switch(std::int64_t timestamp, device_no_t core, core_t& entry, unique_thread_id_t previous,
                         unique_thread_id_t next)
    {
        if (behind(entry)) {
            note_largest(core, false);
            entry.changes.push_back({++sequence_, timestamp, previous, next, false, false});
        }
        prune(entry);
        for (auto* consumer : entry.consumers) {
            consumer->on_context_switch(timestamp, core, previous, next);
        }
        settle(entry);
        if (!exited_threads_.empty() && exited_threads_.erase(previous) != 0) {
            thread_cores_.erase(previous);
            tell_exit(timestamp, previous);
        }
    }

    void tell_idle(std::int64_t timestamp, device_no_t core, core_t& entry, unique_thread_id_t thread, bool running)
    {
        if (behind(entry)) {
            note_largest(core, true);
            entry.changes.push_back({++sequence_, timestamp, thread, thread, true, running});
        }
        prune(entry);
        for (auto* consumer : entry.idle_consumers) {
            consumer->on_idle(timestamp, core, thread, running);
        }
        settle(entry);
    }

    // Once the budget is spent, the consumers that no longer use changes are
    // told of none.
    void prune(core_t& entry)
    {
        if (entry.pruned || budget_ == nullptr || !budget_->exhausted()) {
            return;
        }
        const auto unused = [](const consumer_t* consumer) { return !consumer->uses_changes(); };
        std::erase_if(entry.consumers, unused);
        std::erase_if(entry.idle_consumers, unused);
        entry.pruned = true;
    }

    // The consumers' core states hear of the exit from the log before they
    // are next used, those that hold its thread alone doing any work for it;
    // cores a consumer has not needed yet hear of it when it is brought up
    // to date.
    void tell_exit(std::int64_t timestamp, unique_thread_id_t thread)
    {
        exit_log_.append(++sequence_, timestamp, thread);
    }

    void set_state(core_t& entry, unique_thread_id_t thread, std::int64_t timestamp)
    {
        if (behind(entry)) {
            entry.states.push_back({++sequence_, entry.thread, entry.timestamp, entry.known, entry.idle});
        }
        entry.thread = thread;
        entry.timestamp = timestamp;
        entry.known = true;
        settle(entry);
    }

    void set_idle(core_t& entry, bool idle)
    {
        if (entry.idle == idle) {
            return;
        }
        if (behind(entry)) {
            entry.states.push_back({++sequence_, entry.thread, entry.timestamp, entry.known, entry.idle});
        }
        entry.idle = idle;
        settle(entry);
    }

    // Some registration has not been brought up to date with the core, and
    // needs its changes kept.
    bool behind(const core_t& entry) const noexcept { return entry.told.size() < registrations_.size(); }

    // A core's log holds what consumers not yet up to date with the core
    // will need, and nothing once every consumer is. It is never cut short by
    // telling every consumer every change: a consumer without values on the
    // core would keep a stretch per change for nothing. The log takes a few
    // dozen bytes per change of the capture, where every consumer taking the
    // changes took as much or more each.
    void settle(core_t& entry)
    {
        if (!behind(entry) && !(entry.changes.empty() && entry.states.empty())) {
            entry.changes.clear();
            entry.states.clear();
        }
    }

    // The largest core changed after any point is the first entry after it:
    // entries are kept in falling core order. Consumers up to date with a
    // core count its changes themselves.
    void note_largest(device_no_t core, bool idle)
    {
        const auto keep_largest = [&](std::vector<sequenced_core_t>& largest) {
            while (!largest.empty() && largest.back().core <= core) {
                largest.pop_back();
            }
            largest.push_back({sequence_ + 1, core});
        };
        keep_largest(largest_changed_);
        if (!idle) {
            keep_largest(largest_switched_);
        }
    }

    input_map_t<device_no_t, core_t> cores_;
    input_map_t<unique_thread_id_t, device_no_t> thread_cores_;
    input_set_t<unique_thread_id_t> exited_threads_;
    // A monitor never removes a consumer, and registers each once.
    std::vector<registration_t> registrations_;
    thread_exit_log_t exit_log_;
    // Rising cores, each the largest known from its sequence on.
    std::vector<sequenced_core_t> largest_known_;
    // Falling cores, each the largest changed from its sequence on: by any
    // change, and by switches alone.
    std::vector<sequenced_core_t> largest_changed_;
    std::vector<sequenced_core_t> largest_switched_;
    std::uint64_t sequence_ = 0;
    const counter_split_budget_t* budget_;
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
