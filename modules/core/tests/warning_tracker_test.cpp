/*
 * Checks how the tracker drops duplicates and orders what it hands out, and how warning texts
 * compare. A take empties the tracker, so a test collects one list and indexes into it.
 */
#include "core/warning_tracker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantor {
namespace {

std::vector<warning_t> listed(warning_tracker_t& tracker)
{
    const auto all = tracker.take_all();
    return {all.begin(), all.end()};
}

TEST(warning_tracker, keeps_one_of_equal_warnings_in_order)
{
    warning_tracker_t tracker;
    tracker.add_warning("t", "b", warning_severity_t::medium, warning_category_t::elf_dwarf);
    tracker.add_warning("t", "a", warning_severity_t::medium, warning_category_t::elf_dwarf);
    tracker.add_warning("t", "a", warning_severity_t::medium, warning_category_t::elf_dwarf);
    tracker.add_warning("z", "z", warning_severity_t::low, warning_category_t::tessly_timeline);
    tracker.add_warning("t", "a", warning_severity_t::medium, warning_category_t::database);

    const auto warnings = listed(tracker);
    // Five adds leave four: only the second "a" of elf_dwarf repeats all four values, while the
    // database one differs in category.
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0].severity, warning_severity_t::low); // severity first, whatever the category
    EXPECT_EQ(warnings[1].category, warning_category_t::database);
    EXPECT_EQ(warnings[2].text, "a");
    EXPECT_EQ(warnings[3].text, "b");
    EXPECT_TRUE(tracker.take_all().empty());
}

TEST(warning_tracker, texts_compare_as_unsigned_bytes_and_prefixes_first)
{
    const warning_t ascii{"t", "a", {}, {}};
    // As a signed char, 0xC3 would be negative and sort before 'a' (0x61); as an unsigned byte it
    // is 195 and sorts after.
    const warning_t utf8{"t", "\xC3\xA9", {}, {}};
    const warning_t prefix{"t", "", {}, {}};
    EXPECT_LT(ascii, utf8);
    EXPECT_LT(prefix, ascii);
    EXPECT_EQ(ascii, (warning_t{"t", "a", {}, {}}));
}

} // namespace
} // namespace vantor
