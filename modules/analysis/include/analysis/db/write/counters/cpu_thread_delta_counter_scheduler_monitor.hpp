#pragma once

// The monitor of the cpu thread delta consumers. A thread switched in on one
// core while it still seems to run on another has migrated: its stretch
// there ends at the switch.

#include "analysis/db/write/counters/counter_scheduler_monitor.hpp"
#include "analysis/db/write/counters/cpu_thread_delta_counter_event_stream_consumer.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::analysis::db::write {

struct cpu_thread_delta_monitor_rules_t {
    static constexpr bool follows_migration = true;

    static void check_exiting_thread(unique_thread_id_t utid)
    {
        VANTOR_ASSERT(utid != unique_thread_id_t::system_wide);
    }
};

template <class stream_t>
using cpu_thread_delta_counter_scheduler_monitor_t =
    counter_scheduler_monitor_t<cpu_thread_delta_counter_event_stream_consumer_t<stream_t>,
                                cpu_thread_delta_monitor_rules_t>;

} // namespace vantor::analysis::db::write
