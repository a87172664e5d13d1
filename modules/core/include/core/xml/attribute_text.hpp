#pragma once

// Attribute access shared by every XML reader of the library. Values are the
// bytes tinyxml2 delivers (entities resolved).
//
// Numbers follow tinyxml2's reading: leading white space is skipped, "0x" or
// "0X" selects hexadecimal (no sign allowed before it), otherwise an optional
// sign and decimal digits; the leading number is taken and anything after it
// is ignored; text that does not start with a number gives the default.
// Unlike tinyxml2 on glibc, which wraps or saturates what does not fit, a
// magnitude beyond the attribute's width also gives the default: a negative
// number keeps its two's-complement bits only within the width's signed range
// (-1 reads as all ones), a positive one only up to the width's all-ones value.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

namespace tinyxml2 {
class XMLElement;
}

namespace vantor::xml {

bool has_attribute(const tinyxml2::XMLElement& element, const char* name);

// A missing attribute reads as empty.
std::string_view attribute_text(const tinyxml2::XMLElement& element, const char* name);

// The number that text starts with, or none when it starts with no number or
// the number does not fit T (rules above). T is std::int32_t, std::uint32_t,
// std::int64_t or std::uint64_t.
template <typename T>
std::optional<T> parse_attribute_number(std::string_view text) noexcept;

extern template std::optional<std::int32_t> parse_attribute_number<std::int32_t>(std::string_view) noexcept;
extern template std::optional<std::uint32_t> parse_attribute_number<std::uint32_t>(std::string_view) noexcept;
extern template std::optional<std::int64_t> parse_attribute_number<std::int64_t>(std::string_view) noexcept;
extern template std::optional<std::uint64_t> parse_attribute_number<std::uint64_t>(std::string_view) noexcept;

// The attribute's number, or default_value when it is missing, does not start
// with a number or does not fit.
template <typename T>
T number_attribute(const tinyxml2::XMLElement& element, const char* name, T default_value) noexcept
{
    if (const auto value = parse_attribute_number<T>(attribute_text(element, name))) {
        return *value;
    }
    return default_value;
}

inline std::int32_t int_attribute(const tinyxml2::XMLElement& element, const char* name, std::int32_t default_value)
{
    return number_attribute<std::int32_t>(element, name, default_value);
}

inline std::uint32_t unsigned_attribute(const tinyxml2::XMLElement& element, const char* name,
                                        std::uint32_t default_value)
{
    return number_attribute<std::uint32_t>(element, name, default_value);
}

inline std::int64_t int64_attribute(const tinyxml2::XMLElement& element, const char* name, std::int64_t default_value)
{
    return number_attribute<std::int64_t>(element, name, default_value);
}

inline std::uint64_t unsigned64_attribute(const tinyxml2::XMLElement& element, const char* name,
                                          std::uint64_t default_value)
{
    return number_attribute<std::uint64_t>(element, name, default_value);
}

// tinyxml2's own floating-point reading.
double double_attribute(const tinyxml2::XMLElement& element, const char* name, double default_value);

// The value of the keyword that equals text case-insensitively (global
// locale, whole text against whole keyword); none when no keyword does.
template <typename T>
std::optional<T> match_keyword(std::string_view text, std::initializer_list<std::pair<std::string_view, T>> keywords)
{
    for (const auto& [keyword, value] : keywords) {
        if (boost::algorithm::iequals(text, keyword)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace vantor::xml
