/*
 * Reads XML attributes as text or as numbers. Integer parsing runs in two stages: one reader turns
 * the leading digits into a sign and a 64-bit magnitude, then a template checks these against the
 * requested width and builds the value. Text after the number is ignored, and a value that cannot
 * be read or does not fit gives an empty optional. The explicit instantiations make the template
 * available to other sources.
 */
#include "core/xml/attribute_text.hpp"

#include <limits>
#include <type_traits>

#include <tinyxml2.h>

#include "core/types/number_text.hpp"

namespace vantor::xml {
namespace {

// The white space scanf skips in the C locale.
constexpr bool is_scan_space(char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

struct leading_number_t {
    std::uint64_t magnitude = 0;
    bool negative = false;
    // More digits than 64 bits hold.
    bool overflow = false;
};

// Text without a leading digit gives none. The "0x" prefix is recognised only where no sign
// precedes it, so "-0x10" is read in base 10.
std::optional<leading_number_t> read_leading_number(std::string_view text) noexcept
{
    while (!text.empty() && is_scan_space(text.front())) {
        text.remove_prefix(1);
    }
    leading_number_t number;
    int base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // "0x" without hexadecimal digits still reads as the number 0.
        text.remove_prefix(2);
        base = 16;
    } else {
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            number.negative = text.front() == '-';
            text.remove_prefix(1);
        }
        if (text.empty() || integer_digit_value(text.front()) >= base) {
            return std::nullopt;
        }
    }
    constexpr std::uint64_t max_magnitude = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        const int digit = integer_digit_value(c);
        if (digit >= base) {
            break;
        }
        const auto d = static_cast<std::uint64_t>(digit);
        const auto b = static_cast<std::uint64_t>(base);
        // Tests before multiplying, because the product itself could wrap. In base 10 a magnitude
        // of 1844674407370955161 may still take the digit 5, which gives the 64-bit maximum, but
        // with 6 the bound drops to 1844674407370955160 and the number overflows.
        if (number.magnitude > (max_magnitude - d) / b) {
            number.overflow = true;
            break;
        }
        number.magnitude = number.magnitude * b + d;
    }
    return number;
}

} // namespace

bool has_attribute(const tinyxml2::XMLElement& element, const char* name)
{
    return element.Attribute(name) != nullptr;
}

std::string_view attribute_text(const tinyxml2::XMLElement& element, const char* name)
{
    const char* value = element.Attribute(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

template <typename T>
std::optional<T> parse_attribute_number(std::string_view text) noexcept
{
    using bits_t = std::make_unsigned_t<T>;
    constexpr std::uint64_t all_ones = std::numeric_limits<bits_t>::max();
    // The magnitude of the most negative value of the width's signed range.
    constexpr std::uint64_t negative_limit = all_ones / 2 + 1;

    const auto number = read_leading_number(text);
    if (!number || number->overflow) {
        return std::nullopt;
    }
    if (number->negative) {
        // At 32 bits "-2147483648" is the lowest text accepted. The limit holds for unsigned types
        // too, where "-1" wraps to 4294967295.
        if (number->magnitude > negative_limit) {
            return std::nullopt;
        }
        return static_cast<T>(static_cast<bits_t>(bits_t{0} - static_cast<bits_t>(number->magnitude)));
    }
    // A positive value may use every bit of the width even when the type is signed: "4294967295"
    // read as std::int32_t gives -1.
    if (number->magnitude > all_ones) {
        return std::nullopt;
    }
    return static_cast<T>(static_cast<bits_t>(number->magnitude));
}

template std::optional<std::int32_t> parse_attribute_number<std::int32_t>(std::string_view) noexcept;
template std::optional<std::uint32_t> parse_attribute_number<std::uint32_t>(std::string_view) noexcept;
template std::optional<std::int64_t> parse_attribute_number<std::int64_t>(std::string_view) noexcept;
template std::optional<std::uint64_t> parse_attribute_number<std::uint64_t>(std::string_view) noexcept;

double double_attribute(const tinyxml2::XMLElement& element, const char* name, double default_value)
{
    return element.DoubleAttribute(name, default_value);
}

} // namespace vantor::xml
