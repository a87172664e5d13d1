#include "core/ascii_case.hpp"

#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>

#include <locale>
#include <string_view>
#include <vector>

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

// A single-byte locale in which 0xE4 (ä) is the lower case of 0xC4 (Ä), as in
// ISO 8859-1; the machines may have no such locale installed.
class latin1_ctype_t final : public std::ctype<char> {
protected:
    char do_toupper(char c) const override
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0xE0 && byte <= 0xFE && byte != 0xF7) {
            return static_cast<char>(byte - 0x20);
        }
        return std::ctype<char>::do_toupper(c);
    }
    const char* do_toupper(char* begin, const char* end) const override
    {
        for (; begin != end; ++begin) {
            *begin = do_toupper(*begin);
        }
        return end;
    }
};

class global_locale_t {
public:
    explicit global_locale_t(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    global_locale_t(const global_locale_t&) = delete;
    global_locale_t& operator=(const global_locale_t&) = delete;
    ~global_locale_t() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

// Boost's comparison folds through the global locale, so under a Latin-1
// locale "\xE4" and "\xC4" become equal; ours keeps them apart.
TEST(ascii_iequals, ignores_the_global_locale)
{
    const global_locale_t latin1(std::locale(std::locale::classic(), new latin1_ctype_t));
    ASSERT_TRUE(boost::algorithm::iequals(std::string_view("\xE4"), std::string_view("\xC4")));
    EXPECT_FALSE(iequals("\xE4", "\xC4"));
    EXPECT_TRUE(iequals("fragment", "Fragment"));
}

} // namespace
} // namespace vantor
