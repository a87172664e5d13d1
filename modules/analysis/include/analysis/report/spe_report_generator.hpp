#pragma once

// The SPE report's generator: the orchestrator submits
// spe_report_generator_t::generate_report as one executor task when the SPE
// report is asked for (options bit 5). It reuses a current report under
// report-new/spe, else copies every SPE sample of the capture (root key 13),
// its address resolved to a global symbol, into a report database of its
// own, one task per thread stream, and loads it.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "analysis/report/generator_helpers.hpp"
#include "analysis/report/sampling_report_generation_helper.hpp"
#include "analysis/report/spe_report.hpp"

namespace vantor::analysis::report {

struct spe_report_generation_helper_t {
    using report_t = spe_report_t;
    static constexpr report_sub_item_t sub_item = report_sub_item_t::spe;
    static constexpr std::string_view progress_label = "Generate SPE report";

    // The SPE node, its group-3 streams and the profile metadata when the
    // capture has SPE samples; nothing otherwise. False when a task stopped
    // for cancellation.
    static bool write_report(const report_write_context_t& context);

    // The report of a database on disk: null when its jitted code metadata no
    // longer matches the capture's jitdump files or the load was cancelled; a
    // report without data when the database has no SPE node.
    static std::unique_ptr<spe_report_t> load_report(const db_generation_result_t& result,
                                                     const std::shared_ptr<const images::const_image_map_t>& image_map,
                                                     std::unique_ptr<report_db_reader_t> report_root,
                                                     const cancellation_predicate_t& cancellation);

    static std::unique_ptr<spe_report_t> make_report_without_data() { return std::make_unique<spe_report_t>(); }
};

using spe_report_generator_t = report_generator_t<sampling_report_generation_helper_t<spe_report_generation_helper_t>>;

} // namespace vantor::analysis::report

namespace vantor::analysis::profile {

// "SPE report generation for " and the thread.
std::string spe_progress_label(unique_thread_id_t thread);

// Copies the capture's SPE samples (the directory of root key 13) into
// group-3 streams under the SPE node: per VM in ascending uid, one task per
// thread stream, all of a VM submitted before any is waited for; then writes
// the report's profile metadata. False as soon as a VM's task stopped for
// cancellation (later VMs are not started, no metadata is written).
bool postprocess_spe(executor_interface_t& executor, report_node_writer_t<report_root_t>& spe_node,
                     const db::read::db_metadata_model_t& metadata, warning_tracker_t& warnings,
                     const std::shared_ptr<const images::const_image_map_t>& image_map,
                     jitted_symbol_resolver_t& jitted_symbols, std::uint64_t jitted_code_image_hash,
                     progress_monitor_t<simple_progress_step_t>& progress, cancellation_predicate_t& cancellation,
                     const capture_db_reader_t& capture, std::uint64_t spe_directory);

} // namespace vantor::analysis::profile
