// STAND-IN until the shared boolean attribute reader lands (see the header).

#include "core/xml/xml_attributes.hpp"

#include <array>

#include <boost/algorithm/string/predicate.hpp>
#include <tinyxml2.h>

namespace vantor::xml {

// A missing attribute, blank text and an unknown word all end in default_value, so a caller cannot
// tell them apart: "ON" gives true, while "2" gives the default.
bool get_bool_attribute(const tinyxml2::XMLElement& element, const char* name, bool default_value)
{
    const char* raw = element.Attribute(name);
    // Attribute() returns null for a missing attribute, and a string_view must not be built from
    // null, so an empty view stands in.
    const std::string_view value = trim_blank(raw != nullptr ? std::string_view(raw) : std::string_view());
    if (value.empty()) {
        return default_value;
    }
    static constexpr std::array<std::string_view, 4> true_words = {"true", "yes", "on", "1"};
    static constexpr std::array<std::string_view, 4> false_words = {"false", "no", "off", "0"};
    for (const auto word : true_words) {
        if (boost::algorithm::iequals(value, word)) {
            return true;
        }
    }
    for (const auto word : false_words) {
        if (boost::algorithm::iequals(value, word)) {
            return false;
        }
    }
    return default_value;
}

} // namespace vantor::xml
