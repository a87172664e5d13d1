#pragma once

// The constant data from which the catalogue is built at load: the distinct
// metric sets and the counter sets that use them.

#include "analysis/metrics/cpu_metric_properties.hpp"
#include "analysis/metrics/metric_catalogue.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantor::analysis::metrics {

// One node of an analysis hierarchy written depth-first: a node's children
// are the rows that follow it with a depth one greater, up to the next row
// whose depth is not greater than its own.
struct metric_hierarchy_row_t {
    std::uint8_t depth;
    const metric_descriptor_t* metric;
};

// One distinct metric set. Its name map is filled from `table`; its tree is
// the hierarchy followed by the additional metrics, which are roots without
// children outside the hierarchy, in byte order of their names.
struct metric_set_data_t {
    std::span<const metric_table_row_t> table;
    std::span<const metric_hierarchy_row_t> hierarchy;
    std::span<const metric_descriptor_t* const> additional;
};

inline constexpr std::size_t metric_set_count = 30;

// Indexed by metric set number - 1.
extern const std::array<metric_set_data_t, metric_set_count> metric_sets;

// The metric table of the first metric set, 181 rows.
inline const std::span<const metric_table_row_t>& metric_table = metric_sets[0].table;

// One metric set of a counter set, with the CPU variant it serves.
struct counter_set_variant_t {
    cpu_variant_key_t key;
    const metric_set_data_t* set;
};

// One CPU counter set: the prefix of its CPU's counter names, the CPU's
// constant properties and its metric sets, the common one first.
struct counter_set_data_t {
    std::string_view name;
    cpu_metric_properties_t properties;
    std::span<const counter_set_variant_t> variants;
};

inline constexpr std::size_t counter_set_count = 45;

// In the order in which the catalogue takes them: of two counter sets with the
// same name, the first one stays.
extern const std::array<counter_set_data_t, counter_set_count> counter_sets;

} // namespace vantor::analysis::metrics
