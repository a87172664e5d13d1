#pragma once

// The monitor of the cpu attributable consumers. It follows no migration: a
// thread keeps the core it was last switched in on until it exits.

#include "analysis/db/write/counters/counter_scheduler_monitor.hpp"
#include "analysis/db/write/counters/event_stream_consumer.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::analysis::db::write {

struct cpu_attributable_monitor_rules_t {
    static constexpr bool follows_migration = false;

    static void check_exiting_thread(unique_thread_id_t utid)
    {
        VANTOR_ASSERT(utid != unique_thread_id_t::idle);
        VANTOR_ASSERT(utid != unique_thread_id_t::system_wide);
    }
};

using cpu_attributable_counter_scheduler_monitor_t =
    counter_scheduler_monitor_t<cpu_attributable_counter_event_stream_consumer_t, cpu_attributable_monitor_rules_t>;

} // namespace vantor::analysis::db::write
