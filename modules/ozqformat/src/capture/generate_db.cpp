/*
 * Produces the analysis database of a capture together with its processed images, or reuses a
 * database that is already complete. A reused database only has its images collected and processed
 * again. Otherwise the old directory is removed first, and the collector decides the route: with
 * one, generation, collection and processing run in sequence; without one, generation and
 * processing run side by side. JIT dumps are collected last, and only for a newly generated
 * database. The session parameters carry the image names between the steps, and two cancellation
 * flags keep the caller's request apart from a stop caused by a failing task.
 */
#include "ozqformat/capture/generate_db.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "analysis/capture_metadata.hpp"
#include "analysis/db/read/metadata/db_state_metadata_reader.hpp"
#include "analysis/db/read/reusable_database.hpp"
#include "analysis/images/image_collector.hpp"
#include "analysis/images/jitdump_collector.hpp"
#include "analysis/process_images.hpp"
#include "core/assertion_failure.hpp"
#include "core/binary_file_sink.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_future_task.hpp"
#include "core/executors/executor_interface.hpp"
#include "core/filesystem_utils.hpp"
#include "core/logging/logging.hpp"
#include "core/types/input_hash.hpp"
#include "ozqformat/capture/db_generation_main.hpp"
#include "ozqformat/capture/detail/generation_services.hpp"
#include "ozqformat/capture/recorded_jitdump_paths.hpp"

namespace vantor::ozqformat::capture {
namespace detail {
namespace {

namespace fs = std::filesystem;
using analysis::analysis_result_t;
using analysis::capture_directory_t;
using analysis::capture_metadata_t;
using analysis::db_generation_pair_t;
using analysis::db::state_metadata_t;

std::string quoted(const capture_directory_t& capture)
{
    return quoted_path_text(capture.root.string());
}

bool db_directory_exists(const capture_directory_t& capture)
{
    std::error_code error;
    // The status of the link itself is asked for, so a symbolic link whose target is gone still
    // counts as existing and gets removed. The error code overload keeps a failed lookup from
    // throwing.
    return fs::exists(fs::symlink_status(capture.db_directory(), error));
}

// The state of a complete database that the options let us keep.
std::optional<state_metadata_t> reusable_state(const capture_directory_t& capture,
                                               const analysis::analysis_options_t& options,
                                               const db::dbgen_feature_flags_t& feature_flags)
{
    // A forced regeneration is decided before the existing database is looked at.
    if (options.regenerate_database) {
        return std::nullopt;
    }
    return analysis::db::read::reusable_database_state(capture, feature_flags);
}

state_metadata_t load_state(const capture_directory_t& capture)
{
    VANTOR_LOG(debug) << "Loading state for " << quoted(capture);
    std::optional<state_metadata_t> state = analysis::db::read::read_state_metadata(capture.db_directory());
    // This runs after a successful generation, so a state that cannot be read is a broken
    // assumption and not an ordinary failure result.
    VANTOR_ASSERT_MSG(state.has_value(), "Capture metadata is unexpectedly invalid");
    VANTOR_LOG(debug) << "Success for " << quoted(capture);
    return std::move(*state);
}

processed_images_t taken(std::optional<processed_images_t>&& processed)
{
    // Processing that delivered no result counts as an empty list of images.
    return processed ? std::move(*processed) : processed_images_t();
}

// The database's image list, after the collector has fetched what it
// finds. Names it found are recorded in session.xml and processed; with
// take_images_directory, or without session.xml, every image file is.
capture_metadata_t collect_capture_images(const capture_directory_t& capture,
                                          const analysis::analysis_options_t& options,
                                          analysis_session_parameters_t& session,
                                          const cancellation_predicate_t& cancellation,
                                          const analysis::images::image_collector_t& collector)
{
    capture_metadata_t images = analysis::load_capture_metadata(capture);
    input_set_t<std::string> found;
    collector.collect_images(capture, images, cancellation, found);
    if (!found.empty()) {
        // This must come before the loop below, which empties the set.
        update_session_xml(capture.root / "session.xml", found);
        for (auto name = found.begin(); name != found.end();) {
            // The iterator has to advance before its node is extracted, since extraction
            // invalidates iterators to that node for further use in this set. Extracting also
            // allows the name to be moved out, which the const elements of a set would not permit.
            session.images.insert(std::move(found.extract(name++).value()));
        }
    }
    if (options.take_images_directory || !session.session_xml_present) {
        for (auto& [name, path] : analysis::images::list_image_files(capture.images_directory())) {
            // Only the name is kept; a name the session already has is not added twice.
            session.images.insert(name);
        }
    }
    return images;
}

db_generation_pair_t failed(const capture_directory_t& capture, analysis_result_t result,
                            const generation_services_t& services)
{
    // An incomplete database must not stay behind for a later run. Whether the removal worked is
    // not passed on: the caller gets the result that led here.
    remove_db_directory(capture, services);
    return {nullptr, result};
}

// The database stays; its images are (collected and) processed on the
// calling thread.
db_generation_pair_t
collect_and_process_images(const capture_directory_t& capture, const analysis::analysis_options_t& options,
                           analysis_session_parameters_t session, const cancellation_predicate_t& cancellation,
                           executor_interface_t& executor, const analysis::images::image_collector_t* collector,
                           state_metadata_t&& state, const generation_services_t& services)
{
    // The session is this function's own copy, so image names added during collection do not reach
    // the caller, and its jitdumps can be moved out at the end.
    capture_metadata_t images;
    if (collector != nullptr) {
        VANTOR_LOG(debug) << "Collecting images for " << quoted(capture);
        images = collect_capture_images(capture, options, session, cancellation, *collector);
    } else {
        // Without a collector nothing is fetched, and processing covers just the names the session
        // already holds.
        images = analysis::load_capture_metadata(capture);
    }
    VANTOR_LOG(debug) << "Processing images for " << quoted(capture);
    std::optional<processed_images_t> processed;
    executor.run_inline(
        make_simple_executor_task([&](percent_progress_monitor_factory_t& factory, executor_interface_t& runner) {
            // No other task runs beside this one, so the flag is local and nothing outside watches
            // it.
            cancellation_predicate_t internal_stop;
            processed = services.process_images(factory, runner, cancellation, internal_stop, capture, session.images,
                                                options.read_debug_information);
        }));
    processed_images_t done = taken(std::move(processed));
    // The database itself is unchanged on this path, so the result counts as updated only if an
    // image was regenerated. One regenerated image out of three gives true; an empty list gives
    // false.
    const bool updated = std::any_of(done.begin(), done.end(),
                                     [](const elfdwarf::processed_image_t& image) { return image.regenerated; });
    VANTOR_LOG(debug) << "Success for " << quoted(capture);
    return {analysis::make_db_generation_result(capture, std::move(state), std::move(images), std::move(done),
                                                std::move(session.jitdumps), updated),
            analysis_result_t::success};
}

// The sequential path, on the calling thread: the database, then the images
// it names are collected, then the images are processed.
db_generation_pair_t
generate_then_process_images(percent_progress_monitor_factory_t& factory, executor_interface_t& executor,
                             const cancellation_predicate_t& cancellation, cancellation_predicate_t& internal_stop,
                             const capture_directory_t& capture, const analysis::analysis_options_t& options,
                             analysis_session_parameters_t& session,
                             const analysis::images::image_collector_t& collector,
                             const db::dbgen_feature_flags_t& feature_flags, const generation_services_t& services)
{
    VANTOR_LOG(debug) << "Generating DB for " << quoted(capture);
    // Generation has to come first, because the collector works from the image list of the
    // finished database.
    const analysis_result_t result =
        run_db_generation(factory, cancellation, internal_stop, capture, feature_flags, services.pass_two);
    // A failed generation ends here, before any image is fetched or processed.
    if (result != analysis_result_t::success) {
        return failed(capture, result, services);
    }
    VANTOR_LOG(debug) << "Collecting images for " << quoted(capture);
    // The session is the caller's, so names found here remain in it after the return. They must be
    // there before the processing below, which takes its names from it.
    capture_metadata_t images = collect_capture_images(capture, options, session, cancellation, collector);
    VANTOR_LOG(debug) << "Processing images for " << quoted(capture);
    processed_images_t processed = taken(services.process_images(
        factory, executor, cancellation, internal_stop, capture, session.images, options.read_debug_information));
    state_metadata_t state = load_state(capture);
    // The jitdumps are copied because the session belongs to the caller. The final true marks the
    // result as updated, since the database is new.
    return {analysis::make_db_generation_result(capture, std::move(state), std::move(images), std::move(processed),
                                                std::set<fs::path>(session.jitdumps), true),
            analysis_result_t::success};
}

// The parallel path: the database and the session's images at once, on two
// pool threads.
db_generation_pair_t generate_in_parallel(const cancellation_predicate_t& cancellation,
                                          cancellation_predicate_t& internal_stop, const capture_directory_t& capture,
                                          const analysis::analysis_options_t& options,
                                          const analysis_session_parameters_t& session, executor_interface_t& executor,
                                          const db::dbgen_feature_flags_t& feature_flags,
                                          const generation_services_t& services)
{
    VANTOR_LOG(debug) << "Generating DB and processing images for " << quoted(capture);
    // A task that throws sets internal_stop, which stops the other.
    auto generation = executor_interface_t::make_task_and_future(
        executor, &internal_stop, [&](percent_progress_monitor_factory_t& factory, executor_interface_t&) {
            return run_db_generation(factory, cancellation, internal_stop, capture, feature_flags, services.pass_two);
        });
    // Both tasks capture the parameters of this function by reference, so no path may leave it
    // while either of them is still running.
    auto processing = executor_interface_t::make_task_and_future(
        executor, &internal_stop, [&](percent_progress_monitor_factory_t& factory, executor_interface_t& runner) {
            return services.process_images(factory, runner, cancellation, internal_stop, capture, session.images,
                                           options.read_debug_information);
        });

    analysis_result_t result = analysis_result_t::success;
    try {
        // The generation is awaited first, because its result decides what the processing result
        // is worth.
        result = generation.wait_and_take();
    } catch (...) {
        // The processing task is told to stop and then awaited before the exception leaves, as it
        // still uses references into this call. Its own outcome is dropped in favour of the
        // generation's exception.
        internal_stop.cancel();
        processing.wait();
        throw;
    }
    if (result != analysis_result_t::success) {
        // Image processing stops at its next check. When it failed instead,
        // its failure stopped the generation and is the answer: a denied
        // write under images/ must not read as a capture without data.
        std::exception_ptr processing_failure;
        try {
            processing.wait_and_take();
        } catch (...) {
            processing_failure = std::current_exception();
        }
        // The directory is removed only now, when both tasks have ended.
        db_generation_pair_t outcome = failed(capture, result, services);
        // After a cancellation by the caller, a processing failure is dropped and the generation's
        // result is returned. Without one, the failure replaces that result: a generation stopped
        // because an image could not be written reports the write error.
        if (processing_failure && !cancellation.is_cancelled()) {
            std::rethrow_exception(processing_failure);
        }
        return outcome;
    }
    // Generation has succeeded at this point. If processing failed, its exception passes to the
    // caller from here and the finished database stays on disk.
    processed_images_t processed = taken(processing.wait_and_take());
    state_metadata_t state = load_state(capture);
    // The image list is loaded here, after generation, because it comes from the new database. The
    // session is const on this path, so its jitdumps are copied.
    return {analysis::make_db_generation_result(capture, std::move(state), analysis::load_capture_metadata(capture),
                                                std::move(processed), std::set<fs::path>(session.jitdumps), true),
            analysis_result_t::success};
}

// The JIT dump files of the database's processes that the collector finds.
std::set<fs::path> collect_jitdumps(const analysis::db_generation_result_t& result,
                                    const analysis::images::jitdump_collector_t& collector,
                                    const capture_directory_t& capture, const cancellation_predicate_t& cancellation)
{
    // The set folds process entries that share a pid into one.
    std::set<std::int32_t> process_ids;
    for (const auto& [upid, process] : result.db_metadata_model.applications().processes()) {
        process_ids.insert(static_cast<std::int32_t>(process.pid));
    }
    // The collector gets two leads: the paths recorded in the capture and the process ids from the
    // database.
    return collector.collect(collect_recorded_jitdump_paths(capture), process_ids, capture, cancellation);
}

} // namespace

generation_services_t generation_services_t::library()
{
    // Only process_images is set here; the other services keep the defaults of the type.
    generation_services_t services;
    services.process_images = [](percent_progress_monitor_factory_t& progress, executor_interface_t& executor,
                                 const cancellation_predicate_t& cancellation, cancellation_predicate_t& internal_stop,
                                 const capture_directory_t& capture, const analysis::images::image_name_set_t& names,
                                 bool read_debug_information) {
        return analysis::process_images(progress, executor, cancellation, internal_stop, capture, names,
                                        read_debug_information, /*bare_metal_capture=*/false);
    };
    return services;
}

bool remove_db_directory(const capture_directory_t& capture, const generation_services_t& services)
{
    // Nothing to remove counts as success, so callers need not check for the directory first.
    if (!db_directory_exists(capture)) {
        return true;
    }
    const fs::path db = capture.db_directory();
    filesystem::safe_remove_all(boost::filesystem::path(db.string()), services.remove_once, services.pause);
    // Success is judged by looking for the directory again, not by what the removal reports.
    if (db_directory_exists(capture)) {
        // Generating over its leftovers could make them look current.
        VANTOR_LOG(error) << "The database directory " << quoted_path_text(db.string()) << " could not be removed";
        return false;
    }
    return true;
}

db_generation_pair_t generate_db(const capture_directory_t& capture, const analysis::analysis_options_t& options,
                                 analysis_session_parameters_t& session, const cancellation_predicate_t& cancellation,
                                 executor_interface_t& executor,
                                 const analysis::images::image_collector_t* image_collector,
                                 const analysis::images::jitdump_collector_t* jitdump_collector,
                                 const db::dbgen_feature_flags_t& feature_flags, const generation_services_t& services)
{
    // A reusable state ends the call in this branch, so the existing directory is neither removed
    // nor written by a generation.
    if (std::optional<state_metadata_t> state = reusable_state(capture, options, feature_flags)) {
        VANTOR_LOG(info) << "Database already generated - Skipping";
        return collect_and_process_images(capture, options, session, cancellation, executor, image_collector,
                                          std::move(*state), services);
    }
    // Generation does not start while an old directory remains; the caller gets a result for this
    // case instead of an exception.
    if (!remove_db_directory(capture, services)) {
        return {nullptr, analysis_result_t::failed_to_create_db_directory};
    }

    // Through this flag, and never through the caller's, a failing task
    // stops the one beside it.
    cancellation_predicate_t internal_stop;
    db_generation_pair_t outcome{nullptr, analysis_result_t::success};
    // With a collector, the images to fetch are known only once the database names them, which
    // forces the sequential path. Without one, the session's names are already final and both jobs
    // can start at once.
    if (image_collector != nullptr) {
        executor.run_inline(
            make_simple_executor_task([&](percent_progress_monitor_factory_t& factory, executor_interface_t& runner) {
                outcome = generate_then_process_images(factory, runner, cancellation, internal_stop, capture, options,
                                                       session, *image_collector, feature_flags, services);
            }));
    } else {
        outcome = generate_in_parallel(cancellation, internal_stop, capture, options, session, executor, feature_flags,
                                       services);
    }

    // A failed generation carries a null result, so the pointer is checked before it is
    // dereferenced below. Reused databases have returned earlier and keep just the session's
    // jitdumps.
    if (jitdump_collector != nullptr && outcome.second == analysis_result_t::success && outcome.first != nullptr) {
        VANTOR_LOG(debug) << "Collecting jitdumps for " << quoted(capture);
        std::set<fs::path> collected;
        executor.run_inline(make_simple_executor_task([&](percent_progress_monitor_factory_t&, executor_interface_t&) {
            collected = collect_jitdumps(*outcome.first, *jitdump_collector, capture, cancellation);
        }));
        // Merging moves over the paths that are not yet present. If the result holds a and b and
        // the collector found b and c, the result ends with a, b and c, and the second b is
        // discarded with the local set.
        outcome.first->jitdump_files.merge(collected);
    }
    return outcome;
}

} // namespace detail

// The entry point for callers that do not supply their own services; it forwards everything else
// unchanged.
analysis::db_generation_pair_t generate_db(const analysis::capture_directory_t& capture,
                                           const analysis::analysis_options_t& options,
                                           analysis_session_parameters_t& session,
                                           const cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                           const analysis::images::image_collector_t* image_collector,
                                           const analysis::images::jitdump_collector_t* jitdump_collector,
                                           const db::dbgen_feature_flags_t& feature_flags)
{
    // Built on the first call and shared by later ones; the language makes this initialization
    // safe when several threads arrive together.
    static const detail::generation_services_t library = detail::generation_services_t::library();
    return detail::generate_db(capture, options, session, cancellation, executor, image_collector, jitdump_collector,
                               feature_flags, library);
}

} // namespace vantor::ozqformat::capture
