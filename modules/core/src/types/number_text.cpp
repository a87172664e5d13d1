/*
 * Prints nanosecond counts as decimal seconds and parses complete character ranges as integers.
 * Parsing takes off the sign and base prefix, gathers an unsigned magnitude and applies the sign
 * last. Bad syntax is thrown as EINVAL and overflow as ERANGE, both in a std::system_error that
 * carries the input text.
 */
#include "core/types/number_text.hpp"

#include <cerrno>
#include <iomanip>
#include <limits>
#include <ostream>
#include <string>
#include <system_error>
#include <type_traits>

namespace vantor {

namespace {

constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;

std::ostream& print_magnitude(std::ostream& out, std::uint64_t magnitude)
{
    // Nine digits keep the fraction's place value: 1'050'000'000 prints as 1.050000000.
    out << magnitude / nanoseconds_per_second << '.' << std::setw(9) << std::setfill('0')
        << magnitude % nanoseconds_per_second;
    // The fill character, unlike the width, would stay in force for later output.
    out << std::setw(0) << std::setfill(' ');
    return out;
}

[[noreturn]] void fail(int error, const char* text, std::size_t length)
{
    throw std::system_error(error, std::generic_category(), std::string(text, length));
}

} // namespace

std::ostream& print_seconds(std::ostream& out, std::int64_t nanoseconds)
{
    if (nanoseconds < 0) {
        out << '-';
        // Unsigned negation so that the most negative value prints correctly.
        return print_magnitude(out, std::uint64_t{0} - static_cast<std::uint64_t>(nanoseconds));
    }
    return print_magnitude(out, static_cast<std::uint64_t>(nanoseconds));
}

std::ostream& print_seconds(std::ostream& out, std::uint64_t nanoseconds)
{
    return print_magnitude(out, nanoseconds);
}

template <typename T>
T parse_integer(const char* text, std::size_t length, int base)
{
    using magnitude_t = std::make_unsigned_t<T>;
    // The limit is that of the unsigned type even for a signed T, so "4294967295" parsed as
    // std::int32_t gives -1.
    constexpr magnitude_t max_magnitude = std::numeric_limits<magnitude_t>::max();

    if (length == 0) {
        fail(EINVAL, text, length);
    }
    std::size_t pos = 0;
    bool negative = false;
    if (base != 0) {
        // With an explicit base only a plus is skipped here; a minus is left to the digit loop.
        if (text[0] == '+') {
            pos = 1;
        }
    } else {
        if (text[0] == '+' || text[0] == '-') {
            negative = text[0] == '-';
            pos = 1;
        }
        std::string_view rest(text + pos, length - pos);
        base = strip_integer_base_prefix(rest);
        pos = length - rest.size();
    }
    if (pos == length || base < 2 || base > 36) {
        fail(EINVAL, text, length);
    }

    magnitude_t magnitude = 0;
    bool overflow = false;
    std::size_t digits = 0;
    for (; pos < length; ++pos) {
        const int digit = integer_digit_value(text[pos]);
        if (digit >= base) {
            break;
        }
        ++digits;
        const auto d = static_cast<magnitude_t>(digit);
        const auto b = static_cast<magnitude_t>(base);
        // Tested before multiplying, so the product cannot wrap. For 32 bits, base 10 and digit 6
        // the bound is (4294967295 - 6) / 10 = 429496728, so 429496729 followed by 6 overflows.
        if (magnitude > (max_magnitude - d) / b) {
            overflow = true;
        } else {
            magnitude = static_cast<magnitude_t>(magnitude * b + d);
        }
    }
    if (digits == 0) {
        fail(EINVAL, text, length);
    }
    // Comes before the leftover test, so an overflowing number with trailing characters reports
    // ERANGE.
    if (overflow) {
        fail(ERANGE, text, length);
    }
    if (pos != length) {
        fail(EINVAL, text, length);
    }
    if (negative) {
        // Modular negation: "-1" in base 0 gives 4294967295 for std::uint32_t.
        magnitude = static_cast<magnitude_t>(magnitude_t{0} - magnitude);
    }
    return static_cast<T>(magnitude);
}

// The template body is in this source file, so a further integer type needs its own instantiation
// here.
template std::int32_t parse_integer<std::int32_t>(const char*, std::size_t, int);
template std::uint32_t parse_integer<std::uint32_t>(const char*, std::size_t, int);
template std::int64_t parse_integer<std::int64_t>(const char*, std::size_t, int);
template std::uint64_t parse_integer<std::uint64_t>(const char*, std::size_t, int);

} // namespace vantor
