#pragma once

// The reports of one opened capture and the orchestrator that generates
// them: once the capture database exists, generate_reports loads the image
// model and the jitted code, runs one generation task per requested report
// kind on the executor and assembles the report set that the report object
// keeps.

#include <functional>
#include <memory>
#include <set>

#include "analysis/analysis_options.hpp"
#include "analysis/report/cam_report.hpp"
#include "analysis/report/samples_report_base.hpp"
#include "core/warning.hpp"
#include "db/db_format.hpp"
#include "db/read/db_structure_base.hpp"

namespace vantor {
class cancellation_predicate_t;
class executor_interface_t;
class percent_progress_monitor_factory_t;
} // namespace vantor

namespace vantor::analysis::images {
class const_image_map_t;
class jitted_code_map_wrapper_t;
} // namespace vantor::analysis::images

namespace vantor::analysis {

struct db_generation_result_t;

// The capture database as the report generators read it.
using capture_db_read_root_t =
    ::vantor::db::read::db_root_base_t<::vantor::db::db_root_type_key_t, ::vantor::db::read::db_page_mmap_file_t>;

struct report_set_t {
    report_set_t(std::unique_ptr<report::samples_report_base_t> samples,
                 std::unique_ptr<report::samples_report_base_t> spe, std::unique_ptr<report::cam_report_t> cam,
                 std::shared_ptr<const images::const_image_map_t> images, std::set<warning_t> image_warnings) noexcept;
    report_set_t(const report_set_t&) = delete;
    report_set_t& operator=(const report_set_t&) = delete;
    ~report_set_t();

    // Each null when not requested.
    std::unique_ptr<report::samples_report_base_t> samples_report;
    std::unique_ptr<report::samples_report_base_t> spe_report;
    std::unique_ptr<report::cam_report_t> cam_report;
    // Shared with the reports.
    std::shared_ptr<const images::const_image_map_t> image_map;
    // Raised while the image map was loaded.
    std::set<warning_t> warnings;
};

// One report kind's generator as a task runs it: null when it produced no
// report. The image map and the jitted code outlive the call; the generator
// keeps its own reference to the image map if its report needs it.
template <class report_t>
using report_generator_t = std::function<std::unique_ptr<report_t>(
    percent_progress_monitor_factory_t& progress, executor_interface_t& executor,
    cancellation_predicate_t& cancellation, const analysis_options_t& options, const db_generation_result_t& result,
    const capture_db_read_root_t& database, std::shared_ptr<const images::const_image_map_t> image_map,
    const images::jitted_code_map_wrapper_t& jitted_code)>;

// The generator of each kind; an empty one means the library has no
// generator of that kind, and a request for it gets no report.
struct report_generators_t {
    report_generator_t<report::samples_report_base_t> samples;
    report_generator_t<report::samples_report_base_t> spe;
    report_generator_t<report::cam_report_t> cam;
};

// The generators this library holds.
const report_generators_t& library_report_generators();

// Runs the generator of every kind that the options request (samples, SPE,
// CAM) as executor tasks, all submitted before the first is waited for, and
// takes their reports in that order. Null when the image map could not be
// loaded (a cancel during the load) or a requested report was not produced.
// A task's exception is rethrown once every task has finished. A failing
// task does not set `cancellation`: that flag belongs to the caller.
std::unique_ptr<report_set_t> generate_reports(const analysis_options_t& options, const db_generation_result_t& result,
                                               const capture_db_read_root_t& database,
                                               cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                               const report_generators_t& generators);

std::unique_ptr<report_set_t> generate_reports(const analysis_options_t& options, const db_generation_result_t& result,
                                               const capture_db_read_root_t& database,
                                               cancellation_predicate_t& cancellation, executor_interface_t& executor);

} // namespace vantor::analysis
