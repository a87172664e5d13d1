/*
 * Builds packet contents for the tests through chained calls that append to one byte vector, then
 * copies them into a PipePacket. The builder keeps its bytes, so one layout can yield several
 * packets, including ones cut short.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "profiling/common/PipePacket.hpp"

namespace kov::pipe::testing {

// Packet data laid out by hand, field by field, little-endian.
struct packet_bytes_t {
    std::vector<unsigned char> data;

    packet_bytes_t& u8(std::uint8_t value)
    {
        data.push_back(value);
        return *this;
    }
    packet_bytes_t& u32(std::uint32_t value)
    {
        // The lowest byte goes first: 0x01020304 is stored as 04 03 02 01.
        for (int shift = 0; shift < 32; shift += 8) {
            data.push_back(static_cast<unsigned char>(value >> shift));
        }
        return *this;
    }
    packet_bytes_t& u64(std::uint64_t value)
    {
        return u32(static_cast<std::uint32_t>(value)).u32(static_cast<std::uint32_t>(value >> 32));
    }
    // Length L = characters + 1, the characters, NUL, padding to a word.
    packet_bytes_t& text(std::string_view characters)
    {
        const auto length = static_cast<std::uint32_t>(characters.size() + 1);
        u32(length);
        data.insert(data.end(), characters.begin(), characters.end());
        data.push_back(0);
        // The outer remainder turns a padding of 4 into 0: length 5 gets three bytes, length 8
        // none.
        data.insert(data.end(), (4 - length % 4) % 4, 0);
        return *this;
    }
    std::size_t size() const noexcept { return data.size(); }

    // The length must not exceed data.size(), since that many bytes are copied.
    PipePacket packet(std::uint32_t family, std::uint32_t packetId, std::size_t length) const
    {
        // Stays null for length 0, because PipePacket refuses data without a length.
        std::unique_ptr<unsigned char[]> copy;
        if (length != 0) {
            copy = std::make_unique<unsigned char[]>(length);
            std::memcpy(copy.get(), data.data(), length);
        }
        return PipePacket((family << 26) | (packetId << 16), static_cast<std::uint32_t>(length), std::move(copy));
    }
    PipePacket packet(std::uint32_t family, std::uint32_t packetId) const
    {
        return packet(family, packetId, data.size());
    }
};

} // namespace kov::pipe::testing
