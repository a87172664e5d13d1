/*
 * Tests printing nanosecond counts as seconds and a parser that reports bad text by throwing
 * std::system_error. The printing test looks at the stream's state as well as at the text. The
 * parser's tables go through check, which runs each row for one integer width and accepts either
 * the expected value or the expected error code, so a wrong throw and a missing throw both fail.
 */
#include "core/types/number_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace vantor {
namespace {

TEST(print_seconds, nine_decimals_and_sign)
{
    struct case_t {
        std::int64_t nanoseconds;
        const char* text;
    };
    // The smallest 64-bit value is included because its magnitude does not fit the signed type, so
    // simply negating it would overflow.
    const std::vector<case_t> cases{
        {1'500'000'000, "1.500000000"},
        {-1, "-0.000000001"},
        {0, "0.000000000"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036.854775808"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        print_seconds(out, c.nanoseconds);
        EXPECT_EQ(out.str(), c.text);
        EXPECT_EQ(out.width(), 0);
        EXPECT_EQ(out.fill(), ' ');
        out << 7; // the padding does not leak into later output
        EXPECT_EQ(out.str(), std::string(c.text) + "7");
    }
    std::ostringstream out;
    // An unsigned count must stay unsigned; read as signed, this one would be -1 and print as
    // -0.000000001.
    print_seconds(out, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(out.str(), "18446744073.709551615");
}

struct parse_case_t {
    const char* text;
    int base;
    std::int64_t value; // expected value, or
    int error;          // expected error (0: none)
};

template <typename T>
void check(const std::vector<parse_case_t>& cases)
{
    for (const auto& c : cases) {
        const std::string text(c.text);
        try {
            // Passed with an explicit size, so the empty text is a valid call that must end in
            // EINVAL. Reaching the next line means that nothing was thrown, hence the expected
            // error has to be 0.
            const T value = parse_integer<T>(text.data(), text.size(), c.base);
            EXPECT_EQ(c.error, 0) << text;
            EXPECT_EQ(value, static_cast<T>(c.value)) << text;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << text;
            EXPECT_EQ(e.code().category(), std::generic_category());
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos);
        }
    }
}

TEST(parse_integer, thirty_two_bit)
{
    // Values up to 2^32 - 1 are accepted and stored as a bit pattern, so 4294967295 gives -1 and
    // 4294967296 is the first ERANGE. A minus sign is refused in base 16 but taken in base 0; a
    // plus is taken in both. "09" fails because the leading zero selects octal.
    check<std::int32_t>({
        {"0x1F", 0, 31, 0},
        {"0b101", 0, 5, 0},
        {"017", 0, 15, 0},
        {"07", 0, 7, 0},
        {"0", 0, 0, 0},
        {"-12", 0, -12, 0},
        {"+7", 0, 7, 0},
        {"4294967295", 0, -1, 0},
        {"-1", 0, -1, 0},
        {"4294967296", 0, 0, ERANGE},
        {"99999999999999999999", 10, 0, ERANGE},
        {"", 0, 0, EINVAL},
        {"-", 0, 0, EINVAL},
        {"+", 16, 0, EINVAL},
        {"x", 0, 0, EINVAL},
        {"0x", 0, 0, EINVAL},
        {"0b", 0, 0, EINVAL},
        {"-ff", 16, 0, EINVAL},
        {"ff", 16, 255, 0},
        {"+FF", 16, 255, 0},
        {"12a", 10, 0, EINVAL},
        {"09", 0, 0, EINVAL},
        {"z", 36, 35, 0},
    });
}

TEST(parse_integer, sixty_four_bit)
{
    // The same rule one width up: 2^64 - 1 gives -1 and 2^64 is out of range. A prefix is read
    // only in base 0, so "0xff" with base 16 is EINVAL.
    check<std::int64_t>({
        {"18446744073709551615", 0, -1, 0},
        {"18446744073709551616", 0, 0, ERANGE},
        {"0xffffffffffffffff", 0, -1, 0},
        {"-9223372036854775808", 0, std::numeric_limits<std::int64_t>::min(), 0},
        {"4294967296", 10, 4294967296, 0},
        {"0x10z", 0, 0, EINVAL},
        {"0B101", 0, 5, 0},
        {"-10", 0, -10, 0},
        {"12z", 0, 0, EINVAL},
        {"0xff", 16, 0, EINVAL},
        {"-1", 16, 0, EINVAL},
    });
}

TEST(parse_integer, reads_exactly_the_given_length)
{
    const char text[] = "12345";
    // Only "12" may be read, although more digits follow before the terminator.
    EXPECT_EQ(parse_integer<std::int32_t>(text, 2, 10), 12);
}

} // namespace
} // namespace vantor
