#pragma once

#include <string_view>

namespace vantor {

// The upper case of an ASCII letter; every other byte, those of 0x80 and
// above included, is returned unchanged. Unlike std::toupper it never asks a
// locale, so the result does not depend on the locale the host process (or
// zq_open, which adopts the environment's) has made global.
constexpr char ascii_to_upper(char c) noexcept
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Case-insensitive equality as the classic locale sees it: the same length,
// and position by position the same byte once ASCII letters are folded.
// Bytes of 0x80 and above compare exactly, so names read from a capture
// match the same way whatever the global locale.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_to_upper(a[i]) != ascii_to_upper(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace vantor
