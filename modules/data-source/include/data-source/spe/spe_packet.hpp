#pragma once

// One packet of an SPE aux stream as the raw decoder cuts it: its header
// byte or bytes and its payload, assembled little-endian. The header bytes
// below are the published packet format's; the decoder and the processor
// agree on them here.

#include <cstdint>
#include <string_view>

namespace vantor::ds::spe {

enum class spe_header_type_t : std::uint8_t {
    normal = 0,   // one header byte
    extended = 1, // a prefix byte 0x20..0x3F, then a second header byte
};

// The payload width: none, then 1, 2, 4 or 8 bytes.
enum class spe_payload_type_t : std::uint8_t { none = 0, u8 = 1, u16 = 2, u32 = 3, u64 = 4 };

// "none", "u8", "u16", "u32" or "u64"; any other value is a broken invariant.
std::string_view name_of(spe_payload_type_t type);

struct spe_packet_t {
    std::uint64_t payload = 0; // zero-extended; 0 when there is none
    std::uint8_t header0 = 0;  // the (first) header byte
    std::uint8_t header1 = 0;  // the second header byte of an extended header, else 0
    spe_header_type_t header_type = spe_header_type_t::normal;
    spe_payload_type_t payload_type = spe_payload_type_t::none;

    friend constexpr bool operator==(const spe_packet_t&, const spe_packet_t&) = default;
};

namespace header {

// A header byte below this is a whole packet without payload.
inline constexpr std::uint8_t first_with_payload_bits = 0x20;
// 0x20..0x3F open an extended header; 0x20..0x23 are the ones with meaning.
inline constexpr std::uint8_t first_normal_with_payload = 0x40;
inline constexpr std::uint8_t last_meaningful_extended_prefix = 0x23;

inline constexpr std::uint8_t padding = 0x00;
inline constexpr std::uint8_t end = 0x01;
inline constexpr std::uint8_t timestamp = 0x71;
// Events: 0x42, 0x52, 0x62, 0x72 (1, 2, 4, 8 bytes).
inline constexpr std::uint8_t events_mask = 0xCF;
inline constexpr std::uint8_t events = 0x42;
// Data source: 0x43, 0x53 kept; 0x63, 0x73 ignored.
inline constexpr std::uint8_t data_source_u8 = 0x43;
inline constexpr std::uint8_t data_source_u16 = 0x53;
inline constexpr std::uint8_t data_source_u32 = 0x63;
inline constexpr std::uint8_t data_source_u64 = 0x73;
// Operation type: 0x48..0x4B, the class in the low two bits.
inline constexpr std::uint8_t operation_type_mask = 0xFC;
inline constexpr std::uint8_t operation_type = 0x48;
// Context: 0x64..0x67, the index in the low two bits.
inline constexpr std::uint8_t context_mask = 0xFC;
inline constexpr std::uint8_t context = 0x64;
// Counter and address: the index's low three bits in the header byte.
inline constexpr std::uint8_t index_mask = 0xF8;
inline constexpr std::uint8_t counter = 0x98;
inline constexpr std::uint8_t address = 0xB0;

} // namespace header

// The payload width that bits 5..4 of a header byte give: 1 << bits bytes.
constexpr spe_payload_type_t payload_type_of_header(std::uint8_t header_byte) noexcept
{
    return static_cast<spe_payload_type_t>(1 + ((header_byte >> 4) & 3));
}

constexpr unsigned payload_width_of(spe_payload_type_t type) noexcept
{
    return type == spe_payload_type_t::none ? 0 : 1u << (static_cast<unsigned>(type) - 1);
}

} // namespace vantor::ds::spe
