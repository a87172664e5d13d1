#include "core/ascii_case.hpp"

#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>

#include <string_view>
#include <vector>

#include "global_locale.hpp"

namespace vantor {
namespace {

TEST(ascii_iequals, folds_ascii_letters_only)
{
    struct case_t {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const std::vector<case_t> cases{
        {"fragment", "FRAGMENT", true},
        {"Fragment", "fRAGMENT", true},
        {"trace_rays", "TRACE_RAYS", true},
        {"", "", true},
        {"fragment", "fragment ", false},
        {"fragment", "fragmen", false},
        {"", "a", false},
        // neighbours of the letters: '@' and '`', '[' and '{' differ by 0x20 too
        {"@", "`", false},
        {"[", "{", false},
        {"\xE4", "\xE4", true},
        {"\xE4", "\xC4", false},
        {"\xC3\xA4", "\xC3\x84", false}, // ä and Ä in UTF-8
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
        {std::string_view("a\0b", 3), "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(iequals(c.b, c.a), c.equal);
    }
    static_assert(iequals("Vertex", "vERTEX"));
}

// Boost's comparison folds through the global locale: under a Latin-1
// locale "\xE4" and "\xC4" become equal, under a Turkish one "binning" and
// "BINNING" differ. Ours does neither.
TEST(ascii_iequals, ignores_the_global_locale)
{
    {
        const testing::global_locale_guard_t latin1(testing::latin1_locale());
        ASSERT_TRUE(boost::algorithm::iequals(std::string_view("\xE4"), std::string_view("\xC4")));
        EXPECT_FALSE(iequals("\xE4", "\xC4"));
        EXPECT_TRUE(iequals("fragment", "Fragment"));
    }
    {
        const testing::global_locale_guard_t turkish(testing::turkish_locale());
        ASSERT_FALSE(boost::algorithm::iequals(std::string_view("binning"), std::string_view("BINNING")));
        EXPECT_TRUE(iequals("binning", "BINNING"));
    }
}

} // namespace
} // namespace vantor
