#pragma once

// Text conventions shared by every XML reader of the library.

#include <string_view>

namespace tinyxml2 {
class XMLElement;
}

namespace vantor::xml {

// A blank byte is a control character or the space (0x00 to 0x20). Bytes of
// 0x80 and above are never blank: they belong to UTF-8 characters.
constexpr bool is_blank(char c) noexcept
{
    return static_cast<unsigned char>(c) <= 0x20;
}

// The text without blank bytes at either end.
constexpr std::string_view trim_blank(std::string_view text) noexcept
{
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// "true", "yes", "on", "1" and "false", "no", "off", "0" in any case, after
// trimming; a missing, empty or other value gives the default. Never fails.
bool get_bool_attribute(const tinyxml2::XMLElement& element, const char* name, bool default_value);

} // namespace vantor::xml
