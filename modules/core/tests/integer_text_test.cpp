/*
 * Checks the optional-returning integer parsers against a fixed table and then against the C
 * library. Each expected result is kept as text, so a value and a failure can share one column:
 * text_of turns an empty optional into "none" and a value into its decimal digits. The second test
 * uses strtoll as the reference for texts whose meaning both sides share.
 */
#include "core/types/integer_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vantor {
namespace {

template <class value_t>
std::string text_of(const std::optional<value_t>& value)
{
    return value ? std::to_string(*value) : std::string("none");
}

// The three parsers over one table: text, base, and each parser's result
// ("none" for a failure; the decimal parser ignores the base).
TEST(integer_text, whole_text_parsers)
{
    struct case_t {
        std::string text;
        int base;
        std::string i64;
        std::string u32;
        std::string i32;
    };
    // Base 0 reads the prefix, so "017" is octal 15 there, while the decimal parser gives 17. Base
    // 0 also lets a negative text wrap into 32 unsigned bits: "-5" becomes 4294967296 - 5 =
    // 4294967291, yet in base 10 the same text fails for u32. An explicit base takes no prefix,
    // which is why "0x10" fails in base 16.
    const std::vector<case_t> cases = {
        {"0x1F", 0, "31", "31", "none"},
        {"0b101", 0, "5", "5", "none"},
        {"017", 0, "15", "15", "17"},
        {"07", 0, "7", "7", "7"},
        {"0", 0, "0", "0", "0"},
        {"08", 0, "none", "none", "8"},
        {"0x", 0, "none", "none", "none"},
        {"+", 0, "none", "none", "none"},
        {"-", 0, "none", "none", "none"},
        {"+", 10, "none", "none", "none"},
        {"-5", 0, "-5", "4294967291", "-5"},
        {"-5", 10, "-5", "none", "-5"},
        {"+-5", 10, "-5", "none", "-5"},
        {"9223372036854775807", 10, "9223372036854775807", "none", "none"},
        {"9223372036854775808", 10, "none", "none", "none"},
        {"-9223372036854775808", 10, "-9223372036854775808", "none", "none"},
        {"-9223372036854775808", 0, "none", "none", "none"},
        {"4294967295", 10, "4294967295", "4294967295", "none"},
        {"4294967296", 10, "4294967296", "none", "none"},
        {"-1", 10, "-1", "none", "-1"},
        {"-1", 0, "-1", "4294967295", "-1"},
        {"12 ", 10, "none", "none", "none"},
        {"", 10, "none", "none", "none"},
        {"zZ", 36, "1295", "1295", "none"},
        {"2147483647", 10, "2147483647", "2147483647", "2147483647"},
        {"2147483648", 10, "2147483648", "2147483648", "none"},
        {"-2147483648", 10, "-2147483648", "none", "-2147483648"},
        {"0x10", 16, "none", "none", "none"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(text_of(parse_integer_i64(c.text, c.base)), c.i64) << c.text << " base " << c.base;
        EXPECT_EQ(text_of(parse_integer_u32(c.text, c.base)), c.u32) << c.text << " base " << c.base;
        EXPECT_EQ(text_of(parse_decimal_i32(c.text)), c.i32) << c.text;
    }
}

// Against strtoll on plain decimal and hexadecimal texts, where the two
// agree by design.
TEST(integer_text, agrees_with_strtoll_on_plain_numbers)
{
    // Each text fits 64 signed bits, 0x7fffffffffffffff being the largest, so strtoll does not
    // clamp its result and the comparison stays exact.
    for (const std::string text : {"0", "1", "-1", "123456789012", "-987654321", "0x7fffffffffffffff", "0X1a"}) {
        char* end = nullptr;
        const long long expected = std::strtoll(text.c_str(), &end, 0);
        EXPECT_EQ(parse_integer_i64(text, 0), std::optional<std::int64_t>(expected)) << text;
    }
}

} // namespace
} // namespace vantor
