// Builds the catalogue of every counter set's metric sets while the library
// loads. The inputs are constant-initialised tables, so nothing here depends
// on the order in which other translation units are initialised.

#include "analysis/metrics/metric_catalogue.hpp"

#include "analysis/metrics/metric_catalogue_builder.hpp"
#include "analysis/metrics/metric_sets.hpp"

#include <utility>

namespace vantor::analysis::metrics {

namespace {

// Appends the rows of one subtree, starting at `row`, to `nodes`; returns the
// first row after it.
std::size_t append_subtree(metric_tree_t& nodes, std::span<const metric_hierarchy_row_t> rows, std::size_t row)
{
    const std::uint8_t depth = rows[row].depth;
    auto& node = nodes.emplace_back(metric_tree_node_t{rows[row].metric, {}, true});
    ++row;
    while (row < rows.size() && rows[row].depth > depth) {
        row = append_subtree(node.children, rows, row);
    }
    return row;
}

} // namespace

cpu_metric_set_t build_metric_set(const metric_set_data_t& data)
{
    cpu_metric_set_t set;
    set.metrics.reserve(data.table.size());
    for (const auto& row : data.table) {
        set.metrics.emplace(row.name, row.descriptor); // a repeated name keeps its first formula
    }
    for (std::size_t row = 0; row < data.hierarchy.size();) {
        row = append_subtree(set.tree, data.hierarchy, row);
    }
    for (const metric_descriptor_t* metric : data.additional) {
        set.tree.push_back(metric_tree_node_t{metric, {}, false});
    }
    return set;
}

metric_catalogue_t build_metric_catalogue(std::span<const counter_set_data_t> counter_sets)
{
    metric_catalogue_t catalogue;
    catalogue.reserve(counter_sets.size());
    for (const auto& counter_set : counter_sets) {
        const counter_set_key_t key{counter_set.name, &counter_set.properties};
        if (catalogue.contains(key)) {
            continue; // the first counter set of a name stays
        }
        cpu_variant_map_t variants;
        variants.reserve(counter_set.variants.size());
        for (const auto& variant : counter_set.variants) {
            variants.emplace(variant.key, build_metric_set(*variant.set));
        }
        catalogue.emplace(key, std::move(variants));
    }
    return catalogue;
}

// Built during the library's static initialisation, before any exported
// function can run, and destroyed at process exit.
const metric_catalogue_t metric_catalogue = build_metric_catalogue(counter_sets);

} // namespace vantor::analysis::metrics
