#pragma once

// The CAM analysis: the capture's CAM records (root key 6) and render-stage
// streams (root key 15, with the GPU-layer timelines of root key 14) become
// the streams of the CAM report database.
//
// Phase 1 takes each (view, process) stream pair of each VM in key order,
// when both its definitions and its jobs stream hold records, and writes one
// report stream: the checked definitions, then the jobs. Phase 2 hands each
// VM's render-stage stream to the render-stage processor, which writes its
// own report streams. Report stream keys run 0, 1, 2, ... across both phases
// in the order the streams are opened.

#include <cstdint>
#include <functional>
#include <memory>

#include "analysis/cam/cam_report_stream_writer.hpp"
#include "analysis/cam/readers.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"
#include "core/types/ids.hpp"
#include "core/warning_tracker.hpp"
#include "db/read/db_structure_base.hpp"

namespace vantor::analysis::cam {

// What both phases share.
struct cam_analysis_context_t {
    cam_report_directory_t& report_directory;
    const cancellation_predicate_t& cancellation;
    warning_tracker_t& warnings;
    // The key of the next report stream.
    cam_stream_counter_t stream_count = 0;
};

// Opens the report stream of the next key.
std::unique_ptr<cam_report_stream_writer_t> open_next_report_stream(cam_analysis_context_t& context);

// The capture's CAM directory (root key 6) with its VM keys.
using capture_cam_directory_t = ::vantor::db::read::db_directory_base_t<capture_db_reader_t, vm_uid_t>;

// One VM's render-stage stream (root key 15) to report streams, with the
// VM's GPU-layer timeline stream (root key 14) when the capture has one.
// False when the cancellation flag stopped it.
using render_stage_stream_processor_t =
    std::function<bool(cam_analysis_context_t&, vm_uid_t, cam_stream_reader_t&, std::unique_ptr<cam_stream_reader_t>&)>;

// True when both phases finished, false when the cancellation flag stopped
// them; the report streams opened so far keep what was written. Progress:
// step 1 per VM of each phase, the stream pairs of a VM as progress within
// it, step 2 at the end.
bool run_cam_analysis(const capture_db_reader_t& capture, cam_report_directory_t& report_directory,
                      progress_monitor_t<simple_progress_step_t>& progress,
                      const cancellation_predicate_t& cancellation, const capture_cam_directory_t& cam_directory,
                      warning_tracker_t& warnings, const render_stage_stream_processor_t& process_render_stages);

} // namespace vantor::analysis::cam
