/*
 * Walks the capture's CAM streams and has trackers turn them into report streams. The (view,
 * process) pairs of each VM come first, then the render stages of each VM with a Perfetto trace.
 * Both passes share one context, whose counter numbers the report streams. Throughout, false means
 * that the work stopped early, and it ends the run at once without the finished step being
 * reported.
 */
#include "analysis/cam/cam_stream_processor.hpp"

#include <optional>
#include <set>

#include "analysis/cam/cam_definitions_tracker.hpp"
#include "analysis/cam/cam_jobs_tracker.hpp"
#include "analysis/db/codec/cam_capture_record.hpp"
#include "core/assertion_failure.hpp"
#include "db/db_format.hpp"

namespace vantor::analysis::cam {

namespace {

namespace capture = ::vantor::db::codec;
using ::vantor::db::db_node_kind_t;
using ::vantor::db::db_root_type_key_t;
using ::vantor::db::read::find_child;
using stream_kind_t = capture::cam_view_stream_kind_t;

// The stream of a pair directory when it exists and holds a record.
std::optional<cam_stream_reader_t> open_non_empty_stream(const capture_db_reader_t& capture, std::uint64_t pair_id,
                                                         const std::set<stream_kind_t>& kinds, stream_kind_t kind)
{
    // The lookup below is made only for a kind that the directory lists; a missing kind is an
    // ordinary case, not an error.
    if (!kinds.contains(kind)) {
        return std::nullopt;
    }
    cam_stream_reader_t reader(capture, find_child(capture.contents().streams, pair_id, ::vantor::db::db_key_of(kind)));
    // A stream without records is treated like a missing one, so the caller has a single case to
    // skip.
    if (!reader.has_current()) {
        return std::nullopt;
    }
    return reader;
}

// One (view, process) stream pair to one report stream. False when
// cancelled.
bool process_stream_pair(cam_analysis_context_t& context, vm_uid_t vm, cam_stream_reader_t& definitions,
                         cam_stream_reader_t& jobs)
{
    // The caller has already found both streams non-empty, so a skipped pair uses up no report
    // stream number.
    auto writer = open_next_report_stream(context);
    cam_definitions_tracker_t definitions_tracker(vm, *writer, context.warnings);
    const auto definitions_end =
        walk_cam_stream(definitions, context.cancellation, false,
                        [&](const ::vantor::db::l1_index_entry_t&, std::span<const std::uint8_t> bytes) {
                            definitions_tracker.process(capture::read_cam_capture_record(bytes));
                        });
    // After a cancel the definitions are incomplete, so they are not finished and no job is read
    // against them.
    if (definitions_end == cam_walk_end_t::cancelled) {
        return false;
    }
    definitions_tracker.finish();

    // The jobs tracker is built from what the definitions tracker collected, which is why the
    // whole definitions stream is read and finished before the first job.
    cam_jobs_tracker_t jobs_tracker(definitions_tracker.defined(), *writer, context.warnings);
    const auto jobs_end =
        walk_cam_stream(jobs, context.cancellation, true,
                        [&](const ::vantor::db::l1_index_entry_t& entry, std::span<const std::uint8_t> bytes) {
                            jobs_tracker.process(capture::read_cam_capture_record(bytes), {entry.key, entry.sequence});
                        });
    // Runs after a cancelled walk as well, unlike the finish of the definitions; the return value
    // still reports the cancel.
    jobs_tracker.finish();
    // The writer's destruction writes the stream's last index block.
    return jobs_end == cam_walk_end_t::finished;
}

// The capture nests these streams as VM, then pair, then stream kind, and each level's directory
// id is needed to find the next. Pairs are handled one after the other, each with a writer of its
// own.
bool run_stream_pairs(const capture_db_reader_t& capture, cam_analysis_context_t& context,
                      progress_monitor_t<simple_progress_step_t>& progress,
                      const capture_cam_directory_t& cam_directory)
{
    const auto& vms = cam_directory.child_keys();
    std::uint64_t vm_index = 0;
    for (const auto vm : vms) {
        const ::vantor::db::read::db_directory_base_t<capture_db_reader_t, cam_stream_counter_t> vm_directory(
            capture, find_child(capture.contents().directories, cam_directory.id(), ::vantor::db::db_key_of(vm)),
            db_node_kind_t::directory);
        // The index counts the VMs already done: of 4 VMs, the first shows 0 of 4 and the last 3
        // of 4.
        progress.set_step(simple_progress_step_t::working, vm_index++, vms.size());
        const auto& pairs = vm_directory.child_keys();
        std::uint64_t pair_index = 0;
        for (const auto pair : pairs) {
            const ::vantor::db::read::db_directory_base_t<capture_db_reader_t, stream_kind_t> pair_directory(
                capture, find_child(capture.contents().directories, vm_directory.id(), pair), db_node_kind_t::stream);
            // Set before the checks below, so that skipped pairs also move the progress on.
            progress.set_step_progress(pair_index++, pairs.size());
            const auto& kinds = pair_directory.child_keys();
            auto definitions = open_non_empty_stream(capture, pair_directory.id(), kinds, stream_kind_t::definitions);
            // Without definitions the pair is skipped even if it has jobs, and its jobs stream is
            // not opened.
            if (!definitions) {
                continue;
            }
            auto jobs = open_non_empty_stream(capture, pair_directory.id(), kinds, stream_kind_t::jobs);
            // Definitions without jobs leave nothing in the report either, as no writer has been
            // opened yet.
            if (!jobs) {
                continue;
            }
            if (!process_stream_pair(context, vm, *definitions, *jobs)) {
                return false;
            }
        }
    }
    return true;
}

bool run_render_stage_streams(const capture_db_reader_t& capture, cam_analysis_context_t& context,
                              progress_monitor_t<simple_progress_step_t>& progress,
                              const render_stage_stream_processor_t& process_render_stages)
{
    // A capture without a Perfetto trace is complete at this point: true says only that nothing
    // was stopped.
    if (!capture.has_child(db_root_type_key_t::perfetto_trace)) {
        return true;
    }
    const capture_cam_directory_t perfetto(capture, capture.child_directory_id(db_root_type_key_t::perfetto_trace),
                                           db_node_kind_t::stream);
    // The layer timeline is optional for the capture as a whole, and again for each VM in the loop
    // below.
    std::optional<capture_cam_directory_t> timelines;
    if (capture.has_child(db_root_type_key_t::gpu_layer_timeline)) {
        timelines.emplace(capture, capture.child_directory_id(db_root_type_key_t::gpu_layer_timeline),
                          db_node_kind_t::stream);
    }
    const auto& vms = perfetto.child_keys();
    std::uint64_t vm_index = 0;
    for (const auto vm : vms) {
        // No check for an empty stream is made here, unlike for the pairs; the processor gets the
        // reader even when it has no record.
        cam_stream_reader_t render_stages(
            capture, find_child(capture.contents().streams, perfetto.id(), ::vantor::db::db_key_of(vm)));
        progress.set_step(simple_progress_step_t::working, vm_index++, vms.size());
        // Stays null for a VM without a timeline, and the processor is still called, so it has to
        // accept null.
        std::unique_ptr<cam_stream_reader_t> timeline;
        if (timelines && timelines->child_keys().contains(vm)) {
            timeline = std::make_unique<cam_stream_reader_t>(
                capture, find_child(capture.contents().streams, timelines->id(), ::vantor::db::db_key_of(vm)));
        }
        if (!process_render_stages(context, vm, render_stages, timeline)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::unique_ptr<cam_report_stream_writer_t> open_next_report_stream(cam_analysis_context_t& context)
{
    // The increment gives each stream opened through this context its own key: 0, 1, 2 and so on,
    // continuing across VMs and from the first pass into the second.
    auto report_stream_writer = open_report_stream(context.report_directory, context.stream_count++);
    VANTOR_ASSERT(report_stream_writer != nullptr);
    return report_stream_writer;
}

bool run_cam_analysis(const capture_db_reader_t& capture, cam_report_directory_t& report_directory,
                      progress_monitor_t<simple_progress_step_t>& progress,
                      const cancellation_predicate_t& cancellation, const capture_cam_directory_t& cam_directory,
                      warning_tracker_t& warnings, const render_stage_stream_processor_t& process_render_stages)
{
    cam_analysis_context_t context{report_directory, cancellation, warnings};
    // The order matters: the render stages start only when all pairs are done, and a stop in the
    // pairs leaves them out.
    if (!run_stream_pairs(capture, context, progress, cam_directory) ||
        !run_render_stage_streams(capture, context, progress, process_render_stages)) {
        return false;
    }
    progress.set_step(simple_progress_step_t::finished, 0, 0);
    return true;
}

} // namespace vantor::analysis::cam
