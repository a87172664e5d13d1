#pragma once

// The four zolp packet kinds the analysis reads. Each decoder takes a header
// the caller has routed by family and id (or class and type) and exactly the
// packet's payload; every record owns its bytes, so none points into a frame.
// Failures are assertion_failure_t with the condition text, or "Invalid Dulra
// encapsulated data" for a payload that breaks the packet's own layout.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/types/input_hash.hpp"
#include "data-source/zolp/encapsulation/packet_header.hpp"

namespace vantor::ds::zolp::encapsulation {

// The stream information packet's first payload word: four letters, stored
// in the stream's byte order, the first unlike the last so that its first
// byte tells the order.
inline constexpr std::uint32_t stream_info_magic = 0x5A4F4C50; // "ZOLP" most significant first
static_assert((stream_info_magic >> 24) != (stream_info_magic & 0xFF));

// The packed version 1.0.0 (major in bits 22-31), what a stream that names
// no compatibility values is taken to send.
inline constexpr std::uint32_t default_compatibility_version = 0x400000;
// info_word_1 is a 24-bit value.
inline constexpr std::uint32_t info_word_1_limit = 0x1000000;

// Identifier bits 16-31 of each decodable kind.
inline constexpr std::uint16_t stream_info_identifier_high = 0x0000;
inline constexpr std::uint16_t counter_names_identifier_high = 0x0002;
inline constexpr std::uint16_t huge_identifier_high = 0x0800;
inline constexpr std::uint16_t hw_counter_identifier_high = 0x0C00;

inline constexpr std::size_t huge_head_size = 32;

struct stream_info_packet_t {
    // Re-encoded in the stream's own byte order when it was read in the other.
    header_t header;
    std::optional<std::string> string_2;
    std::optional<std::string> string_1;
    std::optional<std::string> string_0;
    std::optional<std::string> string_4;
    std::uint32_t compatibility_version_2 = default_compatibility_version;
    std::uint32_t compatibility_version_1 = default_compatibility_version;
    std::uint32_t compatibility_tiebreak = 0;
    std::uint32_t info_word_1 = 0;
    // The thread under which the stream's counters, images and attributed
    // GPU activity appear.
    std::uint32_t info_word_2 = 0;
};

struct counter_names_packet_t {
    header_t header;
    input_map_t<std::uint16_t, std::string> names;
};

struct huge_packet_t {
    header_t header;
    std::vector<std::uint8_t> payload; // the bytes after the 32-byte head
    std::uint64_t timestamp = 0;
    std::uint8_t head_byte_12 = 0;
    std::uint16_t head_u16_8_low = 0;
    std::uint32_t head_word_28 = 0;
    std::uint32_t head_word_24 = 0;
    std::uint32_t head_word_20 = 0;
    std::uint32_t head_word_16 = 0;
    std::uint16_t head_u16_8_high = 0;
};

struct hw_counter_packet_t {
    header_t header;
    input_map_t<std::uint16_t, std::uint32_t> values; // a repeated id keeps its last value
    std::uint64_t timestamp = 0;
};

// Empty for a length word of 0. An offset-table entry of a numeric item
// with fewer than 4 payload bytes behind it ends the table, as a 0 entry
// does, and the items not read keep their defaults.
std::optional<stream_info_packet_t> decode_stream_info_packet(const header_t& header,
                                                              std::span<const std::uint8_t> payload);
std::optional<counter_names_packet_t> decode_counter_names_packet(const header_t& header,
                                                                  std::span<const std::uint8_t> payload);
// Empty for a length word of 0.
std::optional<huge_packet_t> decode_huge_packet(const header_t& header, std::span<const std::uint8_t> payload);
// Empty for a data length of 0.
std::optional<hw_counter_packet_t> decode_hw_counter_packet(const header_t& header,
                                                            std::span<const std::uint8_t> payload);

} // namespace vantor::ds::zolp::encapsulation
