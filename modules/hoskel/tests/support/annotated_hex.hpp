/*
 * Turns annotated hex text into bytes in one pass over the characters, skipping comments and
 * separators and throwing on anything else that is not a hex pair.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vantor::hoskel::testing {

// Bytes written as hex pairs, with "#" comments to the end of the line.
inline std::vector<std::uint8_t> parse_annotated_hex(std::string_view text)
{
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#') {
            // Stops on the newline, which the loop's own increment then passes.
            i = text.find('\n', i);
            if (i == std::string_view::npos) {
                break;
            }
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\t' || c == '|') {
            continue;
        }
        // Both digits must be adjacent: "3F" gives 3 * 16 + 15 = 63, while "3 F" or a lone last
        // digit throws.
        if (i + 1 >= text.size() || digit(c) < 0 || digit(text[i + 1]) < 0) {
            throw std::invalid_argument("not a hex pair");
        }
        bytes.push_back(static_cast<std::uint8_t>(digit(c) * 16 + digit(text[i + 1])));
        ++i;
    }
    return bytes;
}

} // namespace vantor::hoskel::testing
