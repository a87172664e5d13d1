#include "core/types/integer_text.hpp"

#include <limits>

#include "core/types/number_text.hpp"

namespace vantor {
namespace {

// The magnitude of the digits at the front of text, all of it, below limit;
// none when there is no digit, a character is left, or the magnitude
// overflows the limit (its digits are consumed all the same).
std::optional<std::uint64_t> whole_magnitude(std::string_view text, int base, std::uint64_t limit)
{
    std::uint64_t magnitude = 0;
    bool overflow = false;
    std::size_t digits = 0;
    while (digits < text.size()) {
        const int digit = integer_digit_value(text[digits]);
        if (digit >= base) {
            break;
        }
        const auto b = static_cast<std::uint64_t>(base);
        const auto d = static_cast<std::uint64_t>(digit);
        if (magnitude > (limit - d) / b) {
            overflow = true;
        } else {
            magnitude = magnitude * b + d;
        }
        ++digits;
    }
    if (digits == 0 || digits != text.size() || overflow) {
        return std::nullopt;
    }
    return magnitude;
}

struct prefix_t {
    bool negative = false;
    int base = 10;
};

// The outer sign and, for base 0, the base prefix; none for a text that is
// only a sign or a plus before an explicit base.
std::optional<prefix_t> read_prefix(std::string_view& text, int base)
{
    prefix_t prefix;
    if (!text.empty() && (text.front() == '+' || (base == 0 && text.front() == '-'))) {
        prefix.negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) {
            return std::nullopt;
        }
    }
    prefix.base = base != 0 ? base : strip_integer_base_prefix(text);
    return prefix;
}

bool valid_base(int base) noexcept
{
    return base == 0 || (base >= 2 && base <= 36);
}

} // namespace

std::optional<std::int64_t> parse_integer_i64(std::string_view text, int base)
{
    if (text.empty() || !valid_base(base)) {
        return std::nullopt;
    }
    const std::optional<prefix_t> prefix = read_prefix(text, base);
    if (!prefix) {
        return std::nullopt;
    }
    const bool digits_negative = !text.empty() && text.front() == '-';
    if (digits_negative) {
        text.remove_prefix(1);
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::optional<std::uint64_t> magnitude = whole_magnitude(text, prefix->base, digits_negative ? max + 1 : max);
    if (!magnitude) {
        return std::nullopt;
    }
    // Two's complement: negating the magnitude modulo 2^64 gives the value.
    std::uint64_t value = digits_negative ? ~*magnitude + 1 : *magnitude;
    if (prefix->negative) {
        value = ~value + 1;
    }
    return static_cast<std::int64_t>(value);
}

std::optional<std::uint32_t> parse_integer_u32(std::string_view text, int base)
{
    if (text.empty() || !valid_base(base)) {
        return std::nullopt;
    }
    const std::optional<prefix_t> prefix = read_prefix(text, base);
    if (!prefix) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> magnitude =
        whole_magnitude(text, prefix->base, std::numeric_limits<std::uint32_t>::max());
    if (!magnitude) {
        return std::nullopt;
    }
    const auto value = static_cast<std::uint32_t>(*magnitude);
    return prefix->negative ? static_cast<std::uint32_t>(0u - value) : value;
}

std::optional<std::int32_t> parse_decimal_i32(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    const std::optional<std::uint64_t> magnitude = whole_magnitude(text, 10, negative ? max + 1 : max);
    if (!magnitude) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*magnitude)
                                              : static_cast<std::int64_t>(*magnitude));
}

} // namespace vantor
