/*
 * Feeds hand-built byte strings to find_header_magic and compares the whole returned
 * header_magic_t with the expected one, row by row from a table. Rows for a hit give the offset,
 * the 12 bytes of magic and version, the version number and the flags; rows with {} expect that
 * nothing is found.
 */
#include "hoskel/codec/find_header_magic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::hoskel::codec {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

TEST(find_header_magic, table)
{
    // The explicit length keeps the zero bytes; without it the string would end at the first zero
    // and be empty.
    const std::string be2 = std::string("\0\0\0\2", 4);
    const std::string le1 = std::string("\1\0\0\0", 4);
    // A little-endian magic is stored reversed, so 23LEKSOH stands for HOSKEL32. With the magic at
    // offset 1 of 12 bytes only 11 remain, too few for 8 bytes of magic and 4 of version.
    const struct {
        const char* name;
        std::string bytes;
        header_magic_t expected;
    } cases[] = {
        {"big-endian 64-bit at 0", "HOSKEL64" + be2 + "rest", {0, 12, 2, true, true, true}},
        {"big-endian 32-bit", "HOSKEL32" + std::string("\0\0\0\3", 4), {0, 12, 3, false, true, true}},
        {"little-endian 32-bit at 3", "abc23LEKSOH" + le1, {3, 12, 1, false, false, true}},
        {"little-endian 64-bit at 7", "1234567" + std::string("46LEKSOH") + le1, {7, 12, 1, true, false, true}},
        {"at offset 8", "12345678" + std::string("46LEKSOH") + le1 + "more bytes", {}},
        {"exactly 12 bytes", "HOSKEL64" + be2, {0, 12, 2, true, true, true}},
        {"12 bytes tried at offset 0 only", "xHOSKEL64" + std::string("\0\0\0", 3), {}},
        {"11 bytes", "HOSKEL64" + std::string("\0\0\0", 3), {}},
        {"8 bytes", "HOSKEL64", {}},
        {"empty", "", {}},
        {"version 4", "HOSKEL32" + std::string("\0\0\0\4", 4), {}},
        {"version 0 ends the search", "HOSKEL32" + std::string("\0\0\0\0", 4) + "HOSKEL32" + be2, {}},
        {"version in the wrong byte order", "HOSKEL32" + le1, {}},
        {"lower case", "hoskel64" + be2, {}},
    };
    for (const auto& c : cases) {
        const auto bytes = bytes_of(c.bytes);
        EXPECT_EQ(find_header_magic(bytes), c.expected) << c.name;
    }
}

} // namespace
} // namespace vantor::hoskel::codec
