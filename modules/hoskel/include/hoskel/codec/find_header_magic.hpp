#pragma once

// Recognises hoskel.raw, the bare-metal agent's capture file, by its first
// bytes: the magic word "HOSKEL32" or "HOSKEL64" written as one 64-bit word
// in the target's byte order, then a 32-bit format version in the same order.

#include <cstdint>
#include <span>

namespace vantor::hoskel::codec {

struct header_magic_t {
    std::uint64_t offset = 0;
    // The magic and the version.
    std::uint64_t header_size = 0;
    std::uint32_t version = 0;
    bool is_64_bit = false;
    bool is_big_endian = false;
    // The other fields mean nothing when this is false.
    bool found = false;

    friend bool operator==(const header_magic_t&, const header_magic_t&) = default;
};

// Looks for the magic at offsets 0 to 7 (as far as 12 bytes fit); the first
// magic found decides: found when its version is 1, 2 or 3, otherwise not
// found, without looking further. Reads nothing outside bytes.
header_magic_t find_header_magic(std::span<const std::uint8_t> bytes) noexcept;

} // namespace vantor::hoskel::codec
