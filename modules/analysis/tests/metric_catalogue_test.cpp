/*
 * Checks the library's catalogue against tables of expected counts and against structural rules,
 * then feeds small hand-written inputs to the builder functions. Helpers turn a metric set into
 * something easy to compare: four counts, or a set of formula labels. Counter sets are reached by
 * a zero-based index into counter_sets, whereas the expectation tables and failure messages number
 * counter sets and metric sets from 1. The tests only read the shared catalogue, so their order
 * does not matter.
 */
#include "metric_formula_walk.hpp"
#include "analysis/metrics/metric_catalogue_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace vantor::analysis::metrics {
namespace {

using testing::for_each_node;
using testing::formula_of;
using testing::metric_name_of;
using testing::tree_metrics;

// Four counts that stand in for a whole metric set, so one table row can describe it. The
// defaulted equality serves EXPECT_EQ, and the stream operator makes a failure print as
// 181/181/11/22, in field order.
struct set_shape_t {
    std::size_t nodes;
    std::size_t metrics;
    std::size_t hierarchy_roots;
    std::size_t additional;

    friend bool operator==(const set_shape_t&, const set_shape_t&) = default;
    friend std::ostream& operator<<(std::ostream& out, const set_shape_t& shape)
    {
        return out << shape.nodes << "/" << shape.metrics << "/" << shape.hierarchy_roots << "/" << shape.additional;
    }
};

// Nodes are counted at all depths, the two root counts at the top level only, so hierarchy_roots
// plus additional equals the size of set.tree. Metric set 5 is expected as 9/9/8/1: its 8 + 1
// roots are already all 9 nodes, so none of them has a child.
set_shape_t shape_of(const cpu_metric_set_t& set)
{
    set_shape_t shape{0, set.metrics.size(), 0, 0};
    for_each_node(set.tree, [&](const metric_tree_node_t&) { ++shape.nodes; });
    for (const auto& root : set.tree) {
        // The conditional yields one of the two fields as an lvalue, so the increment lands in the
        // chosen counter.
        ++(root.in_hierarchy ? shape.hierarchy_roots : shape.additional);
    }
    return shape;
}

// Nodes, metrics, hierarchy roots and additional metrics of metric sets 1 to 30.
constexpr set_shape_t expected_shapes[] = {
    {181, 181, 11, 22}, {212, 212, 11, 32}, {209, 209, 11, 31}, {212, 212, 11, 32}, {9, 9, 8, 1},      {14, 14, 9, 1},
    {41, 41, 7, 2},     {31, 31, 11, 6},    {43, 43, 6, 5},     {26, 26, 11, 4},    {45, 45, 6, 5},    {49, 49, 4, 7},
    {49, 49, 6, 7},     {79, 79, 8, 9},     {47, 47, 8, 2},     {78, 78, 8, 7},     {60, 60, 6, 14},   {83, 83, 8, 26},
    {91, 91, 8, 15},    {93, 93, 8, 15},    {13, 13, 6, 1},     {31, 31, 6, 2},     {49, 49, 4, 6},    {59, 59, 8, 13},
    {60, 60, 6, 21},    {49, 3, 8, 0},      {49, 2, 8, 0},      {62, 62, 8, 13},    {101, 101, 8, 15}, {95, 95, 8, 15},
};

// common_set is the number of a metric set counted from 1, so expected_shapes is indexed with one
// less. Several counter sets may name the same metric set: 5, 6 and 8 all expect set 5.
struct counter_set_expectation_t {
    cpu_metric_properties_t properties;
    int common_set;
};

// Counter sets 1 to 45: properties record and common metric set. Counter set
// 41 also holds sets 26 (version 0.0) and 27 (version 0.3).
constexpr counter_set_expectation_t expected_counter_sets[] = {
    {{3, 0, 0}, 1},  {{10, 0, 0}, 2},  {{5, 0, 0}, 3},   {{10, 0, 0}, 4},  {{0, 0, 0}, 5},   {{0, 0, 0}, 5},
    {{0, 0, 0}, 6},  {{0, 0, 0}, 5},   {{0, 0, 0}, 7},   {{0, 0, 0}, 8},   {{0, 0, 0}, 9},   {{0, 0, 0}, 9},
    {{0, 0, 0}, 8},  {{0, 0, 0}, 10},  {{0, 0, 0}, 11},  {{0, 0, 0}, 12},  {{0, 0, 0}, 12},  {{6, 0, 0}, 13},
    {{6, 0, 0}, 13}, {{6, 0, 0}, 13},  {{1, 0, 0}, 14},  {{8, 0, 0}, 15},  {{3, 0, 0}, 16},  {{3, 0, 0}, 16},
    {{5, 0, 0}, 17}, {{8, 0, 0}, 17},  {{8, 0, 0}, 17},  {{5, 0, 0}, 17},  {{5, 0, 0}, 18},  {{5, 0, 0}, 18},
    {{5, 0, 0}, 19}, {{8, 0, 0}, 13},  {{8, 0, 0}, 13},  {{10, 0, 0}, 20}, {{10, 0, 0}, 20}, {{0, 0, 0}, 21},
    {{0, 0, 0}, 22}, {{0, 0, 0}, 22},  {{5, 0, 0}, 23},  {{8, 4, 0}, 24},  {{5, 1, 3}, 25},  {{8, 1, 3}, 28},
    {{5, 0, 0}, 29}, {{10, 0, 0}, 30}, {{10, 0, 0}, 30},
};

constexpr std::size_t versioned_counter_set = 40; // index of counter set 41

// The stored keys carry a properties pointer but the key built here has null, which works because
// keys are matched by name alone.
const cpu_variant_map_t& variants_of(std::size_t counter_set)
{
    const auto entry = metric_catalogue.find(counter_set_key_t{counter_sets[counter_set].name, nullptr});
    EXPECT_NE(entry, metric_catalogue.end()) << counter_sets[counter_set].name;
    return entry->second;
}

// Uses at(), which throws if there is no common set, so a test relying on one fails instead of
// going on with an empty set.
const cpu_metric_set_t& common_set_of(std::size_t counter_set)
{
    return variants_of(counter_set).at(cpu_variant_key_t::common());
}

// Labels carry the formula variant, as in retiring[1], with no bracket for formula zero. Comparing
// labels therefore notices a wrong variant that comparing plain names would let through.
std::set<std::string> formulas_of(const metric_name_map_t& metrics)
{
    std::set<std::string> formulas;
    for (const auto& [name, descriptor] : metrics) {
        formulas.insert(formula_of(descriptor));
    }
    return formulas;
}

TEST(metric_catalogue, counter_sets_have_their_properties_and_metric_sets)
{
    // Together with the lookup of each expected name below, the exact size rules out additional
    // counter sets that the table does not list.
    ASSERT_EQ(metric_catalogue.size(), 45u);
    for (std::size_t index = 0; index < std::size(expected_counter_sets); ++index) {
        SCOPED_TRACE("counter set " + std::to_string(index + 1));
        const auto& expected = expected_counter_sets[index];
        const auto entry = metric_catalogue.find(counter_set_key_t{counter_sets[index].name, nullptr});
        ASSERT_NE(entry, metric_catalogue.end());
        const auto& properties = *entry->first.properties;
        EXPECT_EQ(
            std::tie(properties.slots, properties.frontend_mispredict_factor, properties.backend_mispredict_factor),
            std::tie(expected.properties.slots, expected.properties.frontend_mispredict_factor,
                     expected.properties.backend_mispredict_factor));

        const auto& variants = entry->second;
        // Maps a version to the number of its metric set. Each counter set starts with the common
        // version -1.0; counter set 41 gains two more, so it must hold exactly three variants and
        // the others exactly one.
        std::map<std::pair<int, int>, int> expected_sets{{{-1, 0}, expected.common_set}};
        if (index == versioned_counter_set) {
            expected_sets.insert({{{0, 0}, 26}, {{0, 3}, 27}});
        }
        ASSERT_EQ(variants.size(), expected_sets.size());
        for (const auto& [version, set] : expected_sets) {
            const auto variant = variants.find(cpu_variant_key_t{version.first, version.second});
            ASSERT_NE(variant, variants.end()) << version.first << "." << version.second;
            // Set numbers start at 1, hence the subtraction. For counter set 41 and version 0.3
            // the number is 27, so element 26 applies: 49 nodes but only 2 mapped metrics.
            EXPECT_EQ(shape_of(variant->second), expected_shapes[set - 1]) << "metric set " << set;
        }
    }
}

// Each tree names a metric once; the additional metrics are childless roots
// after the hierarchy, in byte order; a common set maps exactly its tree's
// formulas.
TEST(metric_catalogue, every_set_keeps_the_tree_invariants)
{
    for (std::size_t index = 0; index < counter_sets.size(); ++index) {
        for (const auto& [version, set] : variants_of(index)) {
            SCOPED_TRACE("counter set " + std::to_string(index + 1) + " version " + std::to_string(version.first) +
                         "." + std::to_string(version.second));
            // A multiset keeps repeated names, so if a name occurs twice in the tree it is larger
            // than the std::set made from it below.
            std::multiset<std::string_view> names;
            for_each_node(set.tree, [&](const metric_tree_node_t& node) {
                names.insert(metric_name_of(node.metric));
                if (!node.in_hierarchy) {
                    EXPECT_TRUE(node.children.empty()) << formula_of(node.metric);
                }
            });
            EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());

            // Splits the roots into hierarchy and additional metrics. With no additional metric
            // this is the end iterator, and the two checks that follow pass on an empty range.
            const auto first_additional = std::find_if(
                set.tree.begin(), set.tree.end(), [](const metric_tree_node_t& root) { return !root.in_hierarchy; });
            EXPECT_TRUE(std::all_of(first_additional, set.tree.end(),
                                    [](const metric_tree_node_t& root) { return !root.in_hierarchy; }));
            // is_sorted accepts equal neighbours; a repeated name is caught by the uniqueness
            // check above.
            EXPECT_TRUE(std::is_sorted(first_additional, set.tree.end(),
                                       [](const metric_tree_node_t& a, const metric_tree_node_t& b) {
                                           return metric_name_of(a.metric) < metric_name_of(b.metric);
                                       }));
            for_each_node(set.tree, [&](const metric_tree_node_t& node) {
                // A node whose address lies within the storage of the root vector is a root; any
                // other node sits deeper and must belong to the hierarchy. This relies on the walk
                // handing out references to the nodes themselves, not copies.
                if (&node < set.tree.data() || &node >= set.tree.data() + set.tree.size()) {
                    EXPECT_TRUE(node.in_hierarchy) << formula_of(node.metric) << " below a root";
                }
            });

            // A first version number of -1 marks the common set. Its tree and name map must agree
            // in both directions, on names as well as descriptors. Version sets are left out
            // because they map fewer names than their tree holds.
            if (version.first == -1) {
                std::map<std::string_view, const metric_descriptor_t*> from_tree;
                for (const auto& [name, descriptor] : tree_metrics(set.tree)) {
                    from_tree.emplace(name, descriptor);
                }
                EXPECT_EQ(from_tree, (std::map<std::string_view, const metric_descriptor_t*>(set.metrics.begin(),
                                                                                             set.metrics.end())));
            } else {
                EXPECT_EQ(first_additional, set.tree.end()) << "a version set lists no additional metrics";
            }
        }
    }
}

// A version set is complete for its version but maps only what differs from
// the common set of its counter set.
TEST(metric_catalogue, version_sets_map_only_what_the_common_set_lacks)
{
    const auto& variants = variants_of(versioned_counter_set);
    const auto& common = variants.at(cpu_variant_key_t::common());
    const struct {
        cpu_variant_key_t version;
        std::set<std::string> formulas;
    } cases[] = {
        {{0, 0}, {"bad_speculation[1]", "frontend_bound[1]", "retiring[1]"}},
        {{0, 3}, {"bad_speculation[2]", "frontend_bound[2]"}},
    };
    for (const auto& [version, formulas] : cases) {
        const auto& set = variants.at(version);
        EXPECT_EQ(formulas_of(set.metrics), formulas) << version.first << "." << version.second;
        // Recomputes for each tree node whether it should be mapped: yes if the common set lacks
        // the name or holds it with another descriptor. Version 0.0 maps retiring[1] because the
        // common set has retiring with formula zero. A name that is not mapped is answered from
        // the common set, so leaving out one that differs would return the wrong formula.
        for (const auto& [name, descriptor] : tree_metrics(set.tree)) {
            const auto in_common = common.metrics.find(name);
            const bool differs = in_common == common.metrics.end() || in_common->second != descriptor;
            EXPECT_EQ(set.metrics.contains(name), differs) << formula_of(descriptor);
        }
    }
    const auto& version_0_0 = variants.at(cpu_variant_key_t{0, 0});
    // Has to be an assertion, since the next lines index the third root.
    ASSERT_GE(version_0_0.tree.size(), 3u);
    EXPECT_EQ(formula_of(version_0_0.tree[2].metric), "frontend_bound[1]");
    // The children come with the version's own tree although they are not in its name map, which
    // holds three entries.
    EXPECT_EQ(version_0_0.tree[2].children.size(), 6u);
}

// Looks at the name maps of the common sets only; that those maps agree with their trees is the
// job of every_set_keeps_the_tree_invariants.
TEST(metric_catalogue, metrics_shared_by_every_cpu)
{
    for (std::size_t index = 0; index < counter_sets.size(); ++index) {
        const auto& metrics = common_set_of(index).metrics;
        for (std::string_view name : {"branch_mpki", "cpi", "ipc", "l1d_cache_miss_ratio", "l1d_cache_mpki",
                                      "l1i_cache_miss_ratio", "l1i_cache_mpki"}) {
            EXPECT_TRUE(metrics.contains(name)) << name << " in counter set " << index + 1;
        }
    }
}

// SME-unit metrics exist only for the four CPUs with that unit; slot-based
// metrics only for CPUs with a known slot count.
TEST(metric_catalogue, cpu_specific_metrics_only_where_the_cpu_supports_them)
{
    // Matches cme and sme anywhere in the name, so backend_cme_busy_bound counts, but streaming_
    // and za_ only at its start.
    const auto is_sme_unit_metric = [](std::string_view name) {
        return name.find("cme") != std::string_view::npos || name.find("sme") != std::string_view::npos ||
               name.starts_with("streaming_") || name.starts_with("za_");
    };
    // Compares whole names, so a longer name such as frontend_core_bound is not taken for a
    // slot-based metric.
    const auto is_slot_based = [](std::string_view name) {
        return name == "backend_bound" || name == "bad_speculation" || name == "frontend_bound" || name == "retiring";
    };
    for (std::size_t index = 0; index < counter_sets.size(); ++index) {
        // Depends on the order of counter_sets: the CPUs with the unit must stay the first four
        // entries.
        const bool has_sme_unit = index < 4;
        const bool has_slots = counter_sets[index].properties.slots != 0;
        bool any_sme_unit_metric = false;
        for (const auto& [version, set] : variants_of(index)) {
            // Walks the trees instead of the name maps, because a version set maps only its
            // differences and would hide the rest.
            for (const auto& [name, descriptor] : tree_metrics(set.tree)) {
                any_sme_unit_metric = any_sme_unit_metric || is_sme_unit_metric(name);
                EXPECT_TRUE(has_sme_unit || !is_sme_unit_metric(name)) << name << " in counter set " << index + 1;
                // Works in one direction only: without slots these metrics are forbidden, but a
                // CPU with slots is not required to have them.
                EXPECT_TRUE(has_slots || !is_slot_based(name)) << name << " in counter set " << index + 1;
            }
        }
        // Adds the other direction for the SME unit: a CPU that has it must show at least one such
        // metric in some version, so the name test above cannot pass by matching nothing.
        EXPECT_EQ(any_sme_unit_metric, has_sme_unit) << "counter set " << index + 1;
    }
}

// Two CPUs with the same metrics but for one formula.
TEST(metric_catalogue, sets_two_and_four_differ_in_one_formula)
{
    std::vector<std::pair<std::string, std::string>> differences;
    // Walks two trees in step, pairing nodes by position. It is a std::function because the lambda
    // has to call itself through the captured reference.
    std::function<void(const metric_tree_t&, const metric_tree_t&)> compare = [&](const metric_tree_t& a,
                                                                                  const metric_tree_t& b) {
        // Stops this level before b is indexed past its end. The assertion returns from the
        // current call only, so the callers carry on with their remaining nodes.
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t node = 0; node < a.size(); ++node) {
            EXPECT_EQ(a[node].in_hierarchy, b[node].in_hierarchy);
            if (a[node].metric != b[node].metric) {
                differences.emplace_back(formula_of(a[node].metric), formula_of(b[node].metric));
            }
            compare(a[node].children, b[node].children);
        }
    };
    // Indexes 1 and 3 are counter sets 2 and 4, whose common sets are metric sets 2 and 4.
    compare(common_set_of(1).tree, common_set_of(3).tree);
    EXPECT_EQ(differences, (std::vector<std::pair<std::string, std::string>>{
                               {"backend_cme_busy_bound[1]", "backend_cme_busy_bound"}}));
}

// The analysis hierarchy is held as depth-coded rows; a name listed twice keeps
// its first formula.
TEST(metric_catalogue_builder, builds_nested_tree_and_first_wins_name_map)
{
    using namespace descriptors;
    // retiring is listed twice with different formulas so that the name map has to choose; the
    // first row must win.
    const metric_table_row_t table[] = {
        {"cpi", &cpi_0}, {"ipc", &ipc_0}, {"retiring", &retiring_1}, {"retiring", &retiring_2}};
    // Rows are in pre-order, each with its depth: a row hangs below the nearest earlier row that
    // is one level shallower. crypto_percentage_0 at depth 2 goes under branch_percentage_0, and
    // load_percentage_0, back at depth 1, becomes the second child of retiring_1.
    const metric_hierarchy_row_t hierarchy[] = {{0, &ipc_0},
                                                {0, &retiring_1},
                                                {1, &branch_percentage_0},
                                                {2, &crypto_percentage_0},
                                                {1, &load_percentage_0},
                                                {0, &bad_speculation_0}};
    const metric_descriptor_t* const additional[] = {&cpi_0};

    const auto set = build_metric_set({table, hierarchy, additional});

    // The map is filled from the table alone: branch_percentage and bad_speculation are in the
    // hierarchy but not here.
    EXPECT_EQ(formulas_of(set.metrics), (std::set<std::string>{"cpi", "ipc", "retiring[1]"}));
    // Three rows of depth 0 plus one additional metric, which comes last.
    ASSERT_EQ(set.tree.size(), 4u);
    EXPECT_EQ(set.tree[0].metric, &ipc_0);
    EXPECT_TRUE(set.tree[0].children.empty());
    const auto& retiring = set.tree[1];
    ASSERT_EQ(retiring.children.size(), 2u);
    EXPECT_EQ(retiring.children[0].metric, &branch_percentage_0);
    ASSERT_EQ(retiring.children[0].children.size(), 1u);
    EXPECT_EQ(retiring.children[0].children[0].metric, &crypto_percentage_0);
    EXPECT_EQ(retiring.children[1].metric, &load_percentage_0);
    EXPECT_EQ(set.tree[2].metric, &bad_speculation_0);
    EXPECT_TRUE(set.tree[2].in_hierarchy);
    EXPECT_EQ(set.tree[3].metric, &cpi_0);
    EXPECT_FALSE(set.tree[3].in_hierarchy);
}

TEST(metric_catalogue_builder, first_counter_set_of_a_name_stays_and_each_holds_its_own_sets)
{
    // Two metric sets of clearly different size, 9 and 181 metrics, so the size found later tells
    // which input row was used.
    const counter_set_variant_t small[] = {{cpu_variant_key_t::common(), &metric_sets[4]}};
    const counter_set_variant_t large[] = {{cpu_variant_key_t::common(), &metric_sets[0]}};
    const counter_set_data_t input[] = {
        {"cpu_a", {0, 0, 0}, small}, {"cpu_b", {0, 0, 0}, small}, {"cpu_a", {3, 0, 0}, large}};

    const auto catalogue = build_metric_catalogue(input);

    ASSERT_EQ(catalogue.size(), 2u);
    const auto a = catalogue.find(counter_set_key_t{"cpu_a", nullptr});
    const auto b = catalogue.find(counter_set_key_t{"cpu_b", nullptr});
    ASSERT_NE(a, catalogue.end());
    ASSERT_NE(b, catalogue.end());
    // The key points into the input row instead of holding a copy, so the input has to outlive the
    // catalogue.
    EXPECT_EQ(a->first.properties, &input[0].properties);
    // Nine metrics means the second cpu_a row, with its 181, neither replaced nor extended the
    // first.
    EXPECT_EQ(a->second.at(cpu_variant_key_t::common()).metrics.size(), 9u);
    // Both names were built from the same metric set, yet each must own a separate tree.
    EXPECT_NE(a->second.at(cpu_variant_key_t::common()).tree.data(),
              b->second.at(cpu_variant_key_t::common()).tree.data());
}

} // namespace
} // namespace vantor::analysis::metrics
