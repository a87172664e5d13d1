/*
 * Checks how cluster names and core mappings from counters.xml are merged with the per-core
 * records of a capture into one consistent numbering. Each test runs under a fixture that swaps
 * the global processor table for a three-row one, so the expected names depend on nothing else.
 * Small helpers build the typed inputs from plain numbers and flatten the result into one string
 * that a case can state whole. After the worked cases come the refused inputs, a count of table
 * lookups that must not grow with the number of cores, and a random run that checks the rules for
 * arbitrary input.
 */
#include "analysis/utils/cluster_sanitiser.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "analysis/report/cpu_names.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"

namespace vantor::analysis::utils {
namespace {

using db::cpu_record_t;
using profile::processor_model_t;

// Each id belongs to one row of the table below. Cores built with id 0 or 0xFFFFF match no row and
// have only their name to go by.
constexpr std::uint32_t kestrel_a_id = 0x41d01;
constexpr std::uint32_t kestrel_b_id = 0x41d02;
constexpr std::uint32_t osprey_id = 0x41d03;
constexpr std::uint32_t kestrel_a_ids[] = {kestrel_a_id};
constexpr std::uint32_t kestrel_b_ids[] = {kestrel_b_id};
constexpr std::uint32_t osprey_ids[] = {osprey_id};

// The first and third strings of a row matter to the tests: the inputs name clusters in the first
// form, Kestrel_A, and the results are expected in the third, Kestrel-A.
const processor_model_t test_table[] = {
    {"Kestrel_A", "Kestrel", "Kestrel-A", std::nullopt, 8, 2, kestrel_a_ids, nullptr},
    {"Kestrel_B", "Kestrel", "Kestrel-B", std::nullopt, 8, 2, kestrel_b_ids, nullptr},
    {"Osprey_X", "Osprey", "Osprey-X", std::nullopt, 9, 0, osprey_ids, nullptr},
};

// The sanitiser over a small table of our own, restored afterwards.
class cluster_sanitiser : public ::testing::Test {
protected:
    // Replacing the table returns the one that was in use. It is global state, so leaving the
    // small table in place would change the lookups of tests that run later in the same process.
    cluster_sanitiser() : previous_(profile::replace_processor_model_table(test_table)) {}
    ~cluster_sanitiser() override { profile::replace_processor_model_table(previous_); }

private:
    // A span owns nothing, so the earlier table has to stay alive until the destructor puts it
    // back.
    std::span<const processor_model_t> previous_;
};

// A record with neither topology nor relative core id, so only the name and the cpuid can decide
// its cluster.
cpu_record_t core(std::string name, std::uint32_t cpuid)
{
    return {std::nullopt, std::move(name), cpuid, db::no_relative_core_id};
}

// "core:cluster" per core, then "cluster=name" per cluster.
std::string describe(const cluster_information_t& info)
{
    // Every entry ends in a space, the last one too, which is why the expected strings end in one.
    std::string text;
    for (const auto& [c, cluster] : info.core_to_cluster) {
        text += std::to_string(c) + ":" + std::to_string(static_cast<std::uint32_t>(cluster)) + " ";
    }
    for (const auto& [cluster, name] : info.cluster_names) {
        text += std::to_string(static_cast<std::uint32_t>(cluster)) + "=" + name + " ";
    }
    return text;
}

// Lets the cases write plain numbers; cluster_no_t is a type of its own and each number is
// converted explicitly.
std::map<std::uint32_t, cluster_no_t> to_clusters(std::map<std::uint32_t, std::uint32_t> map)
{
    std::map<std::uint32_t, cluster_no_t> result;
    for (const auto& [c, cluster] : map) {
        result.emplace(c, cluster_no_t{cluster});
    }
    return result;
}

// The map is taken by value and walked by non-const reference, so the names can be moved out of
// it.
db::cluster_names_t names(std::map<std::uint32_t, std::string> map)
{
    db::cluster_names_t result;
    for (auto& [cluster, name] : map) {
        result.emplace(cluster_no_t{cluster}, std::move(name));
    }
    return result;
}

// Each case gives the four inputs of the sanitiser, and the core count may be smaller than the
// highest core number named elsewhere. The result then covers the higher cores as well.
TEST_F(cluster_sanitiser, merges_counters_xml_clusters_with_the_summary_cores)
{
    struct case_t {
        const char* name;
        std::uint32_t core_count;
        std::map<std::uint32_t, std::string> clusters;
        std::map<std::uint32_t, std::uint32_t> core_to_cluster;
        std::map<std::uint32_t, cpu_record_t> cores;
        std::string expected;
    };
    // Take the case with records for cores 2, 4 and 6 only. Cores 0 and 1 have nothing below them
    // and copy core 2, the lowest; core 3 copies 2 and core 5 copies 4. Core 6 has the same id as
    // core 2 and joins cluster 0 again, so seven cores end up in two clusters although the core
    // count given is 0.
    const std::vector<case_t> cases{
        {"two processor types, no counters.xml clusters",
         8,
         {},
         {},
         {{0, core("a", kestrel_a_id)},
          {1, core("a", kestrel_a_id)},
          {2, core("a", kestrel_a_id)},
          {3, core("a", kestrel_a_id)},
          {4, core("b", kestrel_b_id)},
          {5, core("b", kestrel_b_id)},
          {6, core("b", kestrel_b_id)},
          {7, core("b", kestrel_b_id)}},
         "0:0 1:0 2:0 3:0 4:1 5:1 6:1 7:1 0=Kestrel-A 1=Kestrel-B "},
        {"cores of cluster X are of another type: the new cluster takes X's number",
         4,
         {{0, "X"}, {1, "Y"}},
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}},
         {{0, core("k", kestrel_a_id)}, {1, core("k", kestrel_a_id)}, {2, core("Y", 0)}, {3, core("Y", 0)}},
         "0:0 1:0 2:1 3:1 0=Kestrel-A 1=Y "},
        {"a lone Other seed is dropped",
         2,
         {{0, "Other"}},
         {{0, 0}, {1, 0}},
         {{0, core("k", kestrel_b_id)}, {1, core("k", kestrel_b_id)}},
         "0:0 1:0 0=Kestrel-B "},
        {"no core records: every core copies core 0, named after its cluster",
         4,
         {{0, "Osprey_X"}},
         {{0, 0}},
         {},
         "0:0 1:0 2:0 3:0 0=Osprey-X "},
        {"no core records and no clusters", 2, {}, {}, {}, "0:0 1:0 0=Unknown "},
        {"missing cores copy the nearest one below, or the lowest",
         0,
         {},
         {},
         {{2, core("a", kestrel_a_id)}, {4, core("b", kestrel_b_id)}, {6, core("a", kestrel_a_id)}},
         "0:0 1:0 2:0 3:0 4:1 5:1 6:0 0=Kestrel-A 1=Kestrel-B "},
        {"Perf Hardware", 1, {}, {}, {{0, core("Perf Hardware", 0)}}, "0:0 0=Unknown "},
        {"one known type and unknown cores collapse into one cluster",
         4,
         {},
         {},
         {{0, core("a", kestrel_a_id)},
          {1, core("a", kestrel_a_id)},
          {2, core("Unknown", 0)},
          {3, core("Other", 0xFFFFF)}},
         "0:0 1:0 2:0 3:0 0=Kestrel-A "},
        {"two known types keep the unknown cores apart",
         3,
         {},
         {},
         {{0, core("a", kestrel_a_id)}, {1, core("b", kestrel_b_id)}, {2, core("Unknown", 0)}},
         "0:0 1:1 2:2 0=Kestrel-A 1=Kestrel-B 2=Unknown "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cluster_information_t info =
            sanitize_cluster_information(c.core_count, names(c.clusters), to_clusters(c.core_to_cluster), c.cores);
        EXPECT_EQ(describe(info), c.expected);
        // Cores made up to fill a hole must get a record as well as a cluster, so the two maps
        // have to be of equal size.
        EXPECT_EQ(info.core_records.size(), info.core_to_cluster.size());
    }

    // The same holes as in the case above, but core 4 now has a topology and a relative core id,
    // to show which parts of a record a copy takes over.
    const cluster_information_t copied =
        sanitize_cluster_information(0, {}, {},
                                     {{2, core("a", kestrel_a_id)},
                                      {4, {db::cpu_topology_t{1, 2, 3, 4}, "b", kestrel_b_id, 9}},
                                      {6, core("a", kestrel_a_id)}});
    // The name comes from the table row of core 2's id, not from the "a" its record carried.
    EXPECT_EQ(copied.core_records.at(0).name, "Kestrel-A");
    // Core 5 is a copy of core 4 and takes its relative core id of 9 but not its topology, which
    // stays with core 4 alone.
    EXPECT_EQ(copied.core_records.at(5).relativecoreid, 9u);
    EXPECT_FALSE(copied.core_records.at(5).topology);
    EXPECT_TRUE(copied.core_records.at(4).topology);
}

// Two counters.xml clusters of one name, then a third: numbered 0, 0 and 1.
TEST_F(cluster_sanitiser, repeated_or_gapped_clusters_are_numbered_densely)
{
    const cluster_information_t info = sanitize_cluster_information(
        3, names({{0, "Kestrel_A"}, {1, "Kestrel_A"}, {2, "Osprey_X"}}), to_clusters({{0, 0}, {1, 1}, {2, 2}}),
        {{0, core("a", kestrel_a_id)}, {1, core("a", kestrel_a_id)}, {2, core("o", osprey_id)}});
    EXPECT_EQ(describe(info), "0:0 1:0 2:1 0=Kestrel-A 1=Osprey-X ");
    // Clusters 0 and 5 leave a gap, and the second comes out as 1. Core 1, mapped to 5 on input,
    // has to follow it to the new number.
    const cluster_information_t gapped =
        sanitize_cluster_information(2, names({{0, "Kestrel_A"}, {5, "Osprey_X"}}), to_clusters({{0, 0}, {1, 5}}),
                                     {{0, core("a", kestrel_a_id)}, {1, core("o", osprey_id)}});
    EXPECT_EQ(describe(gapped), "0:0 1:1 0=Kestrel-A 1=Osprey-X ");
    // The cluster name alone is enough for the refusal, as no mapping and no core records are
    // given. The message starts with the offending name.
    try {
        sanitize_cluster_information(1, names({{0, "Unknown_1"}}), {}, {});
        FAIL() << "an Unknown cluster name was accepted";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.code().value(), 8);
        EXPECT_EQ(std::string(error.what()), "Unknown_1: Invalid counters.xml contents");
    }
}

// Cluster 0's cores are of another type, but a core of cluster 1 reports
// X's processor: cluster 0 keeps its number and every core keeps a cluster.
TEST_F(cluster_sanitiser, a_seed_still_in_use_is_not_given_away)
{
    // Core 2 is mapped to cluster 1 but its record says X, so it moves to cluster 0 and keeps that
    // number in use. Cores 0 and 1 then need a new cluster for Osprey-X, which gets the next free
    // number, 2.
    const cluster_information_t info = sanitize_cluster_information(
        4, names({{0, "X"}, {1, "Y"}}), to_clusters({{0, 0}, {1, 0}, {2, 1}, {3, 1}}),
        {{0, core("o", osprey_id)}, {1, core("o", osprey_id)}, {2, core("X", 0)}, {3, core("Y", 0)}});
    EXPECT_EQ(describe(info), "0:2 1:2 2:0 3:1 0=X 1=Y 2=Osprey-X ");
}

TEST_F(cluster_sanitiser, refuses_billions_of_cores)
{
    // One record is enough to ask for too many cores: the highest core number plus one is 2^32
    // here, which does not even fit 32 bits.
    EXPECT_THROW(sanitize_cluster_information(0, {}, {}, {{0xFFFFFFFFu, core("a", kestrel_a_id)}}),
                 std::invalid_argument);
    // The core count is limited too, even with no records to go with it.
    EXPECT_THROW(sanitize_cluster_information(70'000, {}, {}, {}), std::invalid_argument);
}

// Each core used to look its name up in the processor table twice and its id
// twice: a summary of 40,000 cores of one processor took seconds.
TEST_F(cluster_sanitiser, a_name_or_id_shared_by_many_cores_is_looked_up_once)
{
    // Holds the count of the 90-core round; 0 means that no round has run yet. The round with ten
    // times the cores must then need exactly as many lookups.
    std::uint64_t lookups_at_first_size = 0;
    for (const std::uint32_t n : {90u, 900u}) {
        SCOPED_TRACE(n);
        // Every third core is an "X" of no id, every tenth is missing and made
        // up from the one below it; the others are one known processor.
        std::map<std::uint32_t, cpu_record_t> cores;
        // Core 9 is missing and copies core 8, an "X" because 8 % 3 is 2; core 19 copies core 18,
        // a Kestrel. The last core, 89 or 899, is always one of the missing, so it exists only
        // because n is passed as the core count.
        for (std::uint32_t c = 0; c < n; ++c) {
            if (c % 10 != 9) {
                cores.emplace(c, c % 3 == 2 ? core("X", 0) : core("a", kestrel_a_id));
            }
        }
        // The lookup counter keeps running across calls, so only the difference belongs to this
        // one.
        const std::uint64_t before = cpu_model_lookups();
        const cluster_information_t info =
            sanitize_cluster_information(n, names({{0, "Kestrel_A"}}), to_clusters({{0, 0}}), cores);
        const std::uint64_t lookups = cpu_model_lookups() - before;
        if (lookups_at_first_size == 0) {
            lookups_at_first_size = lookups;
        }
        EXPECT_EQ(lookups, lookups_at_first_size);
        // Kestrel_A keeps the number 0 it has in counters.xml, and X, known only from the core
        // records, gets the next one.
        EXPECT_EQ(info.cluster_names, names({{0, "Kestrel-A"}, {1, "X"}}));
        for (std::uint32_t c = 0; c < n; ++c) {
            // A missing core is judged by the core below it, whose record it copies; that one is
            // present, since its number ends in 8.
            const std::uint32_t named_by = c % 10 == 9 ? c - 1 : c;
            EXPECT_EQ(info.core_to_cluster.at(c), cluster_no_t{named_by % 3 == 2 ? 1u : 0u}) << c;
            EXPECT_EQ(info.core_records.at(c).name, named_by % 3 == 2 ? "X" : "Kestrel-A") << c;
        }
    }
}

// Whatever the inputs: cores 0..n-1 each have a cluster and a record, the
// clusters are 0..k-1 and each is named.
TEST_F(cluster_sanitiser, property_every_core_mapped_and_clusters_numbered_without_gaps)
{
    // The pool has both spellings of one processor, names without a table row, and Other. A name
    // like Unknown_1 is not in it, because the sanitiser refuses that with an exception.
    const std::array<std::string, 7> cluster_pool{"Kestrel_A", "Kestrel_B", "Osprey_X", "X", "Y", "Other", "Kestrel-A"};
    // The records mix known ids, a name that also occurs among the clusters, and the placeholder
    // names that identify no processor.
    const std::array<cpu_record_t, 7> core_pool{
        core("a", kestrel_a_id), core("b", kestrel_b_id),  core("o", osprey_id),    core("X", 0),
        core("Other", 0),        core("Unknown", 0xFFFFF), core("Perf Hardware", 0)};
    // The fixed seed makes a build repeat the same rounds, so the round number in a failure
    // message is enough to find the input again.
    std::mt19937 random(15);
    for (int round = 0; round < 2000; ++round) {
        std::map<std::uint32_t, std::string> clusters;
        const int cluster_count = static_cast<int>(random() % 4);
        for (int i = 0; i < cluster_count; ++i) {
            // Numbers from 0 to 5 for at most three clusters leave gaps. A number drawn twice
            // keeps its first name, as emplace does not overwrite.
            clusters.emplace(random() % 6, cluster_pool[random() % cluster_pool.size()]);
        }
        std::map<std::uint32_t, std::uint32_t> core_to_cluster;
        std::map<std::uint32_t, cpu_record_t> cores;
        const std::uint32_t n = random() % 9;
        for (std::uint32_t c = 0; c < n; ++c) {
            // About a quarter of the cores stay without a cluster. The check for an empty map has
            // to come before the remainder by its size, which would otherwise divide by zero.
            if (random() % 4 != 0 && !clusters.empty()) {
                core_to_cluster.emplace(c, std::next(clusters.begin(), random() % clusters.size())->first);
            }
            if (random() % 5 != 0) {
                cores.emplace(c, core_pool[random() % core_pool.size()]);
            }
        }
        // Drawn apart from n, so it can be below the highest core in the maps or above all of
        // them.
        const std::uint32_t core_count = random() % 10;
        cluster_information_t info;
        try {
            info = sanitize_cluster_information(core_count, names(clusters), to_clusters(core_to_cluster), cores);
        } catch (const assertion_failure_t& failure) {
            // The result is still empty after a throw, so the round is reported and skipped rather
            // than checked.
            ADD_FAILURE() << "round " << round << ": " << failure.what();
            continue;
        }
        // The largest of three demands wins. With a core count of 3, a highest mapped core of 5
        // and a highest record of 7, cores 0 to 7 are expected, eight in all.
        std::uint32_t expected_cores = core_count;
        if (!core_to_cluster.empty()) {
            expected_cores = std::max(expected_cores, core_to_cluster.rbegin()->first + 1);
        }
        if (!cores.empty()) {
            expected_cores = std::max(expected_cores, cores.rbegin()->first + 1);
        }
        // A wrong size ends the test here, before the loops below look up single cores. Together
        // with the check that 0 to expected_cores - 1 are all present, it also rules out extra
        // cores.
        ASSERT_EQ(info.core_to_cluster.size(), expected_cores) << round;
        ASSERT_EQ(info.core_records.size(), expected_cores) << round;
        // Counts along with the walk over the names, so a gap or a start other than 0 shows up as
        // a mismatch.
        std::uint32_t next = 0;
        for (const auto& [cluster, name] : info.cluster_names) {
            EXPECT_EQ(static_cast<std::uint32_t>(cluster), next++) << round;
            EXPECT_FALSE(name.empty()) << round;
        }
        for (std::uint32_t c = 0; c < expected_cores; ++c) {
            EXPECT_TRUE(info.core_to_cluster.contains(c)) << round;
            // A core may point only to a cluster that has a name; a number left over from before
            // the renumbering would fail here.
            EXPECT_TRUE(info.cluster_names.contains(info.core_to_cluster.at(c))) << round;
        }
    }
}

} // namespace
} // namespace vantor::analysis::utils
