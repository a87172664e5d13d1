#include "analysis/metrics/metric_lookup.hpp"

#include "metric_formula_walk.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantor::analysis::metrics {
namespace {

using testing::formula_of;

constexpr std::size_t versioned_counter_set = 40; // counter set 41

std::string counter_name(std::size_t counter_set, std::string_view metric)
{
    return std::string(counter_sets[counter_set].name) + "_metric_" + std::string(metric);
}

const cpu_variant_map_t& variants_of(std::size_t counter_set)
{
    return metric_catalogue.at(counter_set_key_t{counter_sets[counter_set].name, nullptr});
}

// The selection rules on the one counter set with version sets: common set
// (-1.0) and the complete sets of versions 0.0 and 0.3.
TEST(metric_catalogue_lookup, versioned_counter_set_selects_by_version)
{
    const auto& variants = variants_of(versioned_counter_set);
    const struct {
        std::string_view metric;
        const char* formula; // nullptr: not found
        cpu_variant_key_t version;
    } cases[] = {
        {"frontend_bound_0_3", "frontend_bound[2]", {0, 3}},
        {"bad_speculation_0_3", "bad_speculation[2]", {0, 3}},
        {"retiring_0_0", "retiring[1]", {0, 0}},
        {"retiring", "retiring", {-1, 0}},
        {"retiring_0_3", "retiring", {-1, 0}}, // the common formula serves version 0.3
        {"ipc_0_3", "ipc", {-1, 0}},
        {"ipc_1_0", "ipc", {-1, 0}},
        {"backend_bound_0_0", "backend_bound[1]", {-1, 0}},
        // No common formula: the smallest version answers.
        {"frontend_bound", "frontend_bound[1]", {0, 0}},
        {"frontend_bound_common", "frontend_bound[1]", {0, 0}},
        {"bad_speculation", "bad_speculation[1]", {0, 0}},
        {"frontend_bound_1_0", nullptr, {}},
        {"frontend_bound_1", nullptr, {}},
        {"retiring_1", nullptr, {}},
        {"frontend_core_bound", nullptr, {}},
        {"frontend_core_bound_0_0", nullptr, {}},
    };
    for (const auto& [metric, formula, version] : cases) {
        SCOPED_TRACE(std::string(metric));
        const std::string name = counter_name(versioned_counter_set, metric);
        const auto result = find_metric_for_counter(name);
        ASSERT_EQ(result.has_value(), formula != nullptr);
        if (!result) {
            continue;
        }
        EXPECT_EQ(formula_of(result->descriptor), formula);
        EXPECT_EQ(result->variant_key, version);
        const auto& set = variants.at(version);
        EXPECT_EQ(result->tree_nodes, set.tree.data());
        EXPECT_EQ(result->tree_node_count, set.tree.size());
        EXPECT_EQ(result->properties, &counter_sets[versioned_counter_set].properties);
        EXPECT_EQ(result->counter_set_name.data(), name.data());
        EXPECT_EQ(result->counter_set_name, counter_sets[versioned_counter_set].name);
    }
}

// Every metric of every CPU is found under its counter name with the formula
// and tree of that CPU's common set, whatever version is asked for.
TEST(metric_catalogue_lookup, every_common_metric_is_found_by_counter_name)
{
    for (std::size_t index = 0; index < counter_sets.size(); ++index) {
        const auto& common = variants_of(index).at(cpu_variant_key_t::common());
        for (const auto& [metric, descriptor] : common.metrics) {
            for (const std::string suffix : {"", "_common", "_7_1"}) {
                const auto name = counter_name(index, std::string(metric) + suffix);
                const auto result = find_metric_for_counter(name);
                ASSERT_TRUE(result.has_value()) << name;
                EXPECT_EQ(result->descriptor, descriptor) << name;
                EXPECT_EQ(result->tree_nodes, common.tree.data()) << name;
                EXPECT_EQ(result->properties, &counter_sets[index].properties) << name;
            }
        }
    }
}

TEST(metric_catalogue_lookup, misses)
{
    std::string shouted = counter_name(0, "ipc");
    for (std::size_t i = 0; i < counter_sets[0].name.size(); ++i) {
        shouted[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(shouted[i])));
    }
    ASSERT_NE(shouted, counter_name(0, "ipc"));
    const std::string cases[] = {
        shouted,                          // counter-set names are case-sensitive
        counter_name(4, "backend_bound"), // no slot-based metric without slots
        counter_name(4, "retiring_0_3"),
        counter_name(4, "frontend_core_bound"), // a metric of other CPUs only
        counter_name(0, "barrier_percentage"),
        "unknown_cpu_metric_ipc",
        std::string(counter_sets[0].name) + "_ipc",
    };
    for (const auto& name : cases) {
        EXPECT_FALSE(find_metric_for_counter(name).has_value()) << name;
    }
    // The slots-0 CPU still resolves its instruction and cache metrics.
    EXPECT_EQ(formula_of(find_metric_for_counter(counter_name(4, "ipc"))->descriptor), "ipc");
    EXPECT_EQ(formula_of(find_metric_for_counter(counter_name(4, "l1d_cache_mpki"))->descriptor), "l1d_cache_mpki[1]");
}

} // namespace
} // namespace vantor::analysis::metrics
