#pragma once

// The columns of an SPE report group: a fixed catalogue per CPU cluster whose
// cells are computed on demand from the raw SPE counters of a row.

#include "analysis/report/cell_value.hpp"
#include "analysis/report/column_info.hpp"
#include "core/types/ids.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace vantor::analysis::report {

// Raw counters per cluster in every row and in the totals.
inline constexpr std::size_t num_raw_spe_columns = 140;

// Index of a raw counter within one cluster's block.
enum class spe_raw_column_t : std::uint32_t {};

class spe_report_group_t {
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
};

} // namespace vantor::analysis::report
