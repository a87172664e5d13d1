#pragma once

// Attribute access shared by the definition readers. Values are the bytes
// tinyxml2 delivers (entities resolved); numbers are read as tinyxml2 reads
// them, so a value that does not parse gives the default.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <tinyxml2.h>

#include "core/codec_error.hpp"

namespace vantor::xml::detail {

inline bool has_attribute(const tinyxml2::XMLElement& element, const char* name)
{
    return element.Attribute(name) != nullptr;
}

// A missing attribute reads as empty.
inline std::string_view attribute_text(const tinyxml2::XMLElement& element, const char* name)
{
    const char* value = element.Attribute(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

inline std::uint32_t unsigned_attribute(const tinyxml2::XMLElement& element, const char* name,
                                        std::uint32_t default_value)
{
    return element.UnsignedAttribute(name, default_value);
}

inline std::uint64_t unsigned64_attribute(const tinyxml2::XMLElement& element, const char* name,
                                          std::uint64_t default_value)
{
    return element.Unsigned64Attribute(name, default_value);
}

inline double double_attribute(const tinyxml2::XMLElement& element, const char* name, double default_value)
{
    return element.DoubleAttribute(name, default_value);
}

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

[[noreturn]] inline void fail(codec_error_t code, const std::string& message)
{
    throw codec_exception_t(code, message);
}

} // namespace vantor::xml::detail
