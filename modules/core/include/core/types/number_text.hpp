#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace vantor {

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
