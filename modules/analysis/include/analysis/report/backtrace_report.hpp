#pragma once

// The samples report as the C interface and the loaders see it once
// generated: its report database opened for reading, its image map, its
// profile metadata and one report group per group the generator wrote
// (group 1, the metrics group, with derived CPU metric columns; every other
// a plain group of raw columns). A report without contents has no data.

#include <memory>
#include <set>

#include "analysis/metrics/metric_catalogue.hpp"
#include "analysis/report/backtrace_report_contents.hpp"
#include "analysis/report/samples_report_base.hpp"

namespace vantor::analysis::db::read {
struct counters_metadata_t;
} // namespace vantor::analysis::db::read

namespace vantor::analysis::report {

class backtrace_report_t final : public samples_report_base_t {
public:
    // A report without data.
    backtrace_report_t();
    // Builds a group per entry of the metadata's per-group columns; fails
    // "inserted", "contents->report_root != nullptr" or
    // "contents->image_map != nullptr".
    backtrace_report_t(const db::read::db_metadata_model_t& db_metadata,
                       std::unique_ptr<report_db_reader_t> report_root, report_node_t samples_node,
                       std::unique_ptr<images::image_map_t> image_map, const profile_metadata_t& profile_metadata,
                       std::set<warning_t> warnings);
    ~backtrace_report_t() override;

    // "contents != nullptr" without data.
    const profile_metadata_t& get_symbol_source() const override;
    const images::image_map_t& get_image_map() const override;
    bool has_no_data() const override { return contents_ == nullptr; }
    std::set<profile::profiling_report_group_t> get_available_report_groups() const override;
    samples_report_group_t* get_report_group(profile::profiling_report_group_t group) override;
    const samples_report_group_t* get_report_group(profile::profiling_report_group_t group) const override;

    // Null without data.
    const valid_report_contents_t* contents() const noexcept { return contents_.get(); }

private:
    std::unique_ptr<valid_report_contents_t> contents_;
};

// Group 1 of a samples report: its raw columns, then one column per derived
// CPU metric the capture makes computable, then the percentage columns. The
// metrics come from the capture's counters metrics and the catalogue (the
// library's own unless given). Metric names are lower-cased with Boost.Locale
// under the global locale, which must carry its conversion facets (zq_open
// installs such a locale); without them construction throws std::bad_cast.
std::unique_ptr<backtrace_report_group_base_t>
make_metrics_report_group(const valid_report_contents_t& contents,
                          const profile_metadata_t::per_group_column_info_t& column_info);
std::unique_ptr<backtrace_report_group_base_t>
make_metrics_report_group(const valid_report_contents_t& contents,
                          const profile_metadata_t::per_group_column_info_t& column_info,
                          const db::read::counters_metadata_t& counters, const metrics::metric_catalogue_t& catalogue);

} // namespace vantor::analysis::report
