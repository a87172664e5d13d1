#include "core/types/input_hash.hpp"
#include "core/types/input_slot_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/types/ids.hpp"

namespace vantor {
namespace {

template <typename table_t>
std::size_t largest_bucket(const table_t& table)
{
    std::size_t largest = 0;
    for (std::size_t bucket = 0; bucket < table.bucket_count(); ++bucket) {
        largest = std::max(largest, table.bucket_size(bucket));
    }
    return largest;
}

// Keys that are multiples of the table's final bucket count: the shape of an
// input that chains a table hashed by the identity.
template <typename key_t, typename hash_t>
std::size_t largest_bucket_of_multiples(std::size_t count)
{
    std::unordered_set<key_t, hash_t> table;
    table.reserve(count);
    const std::size_t buckets = table.bucket_count();
    for (std::size_t i = 0; i < count; ++i) {
        table.insert(static_cast<key_t>(i * buckets));
    }
    return table.bucket_count() == buckets ? largest_bucket(table) : 0;
}

TEST(input_hash, multiples_of_the_bucket_count_chain_the_identity_hash_but_spread_when_seeded)
{
    constexpr std::size_t keys = 2'000;
    // What an unseeded table does with them: one chain.
    EXPECT_EQ((largest_bucket_of_multiples<std::uint64_t, std::hash<std::uint64_t>>(keys)), keys);
    // Seeded: as random balls in as many bins, whose fullest bin holds a few.
    EXPECT_LE((largest_bucket_of_multiples<std::uint64_t, input_hash_t>(keys)), 16u);
    EXPECT_LE((largest_bucket_of_multiples<unique_thread_id_t, input_hash_t>(keys)), 16u);
}

// An integer's hash keeps runs of consecutive keys on consecutive values, for
// the locality of dense ids; what an input can choose must spread all the
// same: keys one bucket apart under the identity, a run of keys, and runs
// spaced so that the identity stacks them.
TEST(input_hash, integer_keys_in_runs_and_keys_one_bucket_apart_spread)
{
    constexpr std::size_t count = 4'000;
    const std::size_t buckets = [] {
        std::unordered_set<std::uint64_t> grown;
        for (std::uint64_t key = 0; key < count; ++key) {
            grown.insert(key);
        }
        return grown.bucket_count();
    }();
    struct shape_t {
        const char* name;
        std::vector<std::uint64_t> keys;
        // Chains of every key or of every run when hashed by the identity.
        bool chains_the_identity;
        std::size_t seeded_limit;
    };
    std::vector<shape_t> shapes;
    shapes.push_back({"one bucket apart", {}, true, 16});
    // 64 keys in as many buckets or more: none shares one.
    shapes.push_back({"one run", {}, false, 1});
    shapes.push_back({"runs one bucket count of runs apart", {}, true, 16});
    shapes.push_back({"dense", {}, false, 16});
    for (std::uint64_t i = 0; i < count; ++i) {
        shapes[0].keys.push_back(7 + i * buckets);
        shapes[2].keys.push_back((i / 64) * 64 * buckets + i % 64);
        shapes[3].keys.push_back(i);
    }
    for (std::uint64_t i = 0; i < 64; ++i) {
        shapes[1].keys.push_back((std::uint64_t{0xabcd} << 40) + i);
    }
    for (const shape_t& shape : shapes) {
        std::unordered_set<std::uint64_t> identity;
        input_set_t<std::uint64_t> seeded;
        for (const std::uint64_t key : shape.keys) {
            identity.insert(key);
            seeded.insert(key);
        }
        ASSERT_EQ(seeded.size(), shape.keys.size()) << shape.name;
        if (shape.chains_the_identity) {
            EXPECT_GE(largest_bucket(identity), count / 64) << shape.name;
        }
        EXPECT_LE(largest_bucket(seeded), shape.seeded_limit) << shape.name;
    }
}

TEST(input_hash, pairs_whose_halves_cancel_under_a_xor_still_spread)
{
    // (a, b) and (a ^ m, b ^ m) meet under `first ^ second`-style pair hashes.
    input_set_t<std::pair<std::uint64_t, std::uint64_t>> pairs;
    pairs.reserve(20'000);
    for (std::uint64_t i = 0; i < 20'000; ++i) {
        pairs.emplace(i << 20, i << 20);
    }
    EXPECT_EQ(pairs.size(), 20'000u);
    EXPECT_LE(largest_bucket(pairs), 16u);
}

TEST(input_hash, equal_keys_hash_alike_across_the_types_a_look_up_may_use)
{
    const input_hash_t hash;
    const std::string name = "libc.so.6";
    EXPECT_EQ(hash(name), hash(std::string_view("libc.so.6")));
    EXPECT_EQ(hash(name), hash("libc.so.6"));
    EXPECT_NE(hash(std::string_view("")), hash(std::string_view(std::string(1, '\0'))));
    EXPECT_EQ(hash(vm_uid_t{7}), hash(std::uint64_t{7}));
    EXPECT_NE(hash(std::optional<std::uint32_t>{}), hash(std::optional<std::uint32_t>{0}));
    EXPECT_NE(hash(std::pair{1, 2}), hash(std::pair{2, 1}));

    input_map_t<std::string, int> names{{"a", 1}, {"bb", 2}};
    EXPECT_EQ(names.find(std::string_view("bb"))->second, 2);
    EXPECT_EQ(names.find(std::string_view("c")), names.end());
}

// The slot map against an ordered map: over keys few enough that runs of
// slots form, merge and are cut by erases at every position, and over
// enough keys that the table probes by group.
TEST(input_slot_map, agrees_with_an_ordered_map_through_inserts_and_erases)
{
    for (const std::uint32_t keys : {300u, 30'000u}) {
        SCOPED_TRACE(std::to_string(keys) + " keys");
        input_slot_map_t<std::uint32_t, std::string> slots;
        std::map<std::uint32_t, std::string> expected;
        std::uint64_t random = 12345;
        for (std::uint32_t step = 0; step < 20 * keys + 20'000; ++step) {
            random = random * 6364136223846793005u + 1442695040888963407u;
            const auto key = static_cast<std::uint32_t>((random >> 33) % keys);
            if ((random >> 20) % 3 == 0) {
                EXPECT_EQ(slots.erase(key), expected.erase(key) == 1);
            } else {
                const auto [value, inserted] = slots.try_emplace(key, std::to_string(step));
                const auto [it, expected_inserted] = expected.try_emplace(key, std::to_string(step));
                EXPECT_EQ(inserted, expected_inserted);
                EXPECT_EQ(*value, it->second);
            }
            ASSERT_EQ(slots.size(), expected.size());
        }
        for (std::uint32_t key = 0; key < keys; ++key) {
            const std::string* value = slots.find(key);
            const auto it = expected.find(key);
            ASSERT_EQ(value != nullptr, it != expected.end()) << key;
            if (value != nullptr) {
                EXPECT_EQ(*value, it->second);
            }
        }
        slots.clear();
        EXPECT_TRUE(slots.empty());
        EXPECT_EQ(slots.find(1), nullptr);
        EXPECT_FALSE(slots.erase(1));
    }
}

// Ids handed out one after another, the keys the map is for: a run whose
// group another run holds takes the next group, so probes stay short (slot
// by slot, 100,000 of them probed up to 900 slots).
TEST(input_slot_map, sequential_keys_probe_a_few_slots)
{
    input_slot_map_t<std::uint32_t, int> slots;
    for (std::uint32_t key = 1; key <= 100'000; ++key) {
        slots.try_emplace(key, 0);
    }
    EXPECT_EQ(slots.size(), 100'000u);
    EXPECT_LE(slots.longest_probe(), 32u);
}

// Keys that agree in their low bits would share one slot of a power-of-two
// table indexed by the key: seeded, their probes stay short.
TEST(input_slot_map, keys_that_agree_in_their_low_bits_spread)
{
    input_slot_map_t<std::uint64_t, int> slots;
    for (std::uint64_t i = 0; i < 50'000; ++i) {
        slots.try_emplace(i << 20, 0);
    }
    EXPECT_EQ(slots.size(), 50'000u);
    EXPECT_LE(slots.longest_probe(), 64u);
}

} // namespace
} // namespace vantor
