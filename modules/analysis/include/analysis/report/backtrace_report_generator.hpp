#pragma once

// The samples report's generator: the orchestrator submits
// samples_report_generator_t::generate_report as one executor task when the
// samples report is asked for (options byte 4). It reuses a current report
// under report-new/samples, else maps every backtrace sample of the capture,
// one task per thread stream, into a report database of its own and loads it.

#include <memory>
#include <string_view>

#include "analysis/report/backtrace_report.hpp"
#include "analysis/report/generator_helpers.hpp"
#include "analysis/report/sampling_report_generation_helper.hpp"

namespace vantor::analysis::report {

struct backtrace_report_generation_helper_t {
    using report_t = backtrace_report_t;
    static constexpr report_sub_item_t sub_item = report_sub_item_t::samples;
    static constexpr std::string_view progress_label = "Generate Samples Report";

    // The samples node and its streams, then the profile metadata, when the
    // capture has backtrace samples; nothing otherwise. False when a task
    // stopped for cancellation.
    static bool write_report(const report_write_context_t& context);

    // The report of a database on disk: null when its jitted code metadata
    // no longer matches the capture's jitdump files or the load was
    // cancelled; a report without data when the database has no samples node.
    static std::unique_ptr<backtrace_report_t>
    load_report(const db_generation_result_t& result, const std::shared_ptr<const images::const_image_map_t>& image_map,
                std::unique_ptr<report_db_reader_t> report_root, const cancellation_predicate_t& cancellation);

    static std::unique_ptr<backtrace_report_t> make_report_without_data()
    {
        return std::make_unique<backtrace_report_t>();
    }
};

using samples_report_generator_t =
    report_generator_t<sampling_report_generation_helper_t<backtrace_report_generation_helper_t>>;

} // namespace vantor::analysis::report

namespace vantor::analysis::profile {

// Maps the capture's backtrace samples (the directory of root key 5) into
// report streams under the samples node: per VM in ascending uid, one task
// per thread stream, all of a VM submitted before any is waited for; then
// writes the report's profile metadata. False as soon as a VM's task stopped
// for cancellation (later VMs are not started, no metadata is written).
bool postprocess_backtrace(executor_interface_t& executor, report_node_writer_t<report_root_t>& samples_node,
                           const db::read::db_metadata_model_t& metadata, warning_tracker_t& warnings,
                           const std::shared_ptr<const images::const_image_map_t>& image_map,
                           jitted_symbol_resolver_t& jitted_symbols, std::uint64_t jitted_code_image_hash,
                           progress_monitor_t<simple_progress_step_t>& progress, cancellation_predicate_t& cancellation,
                           const capture_db_reader_t& capture, std::uint64_t backtraces_directory);

} // namespace vantor::analysis::profile
