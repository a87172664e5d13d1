/*
 * Checks how frequency counters are spread over CPUs by the cluster their name begins with, and
 * how atrace counter names become numeric keys. The edge table builds a mapper for each row and
 * reads its CPU map back into a list, so that a row states its full outcome. Duplicate counters
 * make the constructor throw, and the tests compare the text of the failed assertion. The atrace
 * test depends on the order of its calls, since a new name takes the next free key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/assertion_failure.hpp"
#include "ozqformat/capture/detail/atrace_counter_key_mapper.hpp"
#include "ozqformat/capture/detail/cpufreq_counter_series_mapper.hpp"

namespace vantor::ozqformat::capture::detail {
namespace {

using counter_names_t = std::vector<cpufreq_counter_series_mapper_t::counter_name_t>;

counter_key_t key(std::uint32_t k)
{
    return static_cast<counter_key_t>(k);
}

cluster_no_t cluster(std::uint32_t c)
{
    return static_cast<cluster_no_t>(c);
}

struct cpufreq_case_t {
    std::string name;
    counter_names_t counters;
    analysis::db::cluster_names_t clusters;
    // More names that a counter's prefix may match. In the last row "Old_freq" reaches cluster 1
    // through "Old", although that cluster's first name is "B".
    analysis::db::cluster_names_t second_names;
    // A CPU below core_count may be missing here. It then belongs to no cluster and can get a key
    // from the fallback counter alone.
    std::map<std::uint32_t, cluster_no_t> core_to_cluster;
    std::uint32_t core_count = 4;
    // One entry per CPU, -1 for none.
    std::vector<std::int64_t> expected;
};

TEST(cpufreq_counter_series_mapper, edge_table)
{
    const std::map<std::uint32_t, cluster_no_t> two_by_two = {
        {0, cluster(0)}, {1, cluster(0)}, {2, cluster(1)}, {3, cluster(1)}};
    const analysis::db::cluster_names_t a_and_b = {{cluster(0), "A"}, {cluster(1), "B"}};
    const std::vector<cpufreq_case_t> cases = {
        {"one counter per cluster", {{"A_freq", key(7)}, {"B_freq", key(8)}}, a_and_b, {}, two_by_two, 4, {7, 7, 8, 8}},
        {"one cluster, a prefix that names none",
         {{"cpu_freq", key(5)}},
         {{cluster(0), "X"}},
         {},
         {{0, cluster(0)}, {1, cluster(0)}},
         2,
         {5, 5}},
        {"two clusters, no match, the Linux power counter serves all",
         {{"X_freq", key(9)}, {"Linux_power_cpu_freq", key(3)}},
         a_and_b,
         {},
         two_by_two,
         4,
         {3, 3, 3, 3}},
        {"two clusters, only the first has a counter",
         {{"A_freq", key(7)}},
         a_and_b,
         {},
         two_by_two,
         4,
         {7, 7, -1, -1}},
        {"an empty prefix matches a cluster named empty",
         {{"_freq", key(6)}},
         {{cluster(0), ""}, {cluster(1), "B"}},
         {},
         two_by_two,
         4,
         {6, 6, -1, -1}},
        {"no frequency counter", {{"cycles", key(1)}}, a_and_b, {}, two_by_two, 4, {-1, -1, -1, -1}},
        {"a CPU outside the cluster map takes the fallback",
         {{"A_freq", key(7)}, {"B_freq", key(8)}, {"Linux_power_cpu_freq", key(3)}},
         a_and_b,
         {},
         {{0, cluster(0)}, {1, cluster(1)}},
         3,
         {7, 8, 3}},
        {"a cluster's second name matches",
         {{"Old_freq", key(4)}},
         {{cluster(0), "A"}, {cluster(1), "B"}},
         {{cluster(1), "Old"}},
         two_by_two,
         4,
         {-1, -1, 4, 4}},
    };
    for (const auto& c : cases) {
        const cpufreq_counter_series_mapper_t mapper(c.counters, c.clusters, c.second_names, c.core_to_cluster,
                                                     c.core_count);
        std::vector<std::int64_t> found;
        for (std::uint32_t cpu = 0; cpu < c.core_count; ++cpu) {
            // A CPU without a counter has no entry in the map at all, so the missing entry is
            // turned into the -1 of the table.
            const auto it = mapper.cpu_to_key().find(cpu);
            found.push_back(it == mapper.cpu_to_key().end() ? -1 : static_cast<std::int64_t>(it->second));
        }
        EXPECT_EQ(found, c.expected) << c.name;
    }
}

TEST(cpufreq_counter_series_mapper, duplicate_counters_break_invariants)
{
    // Gives the text of the assertion that the constructor raised, or an empty string when it
    // succeeded. The core map is empty, so the failures come from the names alone.
    const auto failure_of = [](const counter_names_t& counters, const analysis::db::cluster_names_t& clusters) {
        try {
            const cpufreq_counter_series_mapper_t mapper(counters, clusters, {}, {}, 1);
        } catch (const assertion_failure_t& failure) {
            return std::string(failure.what());
        }
        return std::string();
    };
    const analysis::db::cluster_names_t a_and_b = {{cluster(0), "A"}, {cluster(1), "B"}};
    EXPECT_EQ(failure_of({{"Linux_power_cpu_freq", key(1)}, {"Linux_power_cpu_freq", key(2)}}, a_and_b),
              "!linux_power_cpu_freq.has_value()");
    EXPECT_EQ(failure_of({{"A_freq", key(1)}, {"A_freq", key(2)}}, a_and_b), "inserted");
    // With a single cluster a counter serves it whatever its prefix, so a second such counter
    // would leave the choice open.
    EXPECT_EQ(failure_of({{"X_freq", key(1)}, {"Y_freq", key(2)}}, {{cluster(0), "A"}}),
              "!single_cluster_cpu_freq.has_value()");
    // With two clusters, unmatched counters are ignored.
    EXPECT_EQ(failure_of({{"X_freq", key(1)}, {"Y_freq", key(2)}}, a_and_b), "");
}

TEST(cpufreq_counter_series_mapper, lookups_fall_back_for_unknown_cpus)
{
    // A core count of 0 leaves the map empty, so the key 3 for CPU 17 can come from the fallback
    // alone.
    const cpufreq_counter_series_mapper_t mapper({{{"Linux_power_cpu_freq", key(3)}}}, {{cluster(0), "A"}}, {}, {}, 0);
    EXPECT_TRUE(mapper.cpu_to_key().empty());
    EXPECT_EQ(mapper.find(17), key(3));
    // Without any counters there is no fallback either.
    EXPECT_EQ(cpufreq_counter_series_mapper_t().find(0), std::nullopt);
}

TEST(atrace_counter_key_mapper, keys_in_order_of_first_appearance)
{
    atrace_counter_key_mapper_t mapper;
    EXPECT_EQ(mapper.key_for("fps"), 0u);
    EXPECT_EQ(mapper.key_for("queued"), 1u);
    EXPECT_EQ(mapper.key_for("fps"), 0u);
    EXPECT_EQ(mapper.name_of(1), "queued");
    // Key 7 was not handed out. The lookup gives an empty name, and the size below shows that it
    // added no entry.
    EXPECT_EQ(mapper.name_of(7), "");
    EXPECT_EQ(mapper.name_of_key().size(), 2u);
}

} // namespace
} // namespace vantor::ozqformat::capture::detail
