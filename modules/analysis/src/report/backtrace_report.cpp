/*
 * Builds the report over recorded samples and hands out its report groups. The constructor gathers
 * the database reader, the samples node and the image map in one heap object, the contents, and
 * makes one group for each entry of the per-group column information. Groups point back into the
 * contents, which own them. A default-constructed report has no contents: the group queries then
 * answer with nothing, while the getters for the symbol source and the image map assert.
 */
#include "analysis/report/backtrace_report.hpp"

#include <utility>

#include "analysis/images/image_map.hpp"
#include "analysis/report/backtrace_sample_loader.hpp"
#include "analysis/report/call_stack.hpp"
#include "analysis/report/column_data_accumulator.hpp"
#include "analysis/report/samples_data.hpp"
#include "core/assertion_failure.hpp"

namespace vantor::analysis::report {
namespace {

using profile::profiling_report_group_t;

// This key gets its group from make_metrics_report_group. The generator opens its empty metrics
// stream under the same value.
constexpr profiling_report_group_t metrics_group{1};

// A group of raw columns only: its cells are the row's values.
class backtrace_report_group_t final : public backtrace_report_group_base_t {
public:
    backtrace_report_group_t(const valid_report_contents_t& contents, profiling_report_group_t group,
                             const profile_metadata_t::per_group_column_info_t& column_info)
        : contents_(&contents), group_(group), column_info_(&column_info)
    {}

    // The unnamed span plays no part, as a raw value is shown as it is. An empty row gives an
    // empty cell rather than a failed assertion.
    cell_value_t get_cell_value(std::size_t column, std::span<const counter_value_t>,
                                std::span<const counter_value_t> row) const override
    {
        if (row.empty()) {
            return {};
        }
        VANTOR_ASSERT_MSG(column < get_num_columns() && column < row.size(), "Invalid column index");
        return cell_value_t(row[column].value);
    }

    std::size_t get_num_columns() const override { return column_info_->get_columns().size(); }

    const column_info_t& get_column_info(std::size_t column) const override
    {
        const auto& columns = column_info_->get_columns();
        VANTOR_ASSERT_MSG(column < columns.size(), "Invalid column index");
        // The index doubles as the column's key, so the keys must run from 0 without gaps. With
        // keys 0 and 2 the size is 2, so index 1 passes the first check and fails the next one.
        const auto found = columns.find(profile::backtrace_column_uid_t{column});
        VANTOR_ASSERT_MSG(found != columns.end(), "Invalid column index");
        return found->second;
    }

    std::optional<samples_data_t>
    load_sample_data(executor_interface_t& executor, progress_monitor_t<simple_progress_step_t>& progress,
                     cancellation_predicate_t& cancellation, const time_and_thread_filter_t& filter,
                     const grouping_set_t& grouping, const load_options_t& options) const override
    {
        return load_backtrace_sample_data(*this, *contents_, group_, get_num_columns(), executor, progress,
                                          cancellation, filter, grouping, options);
    }

    bool accumulate_row_values(const profile::backtrace_sample_t& sample, const load_options_t&, bool,
                               call_stack_t& node, std::span<counter_value_t> totals, std::span<counter_value_t> row,
                               annotation_cursor_t* cursor) const override
    {
        // accumulate_column_value takes its cursor by reference, so a local one stands in when the
        // caller passes null.
        annotation_cursor_t inert;
        annotation_cursor_t& target = cursor != nullptr ? *cursor : inert;
        // Counters with the same uid add up, and the callee skips an invalid uid. The result is
        // true even for a sample without counters.
        for (const auto& counter : sample.counters) {
            accumulate_column_value(node, totals, row, target, counter.uid, counter.value);
        }
        return true;
    }

private:
    const valid_report_contents_t* contents_;
    profiling_report_group_t group_;
    const profile_metadata_t::per_group_column_info_t* column_info_;
};

} // namespace

backtrace_report_t::backtrace_report_t() : samples_report_base_t({})
{}

backtrace_report_t::backtrace_report_t(const db::read::db_metadata_model_t& db_metadata,
                                       std::unique_ptr<report_db_reader_t> report_root, report_node_t samples_node,
                                       std::unique_ptr<images::image_map_t> image_map,
                                       const profile_metadata_t& profile_metadata, std::set<warning_t> warnings)
    : samples_report_base_t(std::move(warnings))
{
    auto contents = std::unique_ptr<valid_report_contents_t>(new valid_report_contents_t{
        db_metadata, std::move(report_root), std::move(samples_node), std::move(image_map), profile_metadata, {}});
    // Walks the metadata reached through the contents, not the argument, because each raw column
    // group keeps a pointer to its column_info.
    for (const auto& [key, column_info] : contents->profile_metadata.get_per_group_column_info()) {
        std::unique_ptr<backtrace_report_group_base_t> group =
            key == metrics_group ? make_metrics_report_group(*contents, column_info)
                                 : std::make_unique<backtrace_report_group_t>(*contents, key, column_info);
        const bool inserted = contents->groups.try_emplace(key, std::move(group)).second;
        VANTOR_ASSERT_MSG(inserted, "inserted");
    }
    // Moving the owning pointer leaves the object where it is, so the addresses the groups hold
    // stay valid.
    contents_ = std::move(contents);
    VANTOR_ASSERT_MSG(contents_->report_root != nullptr, "contents->report_root != nullptr");
    VANTOR_ASSERT_MSG(contents_->image_map != nullptr, "contents->image_map != nullptr");
}

// Defined here, where the contents type is complete, because std::unique_ptr needs the full type
// to delete what it owns.
backtrace_report_t::~backtrace_report_t() = default;

const profile_metadata_t& backtrace_report_t::get_symbol_source() const
{
    VANTOR_ASSERT_MSG(contents_ != nullptr, "contents != nullptr");
    return contents_->profile_metadata;
}

const images::image_map_t& backtrace_report_t::get_image_map() const
{
    VANTOR_ASSERT_MSG(contents_ != nullptr, "contents != nullptr");
    return *contents_->image_map;
}

std::set<profiling_report_group_t> backtrace_report_t::get_available_report_groups() const
{
    std::set<profiling_report_group_t> groups;
    if (contents_ != nullptr) {
        for (const auto& [key, group] : contents_->groups) {
            groups.insert(key);
        }
    }
    return groups;
}

// Null means either that the report has no contents or that it lacks this group. The contents keep
// ownership of the group returned.
samples_report_group_t* backtrace_report_t::get_report_group(profiling_report_group_t group)
{
    if (contents_ == nullptr) {
        return nullptr;
    }
    const auto found = contents_->groups.find(group);
    return found == contents_->groups.end() ? nullptr : found->second.get();
}

const samples_report_group_t* backtrace_report_t::get_report_group(profiling_report_group_t group) const
{
    // The non-const overload only looks the group up, so casting const away modifies nothing, and
    // the result is const again on return.
    return const_cast<backtrace_report_t*>(this)->get_report_group(group);
}

} // namespace vantor::analysis::report
