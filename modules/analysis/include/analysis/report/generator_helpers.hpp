#pragma once

// The frame every report generator runs in, and what the orchestrator hands
// it. `report_generator_t<helper_t>::generate_report` is the executor task the
// orchestrator submits per requested report kind: it is called with the
// executor's progress factory and the executor first, then the arguments the
// task was made with, and returns the report, or null when none was produced
// (cancellation). The helper decides how the report is built and reused:
//
//   struct helper_t {
//       using report_t = ...;
//       static std::unique_ptr<report_t> generate(const report_file_operations_t&,
//                                                 const report_generation_inputs_t&);
//   };
//
// The samples report is
// report_generator_t<sampling_report_generation_helper_t<backtrace_report_generation_helper_t>>;
// the SPE and CAM reports instantiate the same frame with their helpers.

#include <filesystem>
#include <functional>
#include <memory>

#include "analysis/profile/backtrace_postprocess_operation.hpp"
#include "core/binary_file_sink.hpp"
#include "core/filesystem_utils.hpp"

namespace vantor {
class cancellation_predicate_t;
class executor_interface_t;
class percent_progress_monitor_factory_t;
} // namespace vantor

namespace vantor::analysis {
struct analysis_options_t;
struct db_generation_result_t;
} // namespace vantor::analysis

namespace vantor::analysis::images {
class const_image_map_t;
class jitted_code_map_wrapper_t;
} // namespace vantor::analysis::images

namespace vantor::analysis::report {

// What the orchestrator gives each generator task; all of it outlives the
// task.
struct report_generation_inputs_t {
    percent_progress_monitor_factory_t& factory;
    executor_interface_t& executor;
    cancellation_predicate_t& cancellation;
    const analysis_options_t& options;
    const db_generation_result_t& result;
    // The capture database, read side.
    const profile::capture_db_reader_t& capture;
    std::shared_ptr<const images::const_image_map_t> image_map;
    const images::jitted_code_map_wrapper_t& jitted_code;
};

// The file operations of a generation that tests replace: how a directory
// tree is removed (retried while another process holds one of its files) and
// how the report database's files are opened.
struct report_file_operations_t {
    filesystem::tree_remover_t remove_tree = &filesystem::remove_tree_once;
    pause_function_t pause = &sleep_for_pause;
    std::function<std::unique_ptr<binary_file_sink_t>(const std::filesystem::path&)> open_sink =
        [](const std::filesystem::path& path) { return std::make_unique<binary_file_sink_t>(path); };
};

template <class helper_t>
class report_generator_t {
public:
    using report_t = typename helper_t::report_t;

    // The orchestrator's task. Null when generation stopped for cancellation;
    // failures throw.
    static std::unique_ptr<report_t>
    generate_report(percent_progress_monitor_factory_t& factory, executor_interface_t& executor,
                    cancellation_predicate_t& cancellation, const analysis_options_t& options,
                    const db_generation_result_t& result, const profile::capture_db_reader_t& capture,
                    std::shared_ptr<const images::const_image_map_t> image_map,
                    const images::jitted_code_map_wrapper_t& jitted_code)
    {
        return generate_report_with(report_file_operations_t{}, {factory, executor, cancellation, options, result,
                                                                 capture, std::move(image_map), jitted_code});
    }

    static std::unique_ptr<report_t> generate_report_with(const report_file_operations_t& files,
                                                          const report_generation_inputs_t& inputs)
    {
        return helper_t::generate(files, inputs);
    }
};

} // namespace vantor::analysis::report
