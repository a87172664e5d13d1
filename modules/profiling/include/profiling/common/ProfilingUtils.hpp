#pragma once

#include <cstdint>

namespace kov::pipe {

// Little-endian fields at any offset of packet data, assembled byte by byte so
// that neither alignment nor the host's byte order matters. They check
// nothing: the decoders check that the bytes exist before they call them.

inline std::uint8_t ReadLeU8(const unsigned char* buffer, std::uint32_t offset) noexcept
{
    return buffer[offset];
}

inline std::uint32_t ReadLeU32(const unsigned char* buffer, std::uint32_t offset) noexcept
{
    const unsigned char* at = buffer + offset;
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

inline std::uint64_t ReadLeU64(const unsigned char* buffer, std::uint32_t offset) noexcept
{
    return static_cast<std::uint64_t>(ReadLeU32(buffer, offset)) |
           (static_cast<std::uint64_t>(ReadLeU32(buffer, offset + 4)) << 32);
}

// Whether `length` bytes from `offset` lie inside `size` bytes, without
// forming a sum that could wrap.
constexpr bool FitsIn(std::uint64_t size, std::uint64_t offset, std::uint64_t length) noexcept
{
    return offset <= size && length <= size - offset;
}

} // namespace kov::pipe
