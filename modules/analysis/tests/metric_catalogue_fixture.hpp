/*
 * Builds a hand-made metric catalogue in the constructor of one struct. The map keys and metric
 * sets point at properties and descriptors that live in the same struct, so a test keeps the
 * fixture alive for as long as it uses anything found in the catalogue.
 */
#pragma once

// A small catalogue in the shape of the library's: a counter set with only a
// common set, one with a common set and two variant sets (the common set
// lacking some metrics that both variants hold), and one without a common set.

#include "analysis/metrics/metric_catalogue.hpp"

#include <string_view>

namespace vantor::analysis::metrics::testing {

// Distinct descriptors; the lookup only compares their addresses.
inline constexpr metric_descriptor_t descriptor(metric_group_t group)
{
    return {nullptr, nullptr, group, {}, "percent", metric_value_kind_t::percent, false};
}

// Members of the same group, such as a_ipc, v_ipc and x_metric, are built with equal contents, so
// a test has to compare pointers to tell which one was found.
struct fixture_descriptors_t {
    metric_descriptor_t a_ipc = descriptor(metric_group_t::ipc);
    metric_descriptor_t v_ipc = descriptor(metric_group_t::ipc);
    metric_descriptor_t v_retiring = descriptor(metric_group_t::retiring);
    metric_descriptor_t v_odd = descriptor(metric_group_t::branch);
    metric_descriptor_t v00_frontend_bound = descriptor(metric_group_t::frontend_bound);
    metric_descriptor_t v00_retiring = descriptor(metric_group_t::retiring);
    metric_descriptor_t v00_only = descriptor(metric_group_t::cme);
    metric_descriptor_t v03_frontend_bound = descriptor(metric_group_t::frontend_bound);
    metric_descriptor_t v03_only = descriptor(metric_group_t::cme);
    metric_descriptor_t x_metric = descriptor(metric_group_t::ipc);
    metric_descriptor_t s07 = descriptor(metric_group_t::cpi);
    metric_descriptor_t s10 = descriptor(metric_group_t::cpi);
    metric_descriptor_t s_high = descriptor(metric_group_t::cpi);
};

// The descriptors and properties are declared before the catalogue, so they are constructed first
// and destroyed last, and the pointers held by the catalogue stay valid throughout.
struct fixture_catalogue_t {
    fixture_descriptors_t d;
    cpu_metric_properties_t a_properties{3, 0, 0};
    cpu_metric_properties_t v_properties{5, 1, 3};
    cpu_metric_properties_t x_properties{0, 0, 0};
    cpu_metric_properties_t s_properties{8, 0, 0};
    metric_catalogue_t catalogue;

    // Fills both halves of a metric set from one list: the name map, and a flat tree of childless
    // hierarchy roots in the order of the list.
    static cpu_metric_set_t
    set(std::initializer_list<std::pair<const std::string_view, const metric_descriptor_t*>> metrics)
    {
        cpu_metric_set_t result;
        result.metrics = metric_name_map_t(metrics);
        for (const auto& [name, descriptor] : metrics) {
            result.tree.push_back({descriptor, {}, true});
        }
        return result;
    }

    fixture_catalogue_t()
    {
        cpu_variant_map_t a;
        a.emplace(cpu_variant_key_t::common(), set({{"ipc", &d.a_ipc}}));
        catalogue.emplace(counter_set_key_t{"A", &a_properties}, std::move(a));

        cpu_variant_map_t v;
        // frontend_bound is left out here but held by both variants below, while retiring is here
        // and in {0, 0} but not in {0, 3}. The name odd_0_3x looks like a version suffix until its
        // last letter.
        v.emplace(cpu_variant_key_t::common(),
                  set({{"ipc", &d.v_ipc}, {"retiring", &d.v_retiring}, {"odd_0_3x", &d.v_odd}}));
        v.emplace(
            cpu_variant_key_t{0, 0},
            set({{"frontend_bound", &d.v00_frontend_bound}, {"retiring", &d.v00_retiring}, {"only00", &d.v00_only}}));
        v.emplace(cpu_variant_key_t{0, 3}, set({{"frontend_bound", &d.v03_frontend_bound}, {"only03", &d.v03_only}}));
        catalogue.emplace(counter_set_key_t{"V", &v_properties}, std::move(v));

        cpu_variant_map_t x;
        // The metric name itself contains _metric_, so the counter name X_metric_Y_metric_ipc can
        // be split in two places.
        x.emplace(cpu_variant_key_t::common(), set({{"Y_metric_ipc", &d.x_metric}}));
        catalogue.emplace(counter_set_key_t{"X", &x_properties}, std::move(x));

        // No common set; the smallest key in unsigned order is {0, 7}.
        cpu_variant_map_t s;
        // Signed order would put {-2, 0} first; read as unsigned, -2 is a huge number and sorts
        // last. Each set maps m to its own descriptor, so the result shows which key was chosen.
        s.emplace(cpu_variant_key_t{-2, 0}, set({{"m", &d.s_high}}));
        s.emplace(cpu_variant_key_t{1, 0}, set({{"m", &d.s10}}));
        s.emplace(cpu_variant_key_t{0, 7}, set({{"m", &d.s07}}));
        catalogue.emplace(counter_set_key_t{"S", &s_properties}, std::move(s));
    }

    // A copied catalogue would still point at the descriptors and properties of the source object.
    fixture_catalogue_t(const fixture_catalogue_t&) = delete;
    fixture_catalogue_t& operator=(const fixture_catalogue_t&) = delete;
};

} // namespace vantor::analysis::metrics::testing
