#include "core/types/eytzinger_map.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vantor {
namespace {

using ::testing::ElementsAre;

// A map whose values are the sorted indexes of their keys, so that every
// answer can be compared with a search over the sorted keys.
eytzinger_map_t<std::size_t> index_map(const std::vector<std::uint64_t>& sorted_keys)
{
    std::vector<std::size_t> indexes(sorted_keys.size());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        indexes[i] = i;
    }
    return eytzinger_map_t<std::size_t>::build(
        indexes, [&](std::size_t i) { return sorted_keys[i]; }, [](std::size_t i) { return i; });
}

// The sorted index a position stands for, or the key count for position 0.
std::size_t sorted_index(const eytzinger_map_t<std::size_t>& map, std::size_t position)
{
    return position == 0 ? map.size() : map.value_at(position);
}

TEST(eytzinger_map, lays_keys_out_breadth_first_behind_an_unused_slot)
{
    const std::vector<std::uint64_t> keys{10, 20, 30, 40, 50, 60, 70};
    const auto map = index_map(keys);
    EXPECT_THAT(map.keys(), ElementsAre(0, 40, 20, 60, 10, 30, 50, 70));
    EXPECT_THAT(map.values(), ElementsAre(3, 1, 5, 0, 2, 4, 6));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(map.keys().data()) % 64, 0u);
    EXPECT_EQ(map.first_position(), 4u);
    EXPECT_EQ(map.last_position(), 7u);

    EXPECT_EQ(*map.upper_bound(35), 3u);
    EXPECT_EQ(*map.upper_bound(40), 4u);
    EXPECT_EQ(map.upper_bound(70), nullptr);
    EXPECT_EQ(*map.lower_bound(40), 3u);
    EXPECT_EQ(*map.lower_bound(0), 0u);
    EXPECT_EQ(map.lower_bound(71), nullptr);
}

TEST(eytzinger_map, empty_map_finds_nothing)
{
    std::vector<eytzinger_map_t<int>> maps;
    maps.emplace_back();
    maps.push_back(eytzinger_map_t<int>::build(
        std::vector<int>{}, [](int) { return std::uint64_t{0}; }, [](int v) { return v; }));
    for (const auto& map : maps) {
        EXPECT_TRUE(map.empty());
        EXPECT_TRUE(map.keys().empty());
        EXPECT_EQ(map.upper_bound(0), nullptr);
        EXPECT_EQ(map.lower_bound(0), nullptr);
        EXPECT_EQ(map.upper_bound_position(UINT64_MAX), 0u);
        EXPECT_EQ(map.first_position(), 0u);
        EXPECT_EQ(map.last_position(), 0u);
        EXPECT_EQ(map.predecessor_position(0), 0u);
    }
}

TEST(eytzinger_map, values_can_be_moved_out_of_the_sorted_elements)
{
    struct symbol_t {
        std::uint64_t address;
        std::string name;
    };
    std::vector<symbol_t> symbols{{0x1000, "a"}, {0x1100, "b"}, {0x1100, "c"}};
    const auto map = eytzinger_map_t<std::string>::build(
        symbols, [](const symbol_t& s) { return s.address; }, [](symbol_t& s) { return std::move(s.name); });
    EXPECT_EQ(*map.lower_bound(0x1100), "b");
    EXPECT_EQ(*map.upper_bound(0x10ff), "b");
    EXPECT_EQ(*map.upper_bound(0xfff), "a");
    EXPECT_EQ(map.value_at(map.predecessor_position(map.upper_bound_position(0x1100))), "c");
}

// Every answer, for every query near and between the keys, matches the
// standard searches over the sorted keys; so does the in-order walk back
// from each position.
void cross_check(const std::vector<std::uint64_t>& keys, std::mt19937_64& random, std::size_t random_queries)
{
    const auto map = index_map(keys);
    ASSERT_EQ(map.size(), keys.size());
    const auto check = [&](std::uint64_t q) {
        const auto upper = static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), q) - keys.begin());
        const auto lower = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), q) - keys.begin());
        ASSERT_EQ(sorted_index(map, map.upper_bound_position(q)), upper) << "upper bound of " << q;
        ASSERT_EQ(sorted_index(map, map.lower_bound_position(q)), lower) << "lower bound of " << q;
        // The predecessor of the upper bound is the last key at most q.
        const std::size_t before = map.predecessor_position(map.upper_bound_position(q));
        ASSERT_EQ(before == 0 ? std::size_t{0} : map.value_at(before) + 1, upper) << "predecessor for " << q;
    };
    // Around every key of small maps, around a sample of a large one's.
    const std::size_t stride = keys.size() / 20000 + 1;
    for (std::size_t i = 0; i < keys.size(); i += stride) {
        check(keys[i]);
        check(keys[i] - 1);
        check(keys[i] + 1);
    }
    check(0);
    check(UINT64_MAX);
    const std::uint64_t span = keys.empty() ? 1 : keys.back() + 2;
    for (std::size_t i = 0; i < random_queries; ++i) {
        check(random() % span);
    }
    if (!keys.empty()) {
        ASSERT_EQ(map.value_at(map.first_position()), 0u);
        ASSERT_EQ(map.value_at(map.last_position()), keys.size() - 1);
        // Walking back from the end visits every element in reverse order.
        std::size_t position = 0;
        for (std::size_t k = keys.size(); k-- > 0;) {
            position = map.predecessor_position(position);
            ASSERT_EQ(map.value_at(position), k);
        }
        ASSERT_EQ(map.predecessor_position(position), 0u);
    }
}

std::vector<std::uint64_t> random_sorted_keys(std::mt19937_64& random, std::size_t n, std::uint64_t range)
{
    std::vector<std::uint64_t> keys(n);
    for (auto& key : keys) {
        key = 1 + random() % range;
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(eytzinger_map, matches_sorted_searches_for_every_size_up_to_a_thousand)
{
    std::mt19937_64 random(7);
    for (std::size_t n = 0; n <= 1000; ++n) {
        SCOPED_TRACE(n);
        // A narrow key range makes runs of equal keys.
        cross_check(random_sorted_keys(random, n, n % 2 == 0 ? 4 * n + 1 : n / 4 + 1), random, 16);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

TEST(eytzinger_map, matches_sorted_searches_for_a_million_keys_with_duplicates)
{
    std::mt19937_64 random(11);
    cross_check(random_sorted_keys(random, 1'000'000, 600'000), random, 100'000);
}

} // namespace
} // namespace vantor
