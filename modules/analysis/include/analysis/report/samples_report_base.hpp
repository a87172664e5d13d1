#pragma once

// The report and report-group interfaces through which the C interface and
// the loaders reach a generated report: the samples report and the SPE
// report implement them.

#include <cstddef>
#include <optional>
#include <set>
#include <span>

#include "analysis/profile/profile_ids.hpp"
#include "analysis/report/cell_value.hpp"
#include "analysis/report/column_info.hpp"
#include "analysis/report/load_arguments.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"
#include "core/types/ids.hpp"
#include "core/warning.hpp"

namespace vantor {
class cancellation_predicate_t;
class executor_interface_t;
} // namespace vantor

namespace vantor::analysis::images {
class image_map_t;
} // namespace vantor::analysis::images

namespace vantor::analysis::profile {
struct backtrace_sample_t;
} // namespace vantor::analysis::profile

namespace vantor::analysis::report {

class call_stack_t;
class profile_metadata_t;
struct annotation_cursor_t;
struct samples_data_t;

// Answers the cells of one group's rows.
class row_col_value_provider_t {
public:
    // totals: the group's total per raw column; row: the row's value per raw
    // column. An empty row gives an empty cell whatever the column; a column
    // at or beyond the group's count throws "Invalid column index".
    virtual cell_value_t get_cell_value(std::size_t column, std::span<const counter_value_t> totals,
                                        std::span<const counter_value_t> row) const = 0;
    virtual ~row_col_value_provider_t() = default;
};

class samples_report_group_t : public row_col_value_provider_t {
public:
    using load_options_t = report::load_options_t;

    virtual std::size_t get_num_columns() const = 0;
    // Throws "Invalid column index" at or beyond the count.
    virtual const column_info_t& get_column_info(std::size_t column) const = 0;
    // Empty when the load was cancelled or failed.
    virtual std::optional<samples_data_t>
    load_sample_data(executor_interface_t& executor, progress_monitor_t<simple_progress_step_t>& progress,
                     cancellation_predicate_t& cancellation, const time_and_thread_filter_t& filter,
                     const grouping_set_t& grouping, const load_options_t& options) const = 0;
};

class backtrace_report_group_base_t : public samples_report_group_t {
public:
    // What a loaded backtrace report holds: defined with the report.
    struct valid_report_contents_t;

    // Adds one loaded sample's values into the totals, the row, the
    // call-path node it reached and the annotations; false stops the load.
    virtual bool accumulate_row_values(const profile::backtrace_sample_t& sample, const load_options_t& options,
                                       bool leaf_changed, call_stack_t& node, std::span<counter_value_t> totals,
                                       std::span<counter_value_t> row, annotation_cursor_t* cursor) const = 0;
};

// A generated report as its readers see it. It holds the report's warnings.
class samples_report_base_t {
public:
    explicit samples_report_base_t(std::set<warning_t> warnings) noexcept;
    samples_report_base_t(const samples_report_base_t&) = delete;
    samples_report_base_t& operator=(const samples_report_base_t&) = delete;
    virtual ~samples_report_base_t();

    // The symbol definitions and per-group columns of the report.
    virtual const profile_metadata_t& get_symbol_source() const = 0;
    virtual const images::image_map_t& get_image_map() const = 0;
    virtual bool has_no_data() const = 0;
    virtual std::set<profile::profiling_report_group_t> get_available_report_groups() const = 0;
    // Null when the report has no such group.
    virtual samples_report_group_t* get_report_group(profile::profiling_report_group_t group) = 0;
    virtual const samples_report_group_t* get_report_group(profile::profiling_report_group_t group) const = 0;

    const std::set<warning_t>& warnings() const noexcept { return warnings_; }

private:
    std::set<warning_t> warnings_;
};

} // namespace vantor::analysis::report
