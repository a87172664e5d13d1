#pragma once

// The record writers of the database writer event consumer, one narrow
// interface per family of stream sets. The consumer routes every event: it
// looks tasks up, tests the feature switches and keeps the last timestamp;
// a family only turns what reaches it into records of its stream sets. A
// family's operations are called only while its switch is on, except where
// an operation says otherwise; the finishing operations run once, at the
// end of the replay, whatever the switches.

#include <cstdint>
#include <optional>

#include "core/types/ids.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::pass_two {
struct tracked_thread_t;
} // namespace vantor::ozqformat::pass_two

namespace vantor::ozqformat::db {

using pass_two::tracked_thread_t;

// Counter, activity and idle records (event kinds 0, 1, 17, 18). The
// consumer itself tells the counter stream set's scheduler listeners of
// context switches, thread exits and idle changes.
class counter_stream_family_t {
public:
    virtual ~counter_stream_family_t() = default;

    // Before any event, whatever the switches: a static counter of the
    // capture gets its stream and consumer now.
    virtual void preregister_static_counter(counter_key_t key) = 0;

    // The core count of the series' activity stream, created on first use;
    // none when the series has no activity stream (its events are dropped).
    virtual std::optional<std::uint64_t> find_activity_stream(events::counter_key_kind_t key_kind,
                                                              std::int32_t key) = 0;
    // On a stream find_activity_stream found; device is already 0 where the
    // stream covers one core or the event names none.
    virtual void write_activity_switch(std::int64_t timestamp, const events::activity_switch_event_t& event,
                                       device_no_t device, std::optional<unique_thread_id_t> thread) = 0;
    virtual void write_activity_stop(std::int64_t timestamp, const events::activity_stop_event_t& event,
                                     std::optional<unique_thread_id_t> thread) = 0;
    virtual void write_counter(std::int64_t timestamp, const events::counter_event_t& event,
                               std::optional<unique_thread_id_t> thread) = 0;
    // After the idle listeners heard of it.
    virtual void write_idle(std::int64_t timestamp, const events::idle_event_t& event) = 0;
    // Each series' consumer writes what it still holds; once, at the end.
    virtual void finish(std::int64_t last_timestamp) = 0;
};

// Annotation records (event kinds 2 to 10) with the async and flame
// trackers.
class annotation_stream_family_t {
public:
    virtual ~annotation_stream_family_t() = default;

    virtual void write_bookmark(std::int64_t timestamp, events::annotation_bookmark_event_t& event,
                                std::optional<unique_thread_id_t> thread) = 0;
    virtual void write_text(std::int64_t timestamp, events::annotation_text_event_t& event,
                            unique_thread_id_t thread) = 0;
    virtual void write_channel_name(std::int64_t timestamp, events::annotation_text_name_channel_event_t& event,
                                    unique_thread_id_t thread) = 0;
    virtual void write_group_name(std::int64_t timestamp, events::annotation_text_name_group_event_t& event,
                                  unique_thread_id_t thread) = 0;
    virtual void async_begin(std::int64_t timestamp, events::annotation_text_async_begin_event_t& event,
                             unique_thread_id_t thread) = 0;
    virtual void async_end(std::int64_t timestamp, events::annotation_text_async_end_event_t& event,
                           unique_thread_id_t thread) = 0;
    virtual void flame_push(std::int64_t timestamp, events::annotation_text_flame_push_event_t& event,
                            unique_thread_id_t thread) = 0;
    virtual void flame_pop(std::int64_t timestamp, events::annotation_text_flame_pop_event_t& event,
                           unique_thread_id_t thread) = 0;
    virtual void write_visual(std::int64_t timestamp, events::annotation_visual_event_t& event,
                              unique_thread_id_t thread) = 0;
    // Closes the open async annotations, then the open flame levels.
    virtual void finish(std::int64_t last_timestamp) = 0;
};

// CAM records (event kinds 11 to 16) and the GPU timelines (30 to 39). The
// thread of a CAM event is its task's life, none without a task.
class cam_stream_family_t {
public:
    virtual ~cam_stream_family_t() = default;

    virtual void write_cam(std::int64_t timestamp, events::cam_job_dependencies_event_t& event,
                           std::optional<unique_thread_id_t> thread) = 0;
    virtual void write_cam(std::int64_t timestamp, events::cam_job_event_t& event,
                           std::optional<unique_thread_id_t> thread) = 0;
    virtual void write_cam(std::int64_t timestamp, events::cam_job_start_event_t& event,
                           std::optional<unique_thread_id_t> thread) = 0;
    virtual void write_cam(std::int64_t timestamp, events::cam_job_stop_event_t& event,
                           std::optional<unique_thread_id_t> thread) = 0;
    virtual void write_cam(std::int64_t timestamp, events::cam_track_definition_event_t& event,
                           std::optional<unique_thread_id_t> thread) = 0;
    virtual void write_cam(std::int64_t timestamp, events::cam_view_definition_event_t& event,
                           std::optional<unique_thread_id_t> thread) = 0;

    virtual void write_gpu_timeline(std::int64_t timestamp, events::frame_event_t& event) = 0;
    virtual void write_gpu_timeline(std::int64_t timestamp, events::submit_event_t& event) = 0;
    virtual void write_gpu_timeline(std::int64_t timestamp, events::render_pass_event_t& event) = 0;
    virtual void write_gpu_timeline(std::int64_t timestamp, events::dispatch_event_t& event) = 0;
    virtual void write_gpu_timeline(std::int64_t timestamp, events::trace_rays_event_t& event) = 0;
    virtual void write_gpu_timeline(std::int64_t timestamp, events::image_transfer_event_t& event) = 0;
    virtual void write_gpu_timeline(std::int64_t timestamp, events::buffer_transfer_event_t& event) = 0;
    virtual void write_gpu_timeline(std::int64_t timestamp, events::acceleration_structure_build_event_t& event) = 0;
    virtual void write_gpu_timeline(std::int64_t timestamp, events::acceleration_structure_transfer_event_t& event) = 0;
    virtual void write_gpu_timeline(std::int64_t timestamp, events::timeline_hw_event_t& event) = 0;
};

// SPE records (event kind 19).
class spe_stream_family_t {
public:
    virtual ~spe_stream_family_t() = default;

    // Called for every record, after its task was looked up and marked
    // referenced: resolves the pc against the thread's mappings (marking the
    // path referenced) and writes the record when write is set.
    virtual void on_spe_record(std::int64_t timestamp, events::spe_record_event_t& event, tracked_thread_t& thread,
                               bool write) = 0;
    // The thread's life ended: its stream is completed and dropped.
    virtual void on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread) = 0;
};

// Backtrace and scheduler records (event kinds 20 and 21, and the ends of
// thread lives).
class backtrace_stream_family_t {
public:
    virtual ~backtrace_stream_family_t() = default;

    // Called for every sample, after its task was looked up and marked
    // referenced: resolves the call chain and registers (marking paths
    // referenced) and writes or holds the sample when write is set.
    virtual void on_thread_backtrace(std::int64_t timestamp, events::thread_backtrace_event_t& event,
                                     tracked_thread_t& thread, bool write) = 0;
    // Backtraces on: the thread runs again; in off-CPU mode its held sample
    // is written.
    virtual void on_thread_switched_in(std::int64_t timestamp, unique_thread_id_t thread) = 0;
    // Backtraces on: the thread's life ended.
    virtual void on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread) = 0;
    // Counters on: the scheduler records.
    virtual void write_context_switch(std::int64_t timestamp, std::uint32_t cpu, unique_thread_id_t thread,
                                      std::uint32_t state) = 0;
    virtual void write_thread_exit(std::int64_t timestamp, unique_thread_id_t thread) = 0;
    // Samples still held are written.
    virtual void end_of_capture(std::int64_t last_timestamp) = 0;
};

} // namespace vantor::ozqformat::db
