/*
 * Turns a capture directory into an analysis database with its processed images, or keeps the
 * database already there. generate_db picks one of three paths: reuse when a valid state is found,
 * walk and image processing side by side when there is no collector, and one after the other when
 * there is, as the database names the images to collect. Both building paths go through
 * run_db_generation, which ties the record walk to progress and cancellation. The caller's cancel
 * and a local internal_stop travel together, the second carrying a failure from one half to the
 * other. An old database must be gone before a new one is begun.
 */
#include "hoskel/analysis/generate_db.hpp"

#include <filesystem>
#include <system_error>

#include <boost/filesystem/path.hpp>

#include "analysis/db/read/metadata/db_state_metadata_reader.hpp"
#include "analysis/db/read/reusable_database.hpp"
#include "analysis/process_images.hpp"
#include "core/assertion_failure.hpp"
#include "core/binary_file_sink.hpp"
#include "core/executors/executor_future_task.hpp"
#include "core/filesystem_utils.hpp"
#include "core/logging/logging.hpp"
#include "core/types/input_hash.hpp"
#include "db/db_feature_flags.hpp"
#include "hoskel/capture/hoskel_progress.hpp"

namespace vantor::hoskel::analysis {
namespace {

namespace fs = std::filesystem;
using ::vantor::analysis::analysis_result_t;
using ::vantor::analysis::capture_directory_t;
using ::vantor::analysis::capture_metadata_t;
using ::vantor::analysis::db_generation_pair_t;
using processed_images_t = std::vector<elfdwarf::processed_image_t>;

std::string quoted(const capture_directory_t& capture)
{
    return quoted_path_text(capture.root.string());
}

// The return value says whether to reuse, and state then holds the metadata already read, so that
// reuse need not read it again. True implies that state has a value, which generate_db relies on
// when it dereferences it.
bool reusable_database(const capture_directory_t& capture, const ::vantor::analysis::analysis_options_t& options,
                       std::optional<::vantor::analysis::db::state_metadata_t>& state)
{
    // A request to regenerate wins before the disk is looked at, and leaves state as the caller
    // passed it.
    if (options.regenerate_database) {
        return false;
    }
    // The policy has to match the one the database is written with: db_generation_main opens its
    // root with all_features_policy() too, so the two calls belong together.
    state = ::vantor::analysis::db::read::reusable_database_state(capture, ::vantor::db::all_features_policy());
    return state.has_value();
}

// Leftovers of an earlier database are never generated over.
bool remove_database(const capture_directory_t& capture)
{
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link in place of the directory still
    // counts as present and goes on to removal. Passing error keeps the test from throwing.
    if (!fs::exists(fs::symlink_status(capture.db_directory(), error))) {
        return true;
    }
    ::vantor::filesystem::remove_with_retry(boost::filesystem::path(capture.db_directory().string()));
    // Success is judged by what is left on disk, not by the removal call.
    if (fs::exists(fs::symlink_status(capture.db_directory(), error))) {
        VANTOR_LOG(error) << "The database directory " << quoted_path_text(capture.db_directory().string())
                          << " could not be removed";
        return false;
    }
    return true;
}

// The collector is handed the metadata, so loading comes first. The same object is returned, which
// spares the callers a second load. Call this only when images has a collector.
capture_metadata_t load_metadata_and_collect_images(const capture_directory_t& capture,
                                                    const cancellation_predicate_t& cancel, image_services_t& images)
{
    capture_metadata_t metadata = ::vantor::analysis::load_capture_metadata(capture);
    images.collect_images(capture, metadata, cancel);
    return metadata;
}

::vantor::analysis::db::state_metadata_t load_state(const capture_directory_t& capture)
{
    VANTOR_LOG(debug) << "Loading state for " << quoted(capture);
    std::optional<::vantor::analysis::db::state_metadata_t> state =
        ::vantor::analysis::db::read::read_state_metadata(capture.db_directory());
    // The callers come here after run_db_generation returned success, and the state metadata is
    // the last document a successful walk writes. A missing state is therefore a broken invariant,
    // not a result to report.
    VANTOR_ASSERT_MSG(state.has_value(), "Capture metadata is unexpectedly invalid");
    return std::move(*state);
}

// Common exit for a generation that returned anything but success. The partial database is removed
// so that it is not left for the next run to find, and the result goes on unchanged beside a null
// database. The outcome of the removal does not alter that result; the next generate_db that
// rebuilds tries the removal again.
db_generation_pair_t failed(const capture_directory_t& capture, analysis_result_t result)
{
    remove_database(capture);
    return {nullptr, result};
}

// Path A: the database stays; the images are (collected and) processed.
db_generation_pair_t reuse(const capture_directory_t& capture, const ::vantor::analysis::analysis_options_t& options,
                           const cancellation_predicate_t& cancel, executor_interface_t& executor,
                           image_services_t& images, ::vantor::analysis::db::state_metadata_t&& state)
{
    capture_metadata_t metadata;
    if (images.has_collector()) {
        VANTOR_LOG(debug) << "Collecting images for " << quoted(capture);
        metadata = load_metadata_and_collect_images(capture, cancel, images);
    } else {
        metadata = ::vantor::analysis::load_capture_metadata(capture);
    }
    VANTOR_LOG(debug) << "Processing images for " << quoted(capture);
    // Listed after collection, so that files the collector has just added are processed too.
    const image_names_t names = list_capture_image_files(capture);
    std::optional<processed_images_t> processed;
    executor.run_inline(
        make_simple_executor_task([&](percent_progress_monitor_factory_t& factory, executor_interface_t& runner) {
            // Nothing runs beside this task that could set the flag; it is here because
            // process_images takes one.
            cancellation_predicate_t internal_stop;
            processed = images.process_images(factory, runner, cancel, internal_stop, capture, names,
                                              options.read_debug_information);
        }));
    // No value from process_images is not treated as a failure: it becomes an empty list and the
    // result is still success.
    processed_images_t images_done = processed ? std::move(*processed) : processed_images_t();
    // Worked out before images_done is moved into the result. Three images with regenerated false,
    // false and true give true; an empty list gives false. The two paths that build a database
    // pass true instead, whatever the images did.
    const bool updated = std::any_of(images_done.begin(), images_done.end(),
                                     [](const elfdwarf::processed_image_t& image) { return image.regenerated; });
    VANTOR_LOG(debug) << "Success for " << quoted(capture);
    return {::vantor::analysis::make_db_generation_result(capture, std::move(state), capture_metadata_t(metadata),
                                                          std::move(images_done), {}, updated),
            analysis_result_t::success};
}

// Path B: the database first, then the images it names are collected and
// every image is processed, all on the calling thread.
db_generation_pair_t
generate_then_process_images(percent_progress_monitor_factory_t& factory, executor_interface_t& executor,
                             const cancellation_predicate_t& cancel, const capture_directory_t& capture,
                             const ::vantor::analysis::analysis_options_t& options, image_services_t& images,
                             const capture::backtrace_writer_factory_t& backtraces)
{
    VANTOR_LOG(debug) << "Generating DB for " << quoted(capture);
    // Used by both steps in turn. If the walk sets it, the function returns through failed before
    // processing begins, so processing starts with the flag clear.
    cancellation_predicate_t internal_stop;
    const analysis_result_t result = run_db_generation(factory, cancel, internal_stop, capture, backtraces);
    if (result != analysis_result_t::success) {
        return failed(capture, result);
    }
    VANTOR_LOG(debug) << "Collecting images for " << quoted(capture);
    capture_metadata_t metadata = load_metadata_and_collect_images(capture, cancel, images);
    VANTOR_LOG(debug) << "Processing images for " << quoted(capture);
    // The file list is taken here, after collection. generate_beside_images can take it up front
    // because no collector adds files there.
    std::optional<processed_images_t> processed =
        images.process_images(factory, executor, cancel, internal_stop, capture, list_capture_image_files(capture),
                              options.read_debug_information);
    ::vantor::analysis::db::state_metadata_t state = load_state(capture);
    VANTOR_LOG(debug) << "Success for " << quoted(capture);
    return {::vantor::analysis::make_db_generation_result(capture, std::move(state), std::move(metadata),
                                                          processed ? std::move(*processed) : processed_images_t(), {},
                                                          true),
            analysis_result_t::success};
}

// Path C: the database and the images already there at the same time, on
// two pool threads; a failure of either stops the other through their own
// flag.
db_generation_pair_t generate_beside_images(const capture_directory_t& capture,
                                            const ::vantor::analysis::analysis_options_t& options,
                                            const cancellation_predicate_t& cancel, executor_interface_t& executor,
                                            image_services_t& images,
                                            const capture::backtrace_writer_factory_t& backtraces)
{
    VANTOR_LOG(debug) << "Generating DB and processing images for " << quoted(capture);
    // Both tasks hold references to names, internal_stop and the parameters. The locals are
    // declared before the futures, and the waits below keep this frame alive until both tasks are
    // done.
    const image_names_t names = list_capture_image_files(capture);
    cancellation_predicate_t internal_stop;
    auto generation = executor_interface_t::make_task_and_future(
        executor, &internal_stop, [&](percent_progress_monitor_factory_t& factory, executor_interface_t&) {
            return run_db_generation(factory, cancel, internal_stop, capture, backtraces);
        });
    auto processing = executor_interface_t::make_task_and_future(
        executor, &internal_stop, [&](percent_progress_monitor_factory_t& factory, executor_interface_t& runner) {
            return images.process_images(factory, runner, cancel, internal_stop, capture, names,
                                         options.read_debug_information);
        });

    analysis_result_t result = analysis_result_t::success;
    // If the walk throws, image processing may still be running on this frame's locals, so it has
    // to end before the exception leaves. wait() is used rather than wait_and_take() so that the
    // walk's exception stays the one reported.
    try {
        result = generation.wait_and_take();
    } catch (...) {
        processing.wait();
        throw;
    }
    // Example: image processing throws, the flag stops the walk and result is cancelled. Taking
    // the processing result then rethrows the image error, and failed is not reached. If
    // processing ended without an exception, its images are dropped and the database is removed.
    if (result != analysis_result_t::success) {
        // A walk stopped by failed image processing: that failure is the
        // cause, and leaves the database as the walk left it.
        processing.wait_and_take();
        return failed(capture, result);
    }
    // The walk has succeeded by now, so an exception from here leaves a complete database behind,
    // which a later call may reuse.
    std::optional<processed_images_t> processed = processing.wait_and_take();
    ::vantor::analysis::db::state_metadata_t state = load_state(capture);
    VANTOR_LOG(debug) << "Success for " << quoted(capture);
    return {::vantor::analysis::make_db_generation_result(
                capture, std::move(state), ::vantor::analysis::load_capture_metadata(capture),
                processed ? std::move(*processed) : processed_images_t(), {}, true),
            analysis_result_t::success};
}

} // namespace

analysis_result_t run_db_generation(percent_progress_monitor_factory_t& factory, const cancellation_predicate_t& cancel,
                                    cancellation_predicate_t& internal_stop, const capture_directory_t& capture,
                                    const capture::backtrace_writer_factory_t& backtraces)
{
    percent_progress_monitor_wrapper_t monitor = factory.create("Process capture");
    // The adapter is built on monitor, which therefore has to be declared first and outlive it.
    capture::hoskel_progress_adapter_t progress(monitor);
    // The stop request joins both flags, so the walk ends when either the caller's cancel or the
    // internal_stop of the image half is set.
    const analysis_result_t result =
        capture::db_generation_main(capture, progress, capture::stop_request_t(cancel, &internal_stop), backtraces);
    VANTOR_LOG(debug) << "DB Generation result = " << result << " for " << quoted(capture);
    // Cancelled counts here as well as errors: image processing running beside the walk should not
    // go on for a database that is about to be removed.
    if (result != analysis_result_t::success) {
        internal_stop.cancel();
    }
    return result;
}

image_names_t list_capture_image_files(const capture_directory_t& capture)
{
    image_names_t names;
    for (auto& [name, path] : ::vantor::analysis::images::list_image_files(capture.images_directory())) {
        names.insert(name);
    }
    return names;
}

std::optional<std::vector<elfdwarf::processed_image_t>>
library_image_services_t::process_images(percent_progress_monitor_factory_t& progress, executor_interface_t& executor,
                                         const cancellation_predicate_t& cancel,
                                         cancellation_predicate_t& internal_stop, const capture_directory_t& capture,
                                         const image_names_t& names, bool read_debug_information)
{
    return ::vantor::analysis::process_images(progress, executor, cancel, internal_stop, capture, names,
                                              read_debug_information, true);
}

void library_image_services_t::collect_images(const capture_directory_t& capture, const capture_metadata_t& metadata,
                                              const cancellation_predicate_t& cancel)
{
    // The names collected are scratch space: processing lists the directory.
    input_set_t<std::string> collected;
    // The collector is dereferenced without a test, so has_collector() must have been asked first.
    // reuse does so in its own branch, and generate_db when it picks the path.
    collector_->collect_images(capture, metadata, cancel, collected);
}

db_generation_pair_t generate_db(const capture_directory_t& capture,
                                 const ::vantor::analysis::analysis_options_t& options,
                                 const cancellation_predicate_t& cancel, executor_interface_t& executor,
                                 image_services_t& images, const capture::backtrace_writer_factory_t& backtraces)
{
    std::optional<::vantor::analysis::db::state_metadata_t> state;
    if (reusable_database(capture, options, state)) {
        return reuse(capture, options, cancel, executor, images, std::move(*state));
    }
    // Removal precedes both building paths, so that neither writes among old files. A directory
    // that will not go ends the call before the walk opens anything.
    if (!remove_database(capture)) {
        return {nullptr, analysis_result_t::failed_to_create_db_directory};
    }
    // Without a collector no further images will arrive, so processing need not wait for the
    // database.
    if (!images.has_collector()) {
        return generate_beside_images(capture, options, cancel, executor, images, backtraces);
    }
    // Filled by the task through a reference and read once run_inline has returned.
    db_generation_pair_t outcome;
    executor.run_inline(
        make_simple_executor_task([&](percent_progress_monitor_factory_t& factory, executor_interface_t& runner) {
            outcome = generate_then_process_images(factory, runner, cancel, capture, options, images, backtraces);
        }));
    return outcome;
}

db_generation_pair_t generate_db(const capture_directory_t& capture,
                                 const ::vantor::analysis::analysis_options_t& options,
                                 const cancellation_predicate_t& cancel, executor_interface_t& executor,
                                 const ::vantor::analysis::images::image_collector_t* image_collector)
{
    // A local is enough: the other overload has finished with both tasks by the time it returns or
    // throws.
    library_image_services_t images(image_collector);
    return generate_db(capture, options, cancel, executor, images, capture::capture_backtrace_streams());
}

} // namespace vantor::hoskel::analysis
