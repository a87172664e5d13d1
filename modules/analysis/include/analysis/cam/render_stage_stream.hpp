#pragma once

// One VM's Perfetto trace stream becomes the content of one CAM report
// stream: the "Dulra Timeline" view with a track per hardware queue, and a
// job per render stage on its queue's track, joined with its tessly record
// when it names one.

#include <span>

#include "analysis/cam/hw_records.hpp"
#include "analysis/cam/perfetto_events_tracker.hpp"
#include "analysis/cam/perfetto_metadata_tracker.hpp"
#include "analysis/cam/render_stage_job_output.hpp"
#include "analysis/cam/stored_record_cursor.hpp"
#include "analysis/cam/tessly_timeline_tracker.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/types/ids.hpp"
#include "core/warning_tracker.hpp"

namespace vantor::analysis::cam {

// writer receives the view and tracks, output the jobs and their labels and
// definitions (both write the same report stream). tessly is none when the
// VM has no tessly stream. False when the cancellation flag stopped the
// walk; the record being handled is completed first. The trackers are gone
// when it returns, so the caller's writer can then be completed.
template <class writer_t>
bool process_render_stage_stream(writer_t& writer, render_stage_job_output_t& output, vm_uid_t vm_uid,
                                 std::span<const hw_metadata_record_t> definitions, stored_record_cursor_t& events,
                                 stored_record_cursor_t* tessly, warning_tracker_t& warnings,
                                 const cancellation_predicate_t& cancellation)
{
    perfetto_metadata_tracker_t<writer_t> metadata(vm_uid, writer, warnings);
    for (const hw_metadata_record_t& definition : definitions) {
        metadata.add_definition(definition);
    }
    metadata.resolve_queues();

    render_stage_jobs_t jobs(output);
    tessly_timeline_tracker_t tessly_tracker(jobs, output, tessly);
    perfetto_events_tracker_t events_tracker(jobs, tessly_tracker);
    while (events.has_current()) {
        const stored_record_t record = events.take_current();
        const hw_event_record_t event = decode_hw_event(record.bytes);
        if (const auto target = metadata.target_of(event)) {
            events_tracker.add_event({record.entry.key, record.entry.sequence}, event, target->track_uid,
                                     *target->context);
        }
        const bool cancelled = cancellation.is_cancelled();
        events.advance();
        if (cancelled) {
            return false;
        }
    }
    return true;
}

} // namespace vantor::analysis::cam
