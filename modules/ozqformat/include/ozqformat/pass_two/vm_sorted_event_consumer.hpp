/*
 * Overload resolution on the event's type picks the route at compile time: an event with an
 * overload of its own takes that one, and the template catches the rest. Five of the seven thread
 * events end in the tracker. A context switch and an exit go on to the writer under the utid the
 * tracker returned, so the tracker must be called first. No event is kept here; both targets see
 * events in the order of the calls.
 */
#pragma once

// Where the queue of one VM releases its events, one at a time in time
// order: thread events go to the task-state tracker, everything else to the
// database writer event consumer, which looks the tasks up itself.

#include <cstdint>

#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/pass_two/linux_maps.hpp"
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::pass_two {

// Holds plain pointers and owns neither target. vm_pass_two_state_t declares the tracker and the
// writer before this member, so they are built earlier and destroyed later.
class vm_sorted_event_consumer_t {
public:
    vm_sorted_event_consumer_t(linux_task_state_tracker_t& tracker, db::db_writer_event_consumer_t& writer) noexcept
        : tracker_(&tracker), writer_(&writer)
    {}
    vm_sorted_event_consumer_t(const vm_sorted_event_consumer_t&) = delete;
    vm_sorted_event_consumer_t& operator=(const vm_sorted_event_consumer_t&) = delete;

    template <class event_t>
    void operator()(std::int64_t timestamp, event_t& event)
    {
        // The order of the kinds matters: frame_event_t itself and every kind numbered above it go
        // to the GPU timeline, lower ones to consume. A new event type without its own overload is
        // routed by its number alone.
        constexpr std::size_t kind = events::event_kind_v<event_t>;
        if constexpr (kind >= events::event_kind_v<events::frame_event_t>) {
            writer_->consume_gpu_timeline(timestamp, event);
        } else {
            writer_->consume(timestamp, event);
        }
    }

    void operator()(std::int64_t timestamp, events::thread_context_switch_event_t& event)
    {
        // A switch may be the first sign of a task, so a missing thread is created rather than the
        // event dropped.
        const unique_thread_id_t thread = tracker_->find_or_create_thread(timestamp, event.task).utid;
        writer_->on_thread_context_switch(timestamp, thread, event.cpu, event.state);
    }

    void operator()(std::int64_t timestamp, events::thread_exit_event_t& event)
    {
        const tracked_thread_t& thread = tracker_->on_thread_exit(timestamp, event.task);
        // The tracker records each exit, but the writer hears only of threads marked as
        // referenced.
        if (thread.referenced) {
            writer_->on_thread_end(timestamp, thread.utid);
        }
    }

    void operator()(std::int64_t timestamp, events::thread_fork_event_t& event)
    {
        tracker_->on_thread_fork(timestamp, event.parent, event.child, true);
    }

    void operator()(std::int64_t timestamp, events::thread_linux_maps_event_t& event)
    {
        tracker_->on_thread_linux_maps(timestamp, event, maps_parser_);
    }

    void operator()(std::int64_t timestamp, events::thread_mmap_event_t& event)
    {
        tracker_->on_thread_mmap(timestamp, event);
    }

    void operator()(std::int64_t timestamp, events::thread_properties_event_t& event)
    {
        tracker_->on_thread_properties(timestamp, event, maps_parser_);
    }

    void operator()(std::int64_t timestamp, events::thread_rename_event_t& event)
    {
        tracker_->on_thread_rename(timestamp, event);
    }

private:
    linux_task_state_tracker_t* tracker_;
    db::db_writer_event_consumer_t* writer_;
    // The executable lines of /proc maps texts, compiled once.
    linux_maps_parser_t maps_parser_;
};

} // namespace vantor::ozqformat::pass_two
