#pragma once

// Whole-text integer parsers of trace text (process ids, cookies, counter
// and field values). A value comes only when every character of the view
// belongs to the number; nothing throws, a failure is an empty result.
// Digits are 0-9 and a-z in either case, below the base.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantor {

// Base 0 reads an optional '+' or '-', then "0b"/"0x" or a leading '0'
// (octal) when at least three characters follow the sign ("0" followed by
// one character is octal too), else decimal; after the prefix one '-' may
// sign the digits themselves. An explicit base (2 to 36) accepts only one
// leading '+' before that '-'.
std::optional<std::int64_t> parse_integer_i64(std::string_view text, int base);

// The same without the second '-' (and without any '-' for an explicit
// base); a value under an outer '-' is negated modulo 2^32.
std::optional<std::uint32_t> parse_integer_u32(std::string_view text, int base);

// An optional '+', an optional '-', then decimal digits.
std::optional<std::int32_t> parse_decimal_i32(std::string_view text);

} // namespace vantor
