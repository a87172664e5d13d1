#include "core/types/input_owner_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vantor {
namespace {

// Notes its key in a shared log when it is destroyed, as a stream writer
// writes its last block then.
struct logging_owner_t {
    logging_owner_t(std::uint64_t key, std::vector<std::uint64_t>& log) : key(key), log(&log) {}
    logging_owner_t(const logging_owner_t&) = delete;
    logging_owner_t& operator=(const logging_owner_t&) = delete;
    ~logging_owner_t() { log->push_back(key); }

    std::uint64_t key;
    std::vector<std::uint64_t>* log;
};

using owner_map_t = input_owner_map_t<std::uint64_t, std::unique_ptr<logging_owner_t>>;

// Keys a thousand apart each stand in a run of their own, which the seed
// places anywhere in the table: a seeded table of them frees its entries in
// an order of its own in every process. Inserted scrambled.
std::vector<std::uint64_t> scrambled_keys()
{
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 0; i < 300; ++i) {
        keys.push_back(((i * 173) % 300) * 1000);
    }
    return keys;
}

void fill(owner_map_t& map, const std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& log)
{
    for (const std::uint64_t key : keys) {
        map.emplace(key, std::make_unique<logging_owner_t>(key, log));
    }
}

TEST(input_owner_map, emptied_whole_it_frees_its_entries_in_ascending_key_order)
{
    struct case_t {
        const char* name;
        std::function<void(std::unique_ptr<owner_map_t>&)> empty;
    };
    const case_t cases[] = {
        {"destroyed", [](std::unique_ptr<owner_map_t>& map) { map.reset(); }},
        {"cleared", [](std::unique_ptr<owner_map_t>& map) { map->clear(); }},
        {"assigned over", [](std::unique_ptr<owner_map_t>& map) { *map = owner_map_t(); }},
    };
    std::vector<std::uint64_t> ascending = scrambled_keys();
    std::sort(ascending.begin(), ascending.end());
    for (const case_t& c : cases) {
        std::vector<std::uint64_t> log;
        auto map = std::make_unique<owner_map_t>();
        fill(*map, scrambled_keys(), log);
        ASSERT_TRUE(log.empty()) << c.name;
        c.empty(map);
        EXPECT_EQ(log, ascending) << c.name;
        if (map) {
            EXPECT_TRUE(map->empty()) << c.name;
        }
    }
}

// A map moved from gives its entries up whole: they are freed once, by the
// map that took them, in its own ascending order.
TEST(input_owner_map, entries_moved_away_are_freed_once_by_their_new_map)
{
    std::vector<std::uint64_t> log;
    std::vector<std::uint64_t> ascending = scrambled_keys();
    std::sort(ascending.begin(), ascending.end());
    {
        owner_map_t taken;
        {
            owner_map_t first;
            fill(first, scrambled_keys(), log);
            taken = std::move(first);
        }
        EXPECT_TRUE(log.empty());
        const auto one = taken.find(ascending[7]);
        ASSERT_NE(one, taken.end());
        taken.erase(one);
        EXPECT_EQ(log, std::vector<std::uint64_t>{ascending[7]});
        log.clear();
    }
    ascending.erase(ascending.begin() + 7);
    EXPECT_EQ(log, ascending);
}

} // namespace
} // namespace vantor
