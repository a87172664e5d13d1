/*
 * Writes values below the threshold in decimal and others in hexadecimal with leading zeros.
 */
#include "data-source/perfetto/renderstages/format_handle.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace vantor::ds::perfetto::renderstages {

std::string format_handle(std::uint64_t value, std::uint64_t threshold, unsigned width)
{
    // Twenty characters hold the longest 64-bit decimal number.
    std::array<char, 20> digits{};
    if (value < threshold) {
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        return {digits.data(), end};
    }
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
    const auto length = static_cast<std::size_t>(end - digits.data());
    std::string text = "0x";
    // With width 8, 255 becomes 0x000000ff. Taking the larger of width and length keeps the
    // subtraction from wrapping when the digits exceed the width.
    text.append(std::max<std::size_t>(width, length) - length, '0');
    text.append(digits.data(), length);
    return text;
}

} // namespace vantor::ds::perfetto::renderstages
