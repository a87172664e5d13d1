/*
 * Turns the text of an XML attribute into a bool by comparing it, without regard to case, with two
 * fixed word lists; the caller's default covers whatever matches neither.
 */
#include "core/xml/xml_text.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <tinyxml2.h>

#include <array>

namespace vantor::xml {

bool get_bool_attribute(const tinyxml2::XMLElement& element, const char* name, bool default_value)
{
    static constexpr std::array<std::string_view, 4> true_words{"true", "yes", "on", "1"};
    static constexpr std::array<std::string_view, 4> false_words{"false", "no", "off", "0"};

    const char* raw = element.Attribute(name);
    const std::string_view value = trim_blank(raw != nullptr ? std::string_view(raw) : std::string_view());
    if (value.empty()) {
        return default_value;
    }
    // The whole value has to match a word: "1" is true, but "10" is in neither list and falls
    // through to the default.
    const auto is_one_of = [value](const auto& words) {
        for (std::string_view word : words) {
            if (boost::algorithm::iequals(value, word)) {
                return true;
            }
        }
        return false;
    };
    if (is_one_of(true_words)) {
        return true;
    }
    if (is_one_of(false_words)) {
        return false;
    }
    return default_value;
}

} // namespace vantor::xml
