#include "core/types/sorted_entries.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/input_hash.hpp"

namespace vantor {
namespace {

// A projection that builds its key as a temporary, as a writer does to break
// ties of a value by the key: the entries come out in the composite order,
// and the temporaries do not outlive the comparisons that use them.
TEST(sorted_entries, orders_by_a_projected_temporary_whose_first_part_ties)
{
    const input_map_t<std::string, int> uid_by_path = {
        {"/b", 2}, {"/a", 2}, {"/z", 1}, {"/c", 3}, {"/y", 1}, {"/x", 2},
    };
    std::vector<std::pair<int, std::string>> order;
    for (const auto* entry :
         sorted_entries(uid_by_path, [](const auto& e) { return std::pair(e.second, std::string_view(e.first)); })) {
        order.emplace_back(entry->second, entry->first);
    }
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "/y"}, {1, "/z"}, {2, "/a"}, {2, "/b"}, {2, "/x"}, {3, "/c"},
    };
    EXPECT_EQ(order, expected);
}

// A table that is not const gives entries its walk can change, in key order.
TEST(sorted_entries, entries_of_a_mutable_table_change_in_key_order)
{
    input_map_t<std::uint64_t, std::uint64_t> step_by_key;
    for (std::uint64_t key = 0; key < 64; ++key) {
        step_by_key.emplace((key * 37) % 64, 0);
    }
    std::uint64_t step = 0;
    for (auto* entry : sorted_entries(step_by_key)) {
        entry->second = step++;
    }
    for (const auto& [key, written] : step_by_key) {
        EXPECT_EQ(written, key);
    }
}

} // namespace
} // namespace vantor
