#include "analysis/metrics/metric_lookup.hpp"

#include "metric_catalogue_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantor::analysis::metrics {
namespace {

using testing::fixture_catalogue_t;

struct found_t {
    std::string_view counter_set;
    cpu_variant_key_t key;
    const metric_descriptor_t* descriptor;
};

TEST(find_metric_for_counter, splits_the_name_and_chooses_the_cpu_variant)
{
    const fixture_catalogue_t f;
    const auto& d = f.d;
    const cpu_variant_key_t common = cpu_variant_key_t::common();
    const struct {
        std::string_view name;
        std::optional<found_t> expected;
    } cases[] = {
        // Too short, no separator, nothing after it.
        {"abcdefg", std::nullopt},
        {"_metric", std::nullopt},
        {"V_ipc_common", std::nullopt},
        {"V_metric_", std::nullopt},
        {"V_metric__common", std::nullopt},
        {"v_metric_ipc", std::nullopt},
        {"Q_metric_ipc", std::nullopt},
        // Common requests: the common set, else only the smallest variant.
        {"V_metric_ipc", found_t{"V", common, &d.v_ipc}},
        {"V_metric_ipc_common", found_t{"V", common, &d.v_ipc}},
        {"V_metric_retiring", found_t{"V", common, &d.v_retiring}},
        {"V_metric_frontend_bound", found_t{"V", {0, 0}, &d.v00_frontend_bound}},
        {"V_metric_frontend_bound_common", found_t{"V", {0, 0}, &d.v00_frontend_bound}},
        {"V_metric_only00", found_t{"V", {0, 0}, &d.v00_only}},
        {"V_metric_only03", std::nullopt},
        {"S_metric_m", found_t{"S", {0, 7}, &d.s07}},
        // A first number of 4294967295 is the common key.
        {"V_metric_frontend_bound_4294967295_0", found_t{"V", {0, 0}, &d.v00_frontend_bound}},
        {"V_metric_ipc_4294967295_9", found_t{"V", common, &d.v_ipc}},
        // Explicit variants, spelled with signs and leading zeros.
        {"V_metric_frontend_bound_0_3", found_t{"V", {0, 3}, &d.v03_frontend_bound}},
        {"V_metric_frontend_bound_+0_+3", found_t{"V", {0, 3}, &d.v03_frontend_bound}},
        {"V_metric_frontend_bound_00_0000000003", found_t{"V", {0, 3}, &d.v03_frontend_bound}},
        {"V_metric_only03_0_3", found_t{"V", {0, 3}, &d.v03_only}},
        {"V_metric_retiring_0_0", found_t{"V", {0, 0}, &d.v00_retiring}},
        {"S_metric_m_1_0", found_t{"S", {1, 0}, &d.s10}},
        {"S_metric_m_4294967294_0", found_t{"S", {-2, 0}, &d.s_high}},
        // Falling back to the common set: for a missing variant, or for a
        // metric that the variant set does not hold.
        {"V_metric_ipc_1_0", found_t{"V", common, &d.v_ipc}},
        {"V_metric_ipc_0_3", found_t{"V", common, &d.v_ipc}},
        {"A_metric_ipc_0_3", found_t{"A", common, &d.a_ipc}},
        {"V_metric_frontend_bound_1_0", std::nullopt},
        {"S_metric_m_2_0", std::nullopt},
        // A suffix that is not two numbers stays in the metric name.
        {"V_metric_odd_0_3x", found_t{"V", common, &d.v_odd}},
        {"V_metric_frontend_bound_0_3x", std::nullopt},
        {"V_metric_frontend_bound_0_-3", std::nullopt},
        {"V_metric_frontend_bound_-0_3", std::nullopt},
        {"V_metric_frontend_bound_0_", std::nullopt},
        {"V_metric_frontend_bound__3", std::nullopt},
        {"V_metric_frontend_bound_0_+", std::nullopt},
        {"V_metric_frontend_bound_0_++3", std::nullopt},
        {"V_metric_frontend_bound_0_4294967296", std::nullopt},
        {"V_metric_frontend_bound_4294967296_3", std::nullopt},
        {"V_metric_frontend_bound_99999999999999999999_3", std::nullopt},
        {"V_metric__0_3", std::nullopt},
        // The first separator splits; a later one belongs to the metric name.
        {"X_metric_Y_metric_ipc", found_t{"X", common, &d.x_metric}},
    };
    for (const auto& c : cases) {
        // A copy without a terminator right after the name's last character.
        const std::string storage = std::string(c.name) + "_0_3";
        const std::string_view name(storage.data(), c.name.size());
        const auto result = find_metric_for_counter(f.catalogue, name);
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.name;
        if (!result) {
            continue;
        }
        EXPECT_EQ(result->counter_set_name, c.expected->counter_set) << c.name;
        EXPECT_EQ(result->counter_set_name.data(), name.data()) << c.name;
        EXPECT_EQ(result->variant_key.first, c.expected->key.first) << c.name;
        EXPECT_EQ(result->variant_key.second, c.expected->key.second) << c.name;
        EXPECT_EQ(result->descriptor, c.expected->descriptor) << c.name;
    }
}

TEST(find_metric_for_counter, result_points_at_the_chosen_set_s_tree_and_the_cpu_properties)
{
    const fixture_catalogue_t f;
    const auto result = find_metric_for_counter(f.catalogue, "V_metric_frontend_bound_0_3");
    ASSERT_TRUE(result);
    const auto& set = f.catalogue.find(counter_set_key_t{"V", nullptr})->second.at({0, 3});
    EXPECT_EQ(result->tree_nodes, set.tree.data());
    EXPECT_EQ(result->tree_node_count, 2u);
    EXPECT_EQ(result->properties, &f.v_properties);
}

TEST(cpu_variant_key, common_keys_are_equal_and_hash_alike)
{
    const cpu_variant_key_hash_t hash;
    EXPECT_EQ((cpu_variant_key_t{-1, 7}), cpu_variant_key_t::common());
    EXPECT_EQ(hash({-1, 7}), hash({-1, 0}));
    EXPECT_NE((cpu_variant_key_t{0, 0}), cpu_variant_key_t::common());
    EXPECT_NE((cpu_variant_key_t{0, 3}), (cpu_variant_key_t{3, 0}));

    // FNV-1a of each field's four bytes, combined with the golden-ratio mix.
    EXPECT_EQ(cpu_variant_key_hash_t::hash({-1, 0}), 0x12fa7484e3187d01ull);
    EXPECT_EQ(cpu_variant_key_hash_t::hash({0, 0}), 0x230fffffc3dff00cull);
    EXPECT_EQ(cpu_variant_key_hash_t::hash({0, 3}), 0x8632f3dffc914827ull);
}

} // namespace
} // namespace vantor::analysis::metrics
