#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace vantor {

// The value of a digit in bases up to 36 ("0"-"9", then letters of either
// case); 36 for any other character, so it is never below a base.
constexpr int integer_digit_value(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 36;
}

// C-style base detection on the text after any sign: "0x"/"0X" (base 16) and
// "0b"/"0B" (base 2) before at least one more character, or a leading "0"
// before at least one more character (base 8), are removed from the text;
// anything else is decimal. "0" alone is decimal zero.
constexpr int strip_integer_base_prefix(std::string_view& digits) noexcept
{
    if (digits.size() < 2 || digits[0] != '0') {
        return 10;
    }
    if (digits.size() >= 3 && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        return 16;
    }
    if (digits.size() >= 3 && (digits[1] == 'b' || digits[1] == 'B')) {
        digits.remove_prefix(2);
        return 2;
    }
    digits.remove_prefix(1);
    return 8;
}

// Nanoseconds as seconds with nine decimals ("1.500000000", "-0.000000001").
// Leaves the stream's width at 0 and its fill at a space.
std::ostream& print_seconds(std::ostream& out, std::int64_t nanoseconds);
std::ostream& print_seconds(std::ostream& out, std::uint64_t nanoseconds);

// Strict integer parsing of exactly `length` bytes. Base 0 detects "0x", "0b"
// and octal prefixes and accepts a sign; an explicit base (2 to 36) accepts
// only "+". Failures throw std::system_error in the generic category with the
// whole text as message: 22 for no digits or trailing characters, 34 for a
// magnitude past the type's unsigned range. T is std::int32_t, std::uint32_t,
// std::int64_t or std::uint64_t; the magnitude accumulates unsigned and a "-"
// negates it modulo 2^bits.
template <typename T>
T parse_integer(const char* text, std::size_t length, int base);

extern template std::int32_t parse_integer<std::int32_t>(const char*, std::size_t, int);
extern template std::uint32_t parse_integer<std::uint32_t>(const char*, std::size_t, int);
extern template std::int64_t parse_integer<std::int64_t>(const char*, std::size_t, int);
extern template std::uint64_t parse_integer<std::uint64_t>(const char*, std::size_t, int);

} // namespace vantor
