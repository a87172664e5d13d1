#pragma once

// The SPE report as its readers see it once generated: group 3 (all CPUs as
// one cluster) and, when the capture names two or more CPU clusters, group 4
// (one block of counters per cluster). A load counts each sample of the
// report database into 140 raw counters of its cluster; the columns, a fixed
// catalogue per cluster, compute their cells on demand from those counters.

#include "analysis/report/backtrace_report_contents.hpp"
#include "analysis/report/cell_value.hpp"
#include "analysis/report/column_info.hpp"
#include "analysis/report/profile_metadata.hpp"
#include "analysis/report/samples_report_base.hpp"
#include "core/types/ids.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vantor::analysis::db::read {
class db_metadata_model_t;
} // namespace vantor::analysis::db::read

namespace vantor::analysis::images {
class image_map_t;
} // namespace vantor::analysis::images

namespace vantor::analysis::report {

// Raw counters per cluster in every row and in the totals.
inline constexpr std::size_t num_raw_spe_columns = 140;

// Index of a raw counter within one cluster's block.
enum class spe_raw_column_t : std::uint32_t {};

// What an SPE report and its groups share; built once, then only read.
struct spe_report_contents_t {
    const db::read::db_metadata_model_t& db_metadata_model;
    std::unique_ptr<report_db_reader_t> report_root;
    // The SPE node of the report database; its children are the groups written.
    report_node_t spe_directory;
    std::unique_ptr<images::image_map_t> image_map;
    profile_metadata_t profile_metadata;

    ~spe_report_contents_t();
};

class spe_report_group_t final : public samples_report_group_t {
public:
    // (number of clusters, the group's totals, the row's counters) -> cell.
    using accessor_t =
        std::function<cell_value_t(std::size_t, std::span<const counter_value_t>, std::span<const counter_value_t>)>;

    struct spe_column_properties_t : column_info_t {
        spe_column_properties_t(column_info_t info, accessor_t accessor_)
            : column_info_t(std::move(info)), accessor(std::move(accessor_))
        {}

        accessor_t accessor;
    };

    // The whole column vector of a group: one unclustered catalogue when
    // fewer than two clusters are named, else the overall "Samples" column
    // followed by one catalogue per cluster in ascending cluster number.
    static std::vector<spe_column_properties_t> make_columns(const std::map<cluster_no_t, std::string>& cluster_names);

    // An empty row gives an empty cell without looking at the column; a
    // column past the end throws assertion_failure_t "Invalid column index".
    static cell_value_t get_cell_value(std::span<const spe_column_properties_t> columns, std::size_t column,
                                       std::size_t num_clusters, std::span<const counter_value_t> totals,
                                       std::span<const counter_value_t> row_values);

    // Group 3 unclustered; group 4 clustered, which needs two or more
    // cluster names ("(!clustered) || (...cluster_names.size() > 1)").
    spe_report_group_t(std::shared_ptr<const spe_report_contents_t> contents, bool clustered);
    ~spe_report_group_t() override;

    cell_value_t get_cell_value(std::size_t column, std::span<const counter_value_t> totals,
                                std::span<const counter_value_t> row) const override;
    std::size_t get_num_columns() const override { return columns_.size(); }
    const column_info_t& get_column_info(std::size_t column) const override;

    // One task per (VM, thread) stream the filter accepts; a task counts its
    // thread's samples privately and merges them once. Empty when cancelled
    // before every stream was submitted. A task's failure (a damaged record,
    // a CPU outside the cluster map, an unknown symbol) reaches the caller
    // once every task has ended, and never sets `cancellation`.
    std::optional<samples_data_t>
    load_sample_data(executor_interface_t& executor, progress_monitor_t<simple_progress_step_t>& progress,
                     cancellation_predicate_t& cancellation, const time_and_thread_filter_t& filter,
                     const grouping_set_t& grouping, const load_options_t& options) const override;

    // At least 1: every row and the totals hold this many blocks of counters.
    std::size_t num_clusters() const noexcept { return cluster_index_.empty() ? 1 : cluster_index_.size(); }
    const std::map<cluster_no_t, std::size_t>& cluster_index() const noexcept { return cluster_index_; }

private:
    std::shared_ptr<const spe_report_contents_t> common_contents_;
    std::map<cluster_no_t, std::size_t> cluster_index_;
    std::vector<spe_column_properties_t> columns_;
};

class spe_report_t final : public samples_report_base_t {
public:
    // A report without data.
    spe_report_t();
    // Group 3 when the database holds it; group 4 besides when the capture
    // names two or more clusters. Fails "children != nullptr",
    // "common_contents->report_root != nullptr",
    // "common_contents->image_map != nullptr".
    spe_report_t(const db::read::db_metadata_model_t& db_metadata, std::unique_ptr<report_db_reader_t> report_root,
                 report_node_t spe_directory, std::unique_ptr<images::image_map_t> image_map,
                 profile_metadata_t profile_metadata, std::set<warning_t> warnings);
    ~spe_report_t() override;

    // "common_contents != nullptr" without data.
    const profile_metadata_t& get_symbol_source() const override;
    const images::image_map_t& get_image_map() const override;
    bool has_no_data() const override { return common_contents_ == nullptr; }
    std::set<profile::profiling_report_group_t> get_available_report_groups() const override;
    samples_report_group_t* get_report_group(profile::profiling_report_group_t group) override;
    const samples_report_group_t* get_report_group(profile::profiling_report_group_t group) const override;

private:
    std::shared_ptr<const spe_report_contents_t> common_contents_;
    std::unique_ptr<spe_report_group_t> all_cpus_;
    std::unique_ptr<spe_report_group_t> per_cluster_;
};

} // namespace vantor::analysis::report
