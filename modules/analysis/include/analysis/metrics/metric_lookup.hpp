#pragma once

#include "analysis/metrics/metric_catalogue.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vantor::analysis::metrics {

// A metric found for a counter name. Everything points into the catalogue,
// except counter_set_name, which views the caller's counter name and is valid
// only as long as that is.
struct metric_lookup_result_t {
    std::string_view counter_set_name;
    cpu_variant_key_t variant_key; // of the set that supplied the metric, not necessarily the one asked for
    const metric_tree_node_t* tree_nodes;
    std::size_t tree_node_count;
    const metric_descriptor_t* descriptor;
    const cpu_metric_properties_t* properties;
};

// Resolves a metric counter name: the counter-set name, "_metric_", the metric
// name, and optionally "_common" or "_<first>_<second>" selecting a CPU variant.
// Any miss, malformed names included, is an empty result; nothing is allocated,
// thrown or logged.
std::optional<metric_lookup_result_t> find_metric_for_counter(std::string_view counter_name) noexcept;

// The same over a given catalogue.
std::optional<metric_lookup_result_t> find_metric_for_counter(const metric_catalogue_t& catalogue,
                                                              std::string_view counter_name) noexcept;

} // namespace vantor::analysis::metrics
