#pragma once

// The 8- or 12-byte header of a zolp encapsulated packet: identifier word,
// length word and, for sequence-numbered packets, a sequence number.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/types/byte_order.hpp"

namespace vantor::ds::zolp::encapsulation {

// One field of a header word: width bits from bit shift up.
struct bit_field_t {
    unsigned shift;
    unsigned width;

    constexpr std::uint32_t mask() const noexcept { return width >= 32 ? ~0u : ((1u << width) - 1u); }
    constexpr std::uint32_t of(std::uint32_t word) const noexcept { return (word >> shift) & mask(); }
    constexpr std::uint32_t placed(std::uint32_t value) const noexcept { return (value & mask()) << shift; }
};

// The bit layout of both header words, in one place for the decoders and the
// test encoder. Families, classes and types overlap on purpose: the control
// family reads bits 16-25 as one packet id, the others as class and type.
namespace identifier_bits {
inline constexpr bit_field_t packet_family{26, 6};
inline constexpr bit_field_t packet_id{16, 10};
inline constexpr bit_field_t packet_class{19, 7};
inline constexpr bit_field_t packet_type{16, 3};
inline constexpr bit_field_t byte_1{8, 8};
inline constexpr bit_field_t byte_0{0, 8};
// Family, id (or class and type) together: what each decoder checks.
inline constexpr bit_field_t high{16, 16};
} // namespace identifier_bits

namespace length_bits {
inline constexpr bit_field_t length{0, 24};
inline constexpr bit_field_t sequence_numbered{24, 1};
inline constexpr bit_field_t top{25, 7};
} // namespace length_bits

inline constexpr std::uint32_t length_mask = 0xFFFFFF;
inline constexpr std::uint32_t seqno_size_bytes = 4;
inline constexpr std::size_t unsequenced_header_size = 8;
inline constexpr std::size_t sequenced_header_size = 12;

enum class packet_family_t : std::uint8_t {
    control = 0,
    timeline = 1,
    huge = 2,
    hw_counter = 3,
    // Only named for its length word, which like the huge family's is one
    // 32-bit length; nothing else reads it.
    whole_length_word = 63,
};
enum class packet_id_t : std::uint16_t {};
enum class packet_class_t : std::uint8_t {};
enum class packet_type_t : std::uint8_t {};

// Families 2 and 63 spend the whole length word on the length, so they have
// no sequence-numbered flag and no further bits.
constexpr bool has_whole_length_word(std::uint32_t identifier) noexcept
{
    const std::uint32_t family = identifier_bits::packet_family.of(identifier);
    return family == static_cast<std::uint32_t>(packet_family_t::huge) ||
           family == static_cast<std::uint32_t>(packet_family_t::whole_length_word);
}

constexpr bool is_sequence_numbered(std::uint32_t identifier, std::uint32_t length) noexcept
{
    return !has_whole_length_word(identifier) && length_bits::sequence_numbered.of(length) != 0;
}

// The payload bytes a header announces (the length field counts the
// sequence number).
constexpr std::uint32_t data_length_of(std::uint32_t identifier, std::uint32_t length) noexcept
{
    if (has_whole_length_word(identifier)) {
        return length;
    }
    const std::uint32_t field = length_bits::length.of(length);
    return is_sequence_numbered(identifier, length) ? field - seqno_size_bytes : field;
}

class header_t {
public:
    header_t() = default;
    header_t(byte_order_t order, std::uint32_t identifier, std::uint32_t length_word,
             std::uint32_t sequence_number) noexcept;

    byte_order_t get_byte_order() const noexcept { return byte_order_; }
    std::uint32_t get_identifier() const noexcept;
    std::uint32_t get_length_word() const noexcept { return length_word_; }
    std::uint32_t get_sequence_number() const noexcept { return sequence_number_; }

    packet_family_t get_packet_family() const noexcept;
    packet_id_t get_packet_id() const noexcept;
    packet_class_t get_packet_class() const noexcept;
    packet_type_t get_packet_type() const noexcept;
    std::uint8_t get_identifier_byte_1() const noexcept { return identifier_byte_1_; }
    std::uint8_t get_identifier_byte_0() const noexcept { return identifier_byte_0_; }
    // Identifier bits 16-31: family with id, or with class and type.
    std::uint16_t get_identifier_high() const noexcept { return identifier_high_; }
    // Length word bits 25-31; 0 for the families whose length is the whole word.
    std::uint32_t get_length_top_bits() const noexcept;
    std::uint32_t get_data_length() const noexcept;
    bool is_sequence_numbered() const noexcept;
    std::size_t get_header_size() const noexcept;

    // The same header as read in the other byte order. Fails "unexpected
    // byte order" for an order other than 0 and 1, and the sequence-numbered
    // assertion when the two readings disagree on it.
    header_t byte_swapped() const;

    friend bool operator==(const header_t&, const header_t&) = default;

private:
    byte_order_t byte_order_ = byte_order_t::little_endian;
    std::uint16_t identifier_high_ = 0;
    std::uint8_t identifier_byte_1_ = 0;
    std::uint8_t identifier_byte_0_ = 0;
    std::uint32_t length_word_ = 0;
    std::uint32_t sequence_number_ = 0;
};

// The header at the start of bytes, read in the given byte order, and the
// rest of bytes after it (to the end of bytes, not of the packet). Empty when
// too few bytes are there for the header; a sequence-numbered length field
// below 4 fails "(length & length_mask) >= seqno_size_bytes".
std::optional<std::pair<header_t, std::span<const std::uint8_t>>> parse_header(std::span<const std::uint8_t> bytes,
                                                                               byte_order_t order);

} // namespace vantor::ds::zolp::encapsulation
