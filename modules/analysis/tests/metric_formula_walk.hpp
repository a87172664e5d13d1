#pragma once

// Every formula with its metric name and variant, and walks over the metric
// sets, shared by the catalogue's tests.

#include "analysis/metrics/metric_catalogue.hpp"
#include "metrics/metric_descriptors.hpp"
#include "analysis/metrics/metric_sets.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantor::analysis::metrics::testing {

struct formula_t {
    std::string_view name;
    int variant;
    const metric_descriptor_t* descriptor;
};

inline const std::vector<formula_t>& all_formulas()
{
    static const std::vector<formula_t> formulas{
#define VANTOR_METRIC_FORMULA(name, variant) {#name, variant, &descriptors::name##_##variant},
#include "metrics/metric_formula_list.inc"
#undef VANTOR_METRIC_FORMULA
    };
    return formulas;
}

// The formula a descriptor belongs to, written as "name" or "name[n]".
inline std::string formula_of(const metric_descriptor_t* descriptor)
{
    for (const auto& formula : all_formulas()) {
        if (formula.descriptor == descriptor) {
            return std::string(formula.name) +
                   (formula.variant == 0 ? std::string() : "[" + std::to_string(formula.variant) + "]");
        }
    }
    return "<unknown descriptor>";
}

inline std::string_view metric_name_of(const metric_descriptor_t* descriptor)
{
    for (const auto& formula : all_formulas()) {
        if (formula.descriptor == descriptor) {
            return formula.name;
        }
    }
    return {};
}

// Depth-first, parents before children.
inline void for_each_node(const metric_tree_t& tree, const std::function<void(const metric_tree_node_t&)>& visit)
{
    for (const auto& node : tree) {
        visit(node);
        for_each_node(node.children, visit);
    }
}

// Formula of every node, keyed by metric name.
inline std::unordered_map<std::string_view, const metric_descriptor_t*> tree_metrics(const metric_tree_t& tree)
{
    std::unordered_map<std::string_view, const metric_descriptor_t*> metrics;
    for_each_node(tree,
                  [&](const metric_tree_node_t& node) { metrics.emplace(metric_name_of(node.metric), node.metric); });
    return metrics;
}

} // namespace vantor::analysis::metrics::testing
