/*
 * Delivers the CAM report of a capture, either loaded from an existing report or generated anew.
 * Generation opens a database in staged files, runs the stream analysis into it, closes it, writes
 * the warnings, installs the files and reads the report back from the installed place. Both ways
 * use load_cam_metadata, which decodes the metadata records of each stream into a view. Cancelling
 * during the analysis yields null and installs nothing, while cancelling during loading yields a
 * report that lacks some views.
 */
#include "analysis/report/cam_generator.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "analysis/cam/process_cam_stream.hpp"
#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/report/sampling_report_generation_helper.hpp"
#include "core/assertion_failure.hpp"
#include "core/capture_layout.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"
#include "core/warning_tracker.hpp"

namespace vantor::analysis::report {

cam_report_t::cam_report_t() noexcept = default;

cam_report_t::cam_report_t(std::unique_ptr<cam_report_contents_t> report_contents,
                           std::set<warning_t> report_warnings) noexcept
    : contents(std::move(report_contents)), warnings(std::move(report_warnings))
{}

cam_report_t::~cam_report_t() = default;

namespace {

using ::vantor::db::report_root_type_key_t;

struct cam_label_t {
    static std::string_view label(simple_progress_step_t) noexcept { return cam_report_progress_label; }
};

using cam_progress_t =
    progress_monitor_to_percent_progress_t<simple_progress_step_t, simple_progress_step_t::not_started,
                                           simple_progress_step_t::finished, cam_label_t>;

// The analysis into the open report database; false when it was cancelled.
bool run_analysis(const report_generation_inputs_t& inputs, profile::report_root_t& root, cam_progress_t& progress,
                  warning_tracker_t& warnings, const cam::render_stage_stream_processor_t& process_render_stages)
{
    const auto& capture = inputs.capture;
    const cam::capture_cam_directory_t cam_directory(capture,
                                                     capture.child_directory_id(::vantor::db::db_root_type_key_t::cam),
                                                     ::vantor::db::db_node_kind_t::directory);
    auto report_directory = root.root_directory<cam::cam_stream_counter_t>(report_root_type_key_t::cam);
    return cam::run_cam_analysis(capture, report_directory, progress, inputs.cancellation, cam_directory, warnings,
                                 process_render_stages);
}

} // namespace

std::unique_ptr<cam_report_t> cam_report_generation_helper_t::generate(const report_file_operations_t& operations,
                                                                       const report_generation_inputs_t& inputs)
{
    return generate(operations, inputs, cam::process_cam_stream);
}

std::unique_ptr<cam_report_t>
cam_report_generation_helper_t::generate(const report_file_operations_t& operations,
                                         const report_generation_inputs_t& inputs,
                                         const cam::render_stage_stream_processor_t& process_render_stages)
{
    auto monitor = inputs.factory.create(cam_report_progress_label);
    const auto files = detail::report_files(inputs.result, report_sub_item_t::cam);
    // Unless regeneration is forced, an existing report is tried first; a null from the loader
    // falls through to generation.
    if (!detail::regeneration_forced(inputs.options, inputs.result)) {
        auto report =
            detail::load_existing_report<cam_report_t>(files, [&](std::unique_ptr<cam_report_db_reader_t>& root) {
                return load_cam_metadata(inputs.result, root, inputs.cancellation);
            });
        if (report != nullptr) {
            monitor.complete();
            return report;
        }
    }

    // Tied to the result's flag alone, so a rebuild started for another reason skips this step and
    // goes straight to staging.
    if (inputs.result.regenerate_reports) {
        detail::retire_report(files, operations);
    }
    detail::staged_report_t staged(files, operations);
    // Held in an optional so that it can be destroyed before the files are installed, not at the
    // end of the function.
    std::optional<profile::report_root_t> root(std::in_place, operations.open_sink(staged.files().index_db),
                                               operations.open_sink(staged.files().data_db));
    cam_progress_t progress(monitor);
    // Empty means that no analysis ran, which differs from an analysis without warnings: the
    // latter still calls write_warnings. A capture without a cam directory gets its database
    // closed and installed, but no marker.
    std::optional<warning_tracker_t> warnings;
    if (inputs.capture.has_child(::vantor::db::db_root_type_key_t::cam)) {
        warnings.emplace();
        if (!run_analysis(inputs, *root, progress, *warnings, process_render_stages)) {
            // Never installed: whatever report was in place stays.
            monitor.complete();
            progress.complete();
            root->close();
            return nullptr;
        }
    }
    progress.complete();
    root->close();
    // Releases the database objects before install() puts the files in place.
    root.reset();
    if (warnings) {
        // The marker of a complete report, written only once the database
        // closed without error.
        detail::write_warnings(staged.files(), *warnings);
    }
    staged.install();

    std::unique_ptr<cam_report_t> report;
    auto reopened = detail::open_generated_report_database(files);
    if (reopened == nullptr) {
        // Nothing to load, but the analysis may have warned.
        report = std::make_unique<cam_report_t>(nullptr, db::read::read_warnings_metadata(files.directory));
    } else {
        // A cancel seen only at this point shortens the returned report, not the installed
        // database, so a later load can still find the views left out.
        report = load_cam_metadata(inputs.result, reopened, inputs.cancellation);
    }
    monitor.complete();
    return report;
}

std::unique_ptr<cam_report_t>
cam_report_generation_helper_t::load_cam_metadata(const db_generation_result_t& result,
                                                  std::unique_ptr<cam_report_db_reader_t>& report_root,
                                                  const cancellation_predicate_t& cancellation)
{
    VANTOR_ASSERT(report_root != nullptr);
    // Takes the reader from the caller, whose pointer is null from here on, even when the function
    // returns early with an empty report.
    auto root = std::move(report_root);
    if (!root->has_child(report_root_type_key_t::cam)) {
        return std::make_unique<cam_report_t>();
    }
    const auto files = detail::report_files(result, report_sub_item_t::cam);
    // Starts from the stored warnings, so the report carries those together with any raised while
    // decoding, such as a track without its parent.
    warning_tracker_t warnings(db::read::read_warnings_metadata(files.directory));
    ::vantor::db::read::db_directory_base_t<cam_report_db_reader_t, cam::cam_stream_counter_t> cam_directory(
        *root, root->child_directory_id(report_root_type_key_t::cam), ::vantor::db::db_node_kind_t::stream);

    std::map<cam::cam_stream_counter_t, cam_view_metadata_t> views;
    bool cancelled = false;
    for (const auto key : cam_directory.child_keys()) {
        const auto stream_id =
            ::vantor::db::read::find_child(root->contents().streams, cam_directory.id(), ::vantor::db::db_key_of(key));
        // Fresh for each stream. The view record has to come before the others, since their
        // decoders assert that the view is set. A stream without records leaves this empty and
        // gets no entry in views.
        std::optional<cam_view_metadata_t> view;
        for (const auto& record : root->find_keyed_records(stream_id)) {
            if (cancellation.is_cancelled()) {
                cancelled = true;
                break;
            }
            // The record's key is the metadata token that selects the decoder.
            read_cam_metadata({view, warnings}, static_cast<std::int64_t>(record.key),
                              root->read(record.offset, record.size));
        }
        // The half-read view of this stream is dropped too, because the break comes before the
        // emplace.
        if (cancelled) {
            // Once seen, every later stream is left out as well.
            break;
        }
        if (view) {
            views.emplace(key, std::move(*view));
        }
    }
    // Moving the pointer leaves the reader itself in place, so the directory built on *root stays
    // usable inside the contents that now own both.
    auto contents = std::unique_ptr<cam_report_contents_t>(
        new cam_report_contents_t{result.db_metadata_model, std::move(root), cam_directory, std::move(views)});
    return std::make_unique<cam_report_t>(std::move(contents), warnings.take_all());
}

} // namespace vantor::analysis::report
