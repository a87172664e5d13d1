/*
 * Builds the requested reports, each in its own executor task, and bundles them with the image map
 * they share. generate_reports loads the image map and parses the jitdump files first, then
 * submits the tasks and waits for them in turn. The tasks read one report_inputs_t by reference,
 * so it and everything it refers to must stay in place until the last task ends. A null result
 * means that the load was cancelled or that a requested report did not come; a generator's
 * exception passes on to the caller.
 */
#include "analysis/report_set.hpp"

#include <utility>

#include "analysis/db_generation_result.hpp"
#include "analysis/images/const_image_map.hpp"
#include "analysis/images/jitted_code_map_wrapper.hpp"
#include "analysis/report/backtrace_report_generator.hpp"
#include "analysis/report/cam_generator.hpp"
#include "analysis/report/spe_report_generator.hpp"
#include "core/executors/executor_future_task.hpp"
#include "core/executors/executor_interface.hpp"
#include "core/warning_tracker.hpp"
#include "jitdump/jitdump_parser.hpp"

namespace vantor::analysis {
namespace {

using image_map_pointer_t = std::shared_ptr<const images::const_image_map_t>;

// What every report task reads; the orchestrator keeps it alive until the
// last task has finished.
struct report_inputs_t {
    cancellation_predicate_t& cancellation;
    const analysis_options_t& options;
    const db_generation_result_t& result;
    const capture_db_read_root_t& database;
    const images::jitted_code_map_wrapper_t& jitted_code;
};

template <class report_t>
using report_handle_t = executor_task_handle_t<std::unique_ptr<report_t>>;

// The kind's task, submitted now; no task when the kind is not requested or
// the library has no generator of it.
template <class report_t>
report_handle_t<report_t> start_report_task(bool requested, const report_generator_t<report_t>& generator,
                                            const report_inputs_t& inputs, const image_map_pointer_t& image_map,
                                            executor_interface_t& executor)
{
    // The empty handle is not valid(), which take_report turns into a null report without waiting.
    if (!requested || !generator) {
        return {};
    }
    // No cancellation predicate for the task: a failing generator reaches the
    // caller as its exception, and the caller's flag stays the caller's.
    return executor_interface_t::make_task_and_future(
        executor, nullptr,
        [&generator, &inputs](percent_progress_monitor_factory_t& progress, executor_interface_t& task_executor,
                              image_map_pointer_t task_image_map) {
            // The generator and the inputs are captured by reference and must outlive the task.
            // The image map comes as the task's own shared pointer, so it can be moved on without
            // touching the caller's.
            return generator(progress, task_executor, inputs.cancellation, inputs.options, inputs.result,
                             inputs.database, std::move(task_image_map), inputs.jitted_code);
        },
        image_map);
}

template <class report_t>
std::unique_ptr<report_t> take_report(report_handle_t<report_t>& handle)
{
    // Waits for the task to end; if the generator threw, the exception comes out here.
    return handle.valid() ? handle.wait_and_take() : nullptr;
}

} // namespace

report_set_t::report_set_t(std::unique_ptr<report::samples_report_base_t> samples,
                           std::unique_ptr<report::samples_report_base_t> spe,
                           std::unique_ptr<report::cam_report_t> cam, image_map_pointer_t images,
                           std::set<warning_t> image_warnings) noexcept
    : samples_report(std::move(samples)), spe_report(std::move(spe)), cam_report(std::move(cam)),
      image_map(std::move(images)), warnings(std::move(image_warnings))
{}

report_set_t::~report_set_t() = default;

const report_generators_t& library_report_generators()
{
    // Built once, on the first call, and kept until the program ends, so tasks may hold references
    // to its members.
    static const report_generators_t generators{
        .samples = &report::samples_report_generator_t::generate_report,
        .spe = &report::spe_report_generator_t::generate_report,
        .cam = &report::cam_report_generator_t::generate_report,
    };
    return generators;
}

std::unique_ptr<report_set_t> generate_reports(const analysis_options_t& options, const db_generation_result_t& result,
                                               const capture_db_read_root_t& database,
                                               cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                               const report_generators_t& generators)
{
    // Filled while the images load and handed over with the finished set; on a null return the
    // warnings are dropped.
    warning_tracker_t warnings;
    const db::read::db_metadata_model_t& model = result.db_metadata_model;
    image_map_pointer_t image_map =
        images::load_image_map(result.capture_directory, model.kernel_symbols().resolve(),
                               model.executable_paths().kernel_build_id, warnings, cancellation);
    // The flag is tested as well as the pointer, since a cancel may arrive when the map has
    // already been loaded.
    if (image_map == nullptr || cancellation.is_cancelled()) {
        // Only a cancel stops the load; the caller reads its flag and answers
        // "cancelled", not an internal error.
        return nullptr;
    }

    // The map, its wrapper and the inputs are declared before the task handles, so they are
    // destroyed after them, also when an exception unwinds this function.
    const jitdump::jitted_code_map_t jitted_code_map = jitdump::parse_jitdump_files(result.jitdump_files);
    const images::jitted_code_map_wrapper_t jitted_code(jitted_code_map, model.applications(),
                                                        model.virtual_machines());
    const report_inputs_t inputs{cancellation, options, result, database, jitted_code};

    // Declared in the order of taking: should a take throw, the handles not
    // yet taken wait for their tasks as they are destroyed, so no task
    // outlives the inputs.
    auto samples = start_report_task(options.samples_report, generators.samples, inputs, image_map, executor);
    auto spe = start_report_task(options.spe_report, generators.spe, inputs, image_map, executor);
    auto cam = start_report_task(options.cam_report, generators.cam, inputs, image_map, executor);

    // The tasks already run side by side; only the waiting is in sequence.
    std::unique_ptr<report::samples_report_base_t> samples_report = take_report(samples);
    std::unique_ptr<report::samples_report_base_t> spe_report = take_report(spe);
    std::unique_ptr<report::cam_report_t> cam_report = take_report(cam);

    // One missing report discards the others. A kind that is requested but has an empty generator
    // ends here too: with options.spe_report set and no generators.spe, no task starts, spe_report
    // is null and the whole result is null.
    if ((options.samples_report && samples_report == nullptr) || (options.spe_report && spe_report == nullptr) ||
        (options.cam_report && cam_report == nullptr)) {
        return nullptr;
    }
    // All tasks have been waited for by now, so this function can give up its own pointer to the
    // image map.
    return std::make_unique<report_set_t>(std::move(samples_report), std::move(spe_report), std::move(cam_report),
                                          std::move(image_map), warnings.take_all());
}

std::unique_ptr<report_set_t> generate_reports(const analysis_options_t& options, const db_generation_result_t& result,
                                               const capture_db_read_root_t& database,
                                               cancellation_predicate_t& cancellation, executor_interface_t& executor)
{
    return generate_reports(options, result, database, cancellation, executor, library_report_generators());
}

} // namespace vantor::analysis
