/*
 * Drops the run records of exited threads once the exit log shows that time has moved past their
 * exits. hear_new_exits takes the exits logged since the last call and has drop_before erase what
 * lies before the latest rise in time; skip_exits moves the positions to the log's end and keeps
 * in threads_to_drop the exits heard but not yet acted on.
 */
#include "analysis/db/write/counters/cpu_thread_delta_counter_event_stream_consumer.hpp"

#include <vector>

namespace vantor::analysis::db::write {

// Out of line: a core with no new exit pays only the comparison of
// hear_exits.
void cpu_thread_delta_counter_event_stream_consumer_stream_t::hear_new_exits(thread_exit_log_t& log)
{
    const std::size_t end = log.visible();
    if (exit_log == nullptr) {
        exit_log = &log;
        exits_heard = drop_from = end;
        return;
    }
    const std::size_t first = exits_heard;
    // With places 0 and 1 heard at time 5 and new places 2 and 3 at times 5 and 7, the last rise
    // is 3, so exits before 3 are dropped. A rise at first itself is not reported, hence the
    // comparison with last_timestamp.
    if (const auto rise = log.last_rise(first, end)) {
        drop_before(*rise);
    } else if (last_timestamp < log[first].timestamp) {
        drop_before(first);
    }
    exits_heard = end;
    last_timestamp = log[end - 1].timestamp;
}

void cpu_thread_delta_counter_event_stream_consumer_stream_t::skip_exits()
{
    if (exit_log == nullptr) {
        return;
    }
    const thread_exit_log_t& log = *exit_log;
    for (std::size_t place = drop_from; place < exits_heard; ++place) {
        threads_to_drop.insert(log[place].thread);
    }
    std::vector<unique_thread_id_t> unheard;
    while (!exits_owed.empty()) {
        if (const std::size_t place = exits_owed.take(); place >= exits_heard) {
            unheard.push_back(log[place].thread);
        }
    }
    exits_heard = drop_from = log.size();
    for (const auto thread : unheard) {
        // A thread whose record is already gone needs no further watch.
        if (run_records.contains(thread)) {
            exit_log->watch(thread, drop_from, exits_owed);
        }
    }
}

void cpu_thread_delta_counter_event_stream_consumer_stream_t::drop_before(std::size_t place)
{
    for (const auto thread : threads_to_drop) {
        run_records.erase(thread);
    }
    threads_to_drop.clear();
    while (exits_owed.has_before(place)) {
        run_records.erase((*exit_log)[exits_owed.take()].thread);
    }
    drop_from = place;
}

} // namespace vantor::analysis::db::write
