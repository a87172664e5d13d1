#pragma once

// The interfaces through which a capture generator hands scheduling events
// and counter values to the counter streams of one VM.

#include "analysis/db/write/counters/thread_exit_log.hpp"

#include "core/types/ids.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantor::analysis::db::write {

class event_stream_consumer_base_t {
public:
    virtual ~event_stream_consumer_base_t() = default;

protected:
    event_stream_consumer_base_t() = default;
    event_stream_consumer_base_t(const event_stream_consumer_base_t&) = default;
    event_stream_consumer_base_t& operator=(const event_stream_consumer_base_t&) = default;
};

class context_switch_event_stream_consumer_t : public event_stream_consumer_base_t {
public:
    // The thread now runs on the core. The state word is the scheduler
    // record's own; counter streams do not use it.
    virtual void on_context_switch(std::int64_t timestamp, device_no_t core, unique_thread_id_t thread,
                                   std::uint32_t state) = 0;
};

class thread_exit_event_stream_consumer_t : public event_stream_consumer_base_t {
public:
    virtual void on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread) = 0;
};

class idle_event_stream_consumer_t : public event_stream_consumer_base_t {
public:
    // leaves_idle: the core leaves idle (true) or enters it (false).
    virtual void on_idle(std::int64_t timestamp, device_no_t core, bool leaves_idle) = 0;
};

class scheduler_trace_event_stream_consumer_t : public context_switch_event_stream_consumer_t,
                                                public thread_exit_event_stream_consumer_t,
                                                public idle_event_stream_consumer_t {};

// What an owner calls for each counter: values as they arrive, thread exits,
// and finish once after the last event.
class counter_event_stream_consumer_t : public thread_exit_event_stream_consumer_t {
public:
    virtual void finish(std::int64_t timestamp) = 0;
    virtual void on_counter_value(std::int64_t timestamp, std::optional<device_no_t> device,
                                  std::optional<unique_thread_id_t> thread, std::int64_t value) = 0;
    // The largest device number the counter's records may name, for the
    // database's counters document.
    virtual device_no_t max_device_no() const = 0;
};

// A counter consumer's tie to the scheduler monitor that feeds it. The
// monitor passes a core's changes on only to consumers that have had a value
// on that core, and brings a consumer up to date with a core, replaying what
// it missed since it was registered, the first time it needs it: a consumer
// per series and a core per series would otherwise take every core's changes
// for every series (4,000 cores and series: 51 s and 3.2 GB from 256 KB).
class scheduler_monitor_link_t {
public:
    class source_t {
    public:
        // Replays, into the consumer registered as `registration`, the
        // core's changes it has not had, and passes it the later ones.
        virtual void bring_up_to_date(std::size_t registration, device_no_t core) = 0;
        // The largest core the consumer would have been told of, had it
        // taken every core's changes; idle changes count or not.
        virtual device_no_t largest_core_told(std::size_t registration, bool idle_changes_count) const = 0;
        // The thread exits so far, for the consumer's core states to hear.
        virtual thread_exit_log_t& thread_exit_log() noexcept = 0;

    protected:
        ~source_t() = default;
    };

    void link(source_t& source, std::size_t registration) noexcept
    {
        source_ = &source;
        registration_ = registration;
    }

protected:
    ~scheduler_monitor_link_t() = default;

    void bring_up_to_date(device_no_t core) const
    {
        if (source_ != nullptr) {
            source_->bring_up_to_date(registration_, core);
        }
    }
    device_no_t largest_core_told(bool idle_changes_count) const
    {
        return source_ != nullptr ? source_->largest_core_told(registration_, idle_changes_count) : 0;
    }
    // A core state hears of the exits logged since it last did (its
    // hear_exits) before it is next used, from the log it keeps from its
    // first use on: a core not used again costs an exit nothing, and as
    // exits write nothing and touch no other core, hearing them late changes
    // no record. Without a monitor a core state is told of exits alone.
    template <class state_t>
    void hear_exits(state_t& state) const
    {
        if (state.exit_log != nullptr) {
            state.hear_exits(*state.exit_log);
        } else if (source_ != nullptr) {
            state.hear_exits(source_->thread_exit_log());
        }
    }

    // The consumer's state of a core for a value: a core it has no state for
    // is first brought up to date with what the monitor kept of it. `states`
    // maps cores to states made from their core; `largest_core` follows
    // every core the consumer has a state for.
    template <class states_t>
    typename states_t::mapped_type& value_core_state(states_t& states, device_no_t& largest_core, device_no_t core) const
    {
        auto found = states.find(core);
        if (found == states.end()) {
            bring_up_to_date(core);
            found = states.try_emplace(core, core).first;
        }
        largest_core = std::max(largest_core, core);
        return found->second;
    }

private:
    source_t* source_ = nullptr;
    std::size_t registration_ = 0;
};

// A per-core counter whose values are attributed to threads by the
// scheduling events that the attributable monitor passes on.
class cpu_attributable_counter_event_stream_consumer_t : public counter_event_stream_consumer_t,
                                                         public scheduler_monitor_link_t {
public:
    virtual void on_context_switch(std::int64_t timestamp, device_no_t core, unique_thread_id_t previous,
                                   unique_thread_id_t next) = 0;
    // The core runs the thread again (true) or goes idle (false); the thread
    // is the core's thread as the monitor knows it, all ones when none.
    virtual void on_idle(std::int64_t timestamp, device_no_t core, unique_thread_id_t thread, bool running) = 0;
    // The monitor stopped bringing the consumer up to date with the core,
    // which it no longer uses the changes of: the core's state hears of none
    // of the exits logged so far that it has not heard of. Neither consumer
    // needs to act: exits change nothing of a delta consumer's core, and an
    // incident consumer uses every change.
    virtual void skip_logged_exits(device_no_t) {}
    // Whether idle changes reach the consumer's core states at all.
    virtual bool takes_idle_changes() const noexcept { return true; }
    // Whether the consumer still uses the changes of its cores: a consumer
    // that writes its values whole, its budget of stretches spent, does not,
    // and the monitor stops telling it of them.
    virtual bool uses_changes() const noexcept { return true; }
};

// A thread id that names a thread: neither idle nor system-wide.
constexpr bool is_real_thread(unique_thread_id_t thread) noexcept
{
    return thread != unique_thread_id_t::idle && thread != unique_thread_id_t::system_wide;
}

} // namespace vantor::analysis::db::write
