/*
 * Checks how attribute text is turned into integers of 32 and 64 bits. Two tables fix the range
 * limits and the rule for leading numbers, calling the parser directly and, for the limits, also
 * through an XML element. A randomised test then compares the parser with tinyxml2's own readers
 * wherever a value fits.
 */
#include "core/xml/attribute_text.hpp"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vantor::xml {
namespace {

// An element with one attribute "a" of the given text.
struct attribute_fixture_t {
    // The document is declared before the element pointer, so it already exists when NewElement is
    // called. It also owns the element, which is why nothing deletes the pointer.
    explicit attribute_fixture_t(const std::string& text) : element(document.NewElement("e"))
    {
        document.InsertFirstChild(element);
        element->SetAttribute("a", text.c_str());
    }
    tinyxml2::XMLDocument document{true, tinyxml2::PRESERVE_WHITESPACE};
    tinyxml2::XMLElement* element;
};

// No expected value in the tables is 777, so a fallback to the default cannot pass for a parsed
// number.
constexpr std::uint32_t default32 = 777;
constexpr std::uint64_t default64 = 777;

// For a width of N bits the table accepts -2^(N-1) up to 2^N - 1, and signed and unsigned results
// share the same bits. Thus "4294967295" is -1 as a signed 32-bit value, while "-2147483649" is
// one below the limit and gives nothing.
TEST(attribute_number, magnitudes_beyond_the_width_give_the_default)
{
    struct case_t {
        const char* text;
        std::optional<std::uint32_t> u32;
        std::optional<std::int32_t> i32;
        std::optional<std::uint64_t> u64;
        std::optional<std::int64_t> i64;
    };
    constexpr auto none = std::nullopt;
    const std::vector<case_t> cases{
        // tinyxml2 on glibc reads these three as 1, 1 and 880 in 32 bits.
        {"4294967297", none, none, 4294967297u, 4294967297},
        {"-4294967295", none, none, 0xFFFFFFFF00000001u, -4294967295},
        {"4294968176", none, none, 4294968176u, 4294968176},
        // -1 keeps its bits (pid="-1" reads as 0xFFFFFFFF).
        {"-1", 0xFFFFFFFFu, -1, UINT64_MAX, -1},
        {"4294967295", 0xFFFFFFFFu, -1, 4294967295u, 4294967295},
        {"-2147483648", 0x80000000u, INT32_MIN, 0xFFFFFFFF80000000u, -2147483648},
        {"-2147483649", none, none, 0xFFFFFFFF7FFFFFFFu, -2147483649},
        {"0x100000000", none, none, 0x100000000u, 0x100000000},
        // 64-bit overflow used to saturate.
        {"18446744073709551615", none, none, UINT64_MAX, -1},
        {"18446744073709551616", none, none, none, none},
        {"0x10000000000000000", none, none, none, none},
        {"-9223372036854775808", none, none, 0x8000000000000000u, INT64_MIN},
        {"-9223372036854775809", none, none, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_attribute_number<std::uint32_t>(c.text), c.u32);
        EXPECT_EQ(parse_attribute_number<std::int32_t>(c.text), c.i32);
        EXPECT_EQ(parse_attribute_number<std::uint64_t>(c.text), c.u64);
        EXPECT_EQ(parse_attribute_number<std::int64_t>(c.text), c.i64);

        // The same texts go through a real attribute, where a missing result has to become the
        // caller's default.
        attribute_fixture_t fixture(c.text);
        EXPECT_EQ(unsigned_attribute(*fixture.element, "a", default32), c.u32.value_or(default32));
        EXPECT_EQ(unsigned64_attribute(*fixture.element, "a", default64), c.u64.value_or(default64));
    }
}

// White space and one sign may precede the digits, and reading stops at the first character that
// does not belong. A hex prefix counts only without a sign: "-0x5" stops at the x and gives 0.
// Nothing is returned only when no digit is found where the number should start.
TEST(attribute_number, leading_number_rule)
{
    struct case_t {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    const std::vector<case_t> cases{
        {"42", 42},
        {" \t\n\r\v\f42", 42},
        {"+42", 42},
        {"12abc", 12},
        {"1e3", 1},
        {"017", 17},
        {"0x1F", 31},
        {"0X1f", 31},
        {" 0x1Fzz", 31},
        {"0x", 0},
        {"0xg", 0},
        {"0x-5", 0},
        {"-0x5", 0},
        {"+0x5", 0},
        {"0b101", 0},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"- 5", std::nullopt},
        {"-+5", std::nullopt},
        {"x12", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_attribute_number<std::uint32_t>(c.text), c.value);
    }

    tinyxml2::XMLDocument document;
    // The element is never inserted; the document still frees it.
    auto* element = document.NewElement("e");
    EXPECT_EQ(int_attribute(*element, "missing", -7), -7);
    EXPECT_FALSE(has_attribute(*element, "missing"));
    EXPECT_EQ(attribute_text(*element, "missing"), "");
}

// Texts made of the pieces the rule cares about: white space, signs, a hex
// prefix, digits of both bases and trailing junk.
std::string random_number_text(std::mt19937_64& random)
{
    // Repeated entries raise the odds of a plain number: no lead in 2 of 12 draws, no tail in 3 of
    // 8.
    static const std::vector<std::string> leads{"", "", " ", "\t", "\n ", "+", "-", "0x", "0X", " 0x", "-0x", "x"};
    static const std::string digits = "0123456789abcdefABCDEF";
    static const std::vector<std::string> tails{"", "", "", " ", "z", ".5", "e3", "-1"};
    std::string text = leads[random() % leads.size()];
    // Between 0 and 21 digits: none leaves a bare sign or prefix, and 21 is one more than the
    // largest 64-bit decimal has.
    const std::size_t count = random() % 22;
    const bool hex = text.find('x') != std::string::npos || text.find('X') != std::string::npos;
    for (std::size_t i = 0; i < count; ++i) {
        // The first ten characters are the decimal digits, so the modulus alone selects the base.
        text += digits[random() % (hex ? digits.size() : 10)];
    }
    return text + tails[random() % tails.size()];
}

// Wherever the number fits, the reader agrees with tinyxml2's own reading.
TEST(attribute_number, agrees_with_the_xml_library_in_range)
{
    // The fixed seed yields the same texts on each run, so a failure can be repeated.
    std::mt19937_64 random(12);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = random_number_text(random);
        attribute_fixture_t fixture(text);
        const tinyxml2::XMLElement& element = *fixture.element;
        SCOPED_TRACE(text);
        // Without a decimal digit there is no number to read, not even the 0 of a hex prefix, so
        // both readers have to give up.
        if (text.find_first_of("0123456789") == std::string::npos) {
            EXPECT_FALSE(parse_attribute_number<std::uint64_t>(text));
            EXPECT_EQ(element.UnsignedAttribute("a", default32), default32);
        }
        // Texts out of range are skipped here, since the two readers are meant to differ on them.
        if (const auto value = parse_attribute_number<std::uint32_t>(text)) {
            EXPECT_EQ(*value, element.UnsignedAttribute("a", default32));
            ++compared;
        }
        if (const auto value = parse_attribute_number<std::int32_t>(text)) {
            EXPECT_EQ(*value, element.IntAttribute("a", 777));
        }
        if (const auto value = parse_attribute_number<std::uint64_t>(text)) {
            EXPECT_EQ(*value, element.Unsigned64Attribute("a", default64));
        }
        // tinyxml2 saturates positive decimals above the signed range, where
        // this reader keeps their bits: those are left out.
        if (const auto value = parse_attribute_number<std::int64_t>(text);
            value && (*value >= 0 || text[text.find_first_not_of(" \t\n")] == '-')) {
            // "18446744073709551615" reads as -1 here but does not start with a minus, so the
            // condition leaves it out; "-5" is compared.
            EXPECT_EQ(*value, element.Int64Attribute("a", 777));
        }
    }
    // Guards against a test that passes because nearly all texts were skipped: over a quarter of
    // the 20000 must have been compared.
    EXPECT_GT(compared, 5000);
}

} // namespace
} // namespace vantor::xml
