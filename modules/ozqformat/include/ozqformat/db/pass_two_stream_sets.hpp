#pragma once

// The stream sets of one VM in the capture database, as the database writer
// event consumer builds them before the replay: every fixed directory and
// stream exists from the start, whatever the feature switches say, so that a
// database written with a switch off still holds the empty streams of that
// set. Streams of series, threads and CAM pairs are opened later, at their
// first record.

#include <cstdint>
#include <memory>

#include "analysis/db/write/cam/db_cam_event_streams.hpp"
#include "analysis/db/write/counters/counter_event_streams.hpp"
#include "analysis/db/write/gpu/gpu_timeline_event_streams.hpp"
#include "analysis/db/write/scheduler_event_streams.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "db/db_format.hpp"
#include "db/write/db_structure_base.hpp"
#include "ozqformat/db/annotation_trackers.hpp"
#include "ozqformat/db/backtrace_event_streams.hpp"
#include "ozqformat/db/spe_event_streams.hpp"
#include "ozqformat/db/vm_stream_sets.hpp"

namespace vantor::ozqformat::pass_two {
class linux_task_state_tracker_t;
} // namespace vantor::ozqformat::pass_two

namespace vantor::ozqformat::db {

using ::vantor::db::db_root_type_key_t;

// CAM: a pair of streams (definitions, jobs) per (view, process), numbered
// in order of first use, in directories under the VM's directory.
using cam_stream_set_t =
    analysis::db::write::db_cam_event_streams_t<pass_two::linux_task_state_tracker_t, capture_root_t>;
using tessly_timeline_stream_set_t = analysis::db::write::tessly_timeline_event_streams_t<capture_root_t>;
using perfetto_trace_stream_set_t = analysis::db::write::perfetto_trace_event_streams_t<capture_root_t>;

using counter_stream_set_t = analysis::db::write::db_counter_event_streams_t<capture_root_t>;
using scheduler_stream_set_t = analysis::db::write::db_scheduler_event_streams_t<capture_root_t>;

// Built in this order, which is the order of their entries in index.db.
struct pass_two_stream_sets_t {
    // application_mode: the VM's capture is not system-wide; only then are
    // the sampled-thread attribute keys counted per thread. counter_budget:
    // the run's budget of the counter consumers' stretches.
    pass_two_stream_sets_t(capture_root_t& root, vm_uid_t vm, const pass_two::linux_task_state_tracker_t& tracker,
                           bool off_cpu_profiling, bool application_mode,
                           input_set_t<counter_key_t> sampled_thread_keys,
                           analysis::db::write::counter_split_budget_t counter_budget)
        : annotations(root, vm), gpu_layer_timeline(root, vm), perfetto_trace(root, vm),
          backtraces(root, vm, off_cpu_profiling), cam(root, vm, tracker),
          counters(root, vm, application_mode, std::move(counter_budget),
                   application_mode ? std::move(sampled_thread_keys) : input_set_t<counter_key_t>()),
          idle(root, db_root_type_key_t::cpu_idle, vm), scheduler(root, vm), spe(root, vm)
    {}

    annotation_stream_set_t annotations;
    tessly_timeline_stream_set_t gpu_layer_timeline;
    perfetto_trace_stream_set_t perfetto_trace;
    db_backtrace_event_streams_t backtraces;
    cam_stream_set_t cam;
    counter_stream_set_t counters;
    vm_stream_set_t idle;
    scheduler_stream_set_t scheduler;
    db_spe_event_streams_t spe;
};

} // namespace vantor::ozqformat::db
