/*
 * Checks a map from small integer keys to values that lets several maps share one value object.
 * Sharing is shown in two ways: equal addresses in two maps, and a value type that counts its
 * copies. The tests cover key order and duplicates, changes to a copied map, and inheriting from a
 * base map.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/types/shared_index_map.hpp"

namespace vantor {
namespace {

// Counts the copies made of any value.
struct counted_t {
    // One counter for all values, so a test must reset it just before the part it measures.
    static inline std::size_t copies = 0;

    counted_t() = default;
    explicit counted_t(std::string text_) : text(std::move(text_)) {}
    counted_t(const counted_t& other) : text(other.text) { ++copies; }
    // Moves leave the counter alone, so putting a temporary into a map need not count as a copy.
    counted_t(counted_t&&) = default;
    counted_t& operator=(const counted_t& other)
    {
        text = other.text;
        ++copies;
        return *this;
    }
    counted_t& operator=(counted_t&&) = default;

    std::string text;
};

template <typename Map>
std::vector<std::pair<std::uint32_t, std::string>> entries(const Map& map)
{
    // Keys are widened to 32 bits so that one expected type serves maps with 8-bit and 16-bit
    // keys. Only the text is copied, which leaves the counter as it was.
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& [key, value] : map) {
        out.emplace_back(key, value.text);
    }
    return out;
}

TEST(shared_index_map, keeps_entries_in_index_order_and_the_first_of_a_key)
{
    shared_index_map_t<std::uint16_t, counted_t> map;
    for (const std::uint16_t key : {65535, 0, 0x1234, 17, 16, 0x1234}) {
        // 0x1234 comes twice. The second time its text is "4660-again", which must be dropped, so
        // six calls leave five entries.
        map.emplace(key, counted_t(std::to_string(key) + (map.contains(key) ? "-again" : "")));
    }
    EXPECT_EQ(map.size(), 5u);
    EXPECT_EQ(entries(map), (std::vector<std::pair<std::uint32_t, std::string>>{
                                {0, "0"}, {16, "16"}, {17, "17"}, {0x1234, "4660"}, {65535, "65535"}}));
    EXPECT_EQ(map.at(17).text, "17");
    EXPECT_EQ(map.count(18), 0u);
    EXPECT_THROW((void)map.at(18), std::out_of_range);
    EXPECT_TRUE(entries(shared_index_map_t<std::uint8_t, counted_t>()).empty());
}

TEST(shared_index_map, a_change_to_a_copy_leaves_the_original_alone)
{
    shared_index_map_t<std::uint8_t, counted_t> original;
    original.emplace(1, counted_t("one"));
    original.emplace(200, counted_t("two hundred"));
    shared_index_map_t<std::uint8_t, counted_t> copy = original;
    // Writing through [] must detach only this map's entry; for the missing key 7 it creates one.
    copy[1].text = "changed";
    copy[7].text = "added";
    EXPECT_EQ(entries(original), (std::vector<std::pair<std::uint32_t, std::string>>{{1, "one"}, {200, "two hundred"}}));
    EXPECT_EQ(entries(copy),
              (std::vector<std::pair<std::uint32_t, std::string>>{{1, "changed"}, {7, "added"}, {200, "two hundred"}}));
    // The entry neither changed is one object in both.
    EXPECT_EQ(&original.at(200), &copy.at(200));
}

// What a map that extends another costs grows with its own entries: the
// base's values are shared, none copied, however many the base holds.
TEST(shared_index_map, inheriting_copies_no_value_of_the_base_whatever_its_size)
{
    for (const std::uint32_t base_size : {16u, 4096u}) {
        shared_index_map_t<std::uint16_t, counted_t> base;
        for (std::uint32_t key = 0; key < base_size; ++key) {
            // The largest key is 4095 * 7 = 28665, which still fits 16 bits.
            base.emplace(static_cast<std::uint16_t>(key * 7), counted_t("base"));
        }
        counted_t::copies = 0;
        std::vector<shared_index_map_t<std::uint16_t, counted_t>> children(100);
        for (auto& child : children) {
            // Own entries go in before inherit: key 7 is also in the base and must keep the
            // child's value, while 65535 is in no base.
            child.emplace(7, counted_t("own"));
            child.emplace(65535, counted_t("own"));
            child.inherit(base);
        }
        EXPECT_EQ(counted_t::copies, 0u) << base_size;
        const auto& child = children.back();
        // Two own entries plus the base, less the key 7 they have in common: 17 for a base of 16,
        // 4097 for 4096.
        EXPECT_EQ(child.size(), base_size + 1) << base_size;
        EXPECT_EQ(child.at(7).text, "own") << base_size;
        EXPECT_EQ(child.at(0).text, "base") << base_size;
        EXPECT_EQ(&child.at(14), &base.at(14)) << base_size;
        EXPECT_EQ(base.at(7).text, "base") << base_size;
    }
}

} // namespace
} // namespace vantor
