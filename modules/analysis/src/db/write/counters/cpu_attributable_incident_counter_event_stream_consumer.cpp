#include "analysis/db/write/counters/cpu_attributable_incident_counter_event_stream_consumer.hpp"

#include <optional>
#include <utility>

namespace vantor::analysis::db::write {

// Out of line: a core with no new exit pays only the comparison of
// hear_exits.
void cpu_attributable_incident_counter_event_stream_consumer_stream_t::hear_new_exits(thread_exit_log_t& log)
{
    const std::size_t end = log.visible();
    if (exit_log == nullptr) {
        exit_log = &log;
        exits_heard = end;
        return;
    }
    const std::size_t first = std::exchange(exits_heard, end);
    log.visit_exits_of(next_thread, first, end, [&](std::size_t) { next_exited = true; });
    std::optional<std::size_t> first_at_switch;
    std::optional<std::size_t> last_at_switch;
    bool forget_previous = false;
    if (previous_thread != next_thread) {
        log.visit_exits_of(previous_thread, first, end, [&](std::size_t place) {
            if (log[place].timestamp != switch_timestamp) {
                forget_previous = true;
            } else {
                first_at_switch = first_at_switch.value_or(place);
                last_at_switch = place;
            }
        });
    }
    // A mark of one of the two threads goes by the rules above: its exit
    // keeps it only until time passes the switch that takes it off.
    while (exits_owed.has_before(end)) {
        const auto thread = log[exits_owed.take()].thread;
        if (thread != next_thread && thread != previous_thread) {
            zero_marks.forget(thread);
        }
    }
    const auto passes_switch = [&](std::size_t from) { return log.any_later(from, end, switch_timestamp); };
    if ((cleanup_pending && passes_switch(first)) || (first_at_switch && passes_switch(*first_at_switch + 1))) {
        forget_previous = true;
    }
    cleanup_pending =
        last_at_switch ? !passes_switch(*last_at_switch + 1) : cleanup_pending && !passes_switch(first);
    if (forget_previous) {
        zero_marks.forget(previous_thread);
    }
}

} // namespace vantor::analysis::db::write
