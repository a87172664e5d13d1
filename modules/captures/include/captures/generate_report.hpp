#pragma once

// The report driver behind zq_report_open: a capture directory becomes an
// opened report. The capture's database is generated or reused by the
// generator of its kind, mapped read-only while the orchestrator builds the
// image model and generates the requested reports, and the result is kept
// in a report object.

#include <filesystem>
#include <memory>
#include <optional>

#include "analysis/analysis_options.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/report/load_arguments.hpp"
#include "analysis/report/samples_data.hpp"
#include "analysis/report_set.hpp"
#include "captures/generate_db_for_capture.hpp"

namespace vantor::captures {

// The opened report behind a C report handle.
class report_object_t {
public:
    // Both must be there ("this->db_gen_result != nullptr" for the result).
    report_object_t(std::unique_ptr<analysis::db_generation_result_t> db_gen_result,
                    std::unique_ptr<analysis::report_set_t> report_set);
    report_object_t(report_object_t&&) noexcept = default;
    report_object_t& operator=(report_object_t&&) = delete;
    // The report set goes first: its reports may refer to the result.
    ~report_object_t();

    [[nodiscard]] const analysis::db_generation_result_t& generation_result() const noexcept { return *db_gen_result_; }
    [[nodiscard]] analysis::report_set_t& reports() const noexcept { return *report_set_; }

    // The samples of one group of the samples report (of the SPE report),
    // loaded under one monitor of the factory ("Loading Backtrace", "Loading
    // SPE") that is completed exactly once. Nothing when the report is
    // absent, has no data or the load was cancelled; a group the report does
    // not offer fails "report_group != nullptr".
    std::optional<analysis::report::samples_data_t> load_backtrace_samples(
        executor_interface_t& executor, cancellation_predicate_t& cancellation,
        percent_progress_monitor_factory_t& progress, const analysis::report::time_and_thread_filter_t& filter,
        const analysis::report::load_options_t& options, const analysis::report::grouping_set_t& grouping,
        analysis::profile::profiling_report_group_t group) const;
    std::optional<analysis::report::samples_data_t>
    load_spe_samples(executor_interface_t& executor, cancellation_predicate_t& cancellation,
                     percent_progress_monitor_factory_t& progress,
                     const analysis::report::time_and_thread_filter_t& filter,
                     const analysis::report::load_options_t& options, const analysis::report::grouping_set_t& grouping,
                     analysis::profile::profiling_report_group_t group) const;

private:
    std::unique_ptr<analysis::db_generation_result_t> db_gen_result_;
    std::unique_ptr<analysis::report_set_t> report_set_;
};

// The generators of capture databases and of reports that a driver run uses.
struct report_driver_generators_t {
    const capture_generators_t& captures;
    const analysis::report_generators_t& reports;
};

// Empty when the path is not a directory, the capture is not recognised, no
// database came out of generation or a requested report was not produced;
// the reason is not returned (the caller reads the cancellation flag).
// Filesystem errors while the path is examined, an unmappable database file
// and a malformed or feature-incomplete index.db throw; so do the
// generators.
std::optional<report_object_t> generate_report(std::filesystem::path path, const analysis::analysis_options_t& options,
                                               cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                               const analysis::images::image_collector_t* image_collector,
                                               const analysis::images::jitdump_collector_t* jitdump_collector,
                                               const db::db_feature_flags_t& feature_flags,
                                               const report_driver_generators_t& generators);

std::optional<report_object_t> generate_report(std::filesystem::path path, const analysis::analysis_options_t& options,
                                               cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                               const analysis::images::image_collector_t* image_collector,
                                               const analysis::images::jitdump_collector_t* jitdump_collector,
                                               const db::db_feature_flags_t& feature_flags);

} // namespace vantor::captures
