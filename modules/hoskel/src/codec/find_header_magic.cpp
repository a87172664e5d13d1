/*
 * Looks for an eight-character magic text near the start of a byte range and reads the version
 * number behind it. The text that matches also settles the pointer width and the byte order, and
 * that byte order is then used to decode the version. A range that is too short, has no magic or
 * carries an unsupported version gives a default-constructed result.
 */
#include "hoskel/codec/find_header_magic.hpp"

#include <algorithm>
#include <cstring>

namespace vantor::hoskel::codec {
namespace {

constexpr std::size_t magic_size = 8;
constexpr std::size_t header_size = magic_size + sizeof(std::uint32_t);
// The agent writes its header within the first bytes of the file.
constexpr std::size_t search_limit = 19;
constexpr std::uint32_t first_version = 1;
constexpr std::uint32_t last_version = 3;

struct magic_form_t {
    char text[magic_size + 1];
    bool is_64_bit;
    bool is_big_endian;
};

constexpr magic_form_t magic_forms[] = {
    {"HOSKEL32", false, true},
    {"HOSKEL64", true, true},
    {"23LEKSOH", false, false},
    {"46LEKSOH", true, false},
};

std::uint32_t read_version(const std::uint8_t* bytes, bool big_endian) noexcept
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < sizeof(value); ++i) {
        const std::size_t shift = 8 * (big_endian ? sizeof(value) - 1 - i : i);
        value |= std::uint32_t{bytes[i]} << shift;
    }
    return value;
}

} // namespace

header_magic_t find_header_magic(std::span<const std::uint8_t> bytes) noexcept
{
    if (bytes.size() < header_size) {
        return {};
    }
    // The limit covers whole headers, not start positions: 40 bytes give 19 - 12 = 7, so offsets 0
    // to 7 are tried, while 12 bytes leave just offset 0.
    const std::size_t last_offset = std::min(bytes.size(), search_limit) - header_size;
    for (std::size_t offset = 0; offset <= last_offset; ++offset) {
        const std::uint8_t* at = bytes.data() + offset;
        for (const magic_form_t& form : magic_forms) {
            if (std::memcmp(at, form.text, magic_size) != 0) {
                continue;
            }
            const std::uint32_t version = read_version(at + magic_size, form.is_big_endian);
            // An unsupported version ends the search; later offsets are not tried.
            if (version < first_version || version > last_version) {
                return {};
            }
            return {offset, header_size, version, form.is_64_bit, form.is_big_endian, true};
        }
    }
    return {};
}

} // namespace vantor::hoskel::codec
