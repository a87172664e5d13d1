/*
 * Splits the front of a byte run into an encapsulation header and the bytes that follow it.
 * parse_header() reads the words in the byte order the caller names, and the header remembers that
 * order with the values. Whether a sequence number follows, and how long the data is, depends on
 * the identifier and the length word together.
 */
#include "data-source/zolp/encapsulation/packet_header.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::ds::zolp::encapsulation {

header_t::header_t(byte_order_t order, std::uint32_t identifier, std::uint32_t length_word,
                   std::uint32_t sequence_number) noexcept
    : byte_order_(order), identifier_high_(static_cast<std::uint16_t>(identifier_bits::high.of(identifier))),
      identifier_byte_1_(static_cast<std::uint8_t>(identifier_bits::byte_1.of(identifier))),
      identifier_byte_0_(static_cast<std::uint8_t>(identifier_bits::byte_0.of(identifier))), length_word_(length_word),
      sequence_number_(sequence_number)
{}

// Puts the three stored pieces back at their bit positions. The family, id, class and type getters
// cut their bits from this rebuilt word, so the pieces must cover the whole identifier.
std::uint32_t header_t::get_identifier() const noexcept
{
    return identifier_bits::high.placed(identifier_high_) | identifier_bits::byte_1.placed(identifier_byte_1_) |
           identifier_bits::byte_0.placed(identifier_byte_0_);
}

packet_family_t header_t::get_packet_family() const noexcept
{
    return static_cast<packet_family_t>(identifier_bits::packet_family.of(get_identifier()));
}

packet_id_t header_t::get_packet_id() const noexcept
{
    return static_cast<packet_id_t>(identifier_bits::packet_id.of(get_identifier()));
}

packet_class_t header_t::get_packet_class() const noexcept
{
    return static_cast<packet_class_t>(identifier_bits::packet_class.of(get_identifier()));
}

packet_type_t header_t::get_packet_type() const noexcept
{
    return static_cast<packet_type_t>(identifier_bits::packet_type.of(get_identifier()));
}

std::uint32_t header_t::get_length_top_bits() const noexcept
{
    // When the whole word is a length, its top bits belong to that length and carry nothing of
    // their own.
    return has_whole_length_word(get_identifier()) ? 0 : length_bits::top.of(length_word_);
}

std::uint32_t header_t::get_data_length() const noexcept
{
    return data_length_of(get_identifier(), length_word_);
}

bool header_t::is_sequence_numbered() const noexcept
{
    return encapsulation::is_sequence_numbered(get_identifier(), length_word_);
}

std::size_t header_t::get_header_size() const noexcept
{
    return is_sequence_numbered() ? sequenced_header_size : unsequenced_header_size;
}

// Returns the header as it would read in the other byte order, for a header parsed before the
// stream's real order was known. For example, identifier 0x01020304 becomes 0x04030201. The
// original is left unchanged.
header_t header_t::byte_swapped() const
{
    byte_order_t other{};
    switch (byte_order_) {
    case byte_order_t::little_endian:
        other = byte_order_t::big_endian;
        break;
    case byte_order_t::big_endian:
        other = byte_order_t::little_endian;
        break;
    default:
        VANTOR_FAIL("unexpected byte order");
    }
    const std::uint32_t identifier = get_identifier();
    const std::uint32_t ridentifier = __builtin_bswap32(identifier);
    const std::uint32_t rlength = __builtin_bswap32(length_word_);
    // Both readings must agree on the sequence number, since it decided how many bytes were taken
    // as header.
    VANTOR_ASSERT_MSG(encapsulation::is_sequence_numbered(identifier, length_word_) ==
                          encapsulation::is_sequence_numbered(ridentifier, rlength),
                      "encapsulation::is_sequence_numbered(identifier, length) == "
                      "encapsulation::is_sequence_numbered(ridentifier, rlength)");
    return header_t(other, ridentifier, rlength, __builtin_bswap32(sequence_number_));
}

std::optional<std::pair<header_t, std::span<const std::uint8_t>>> parse_header(std::span<const std::uint8_t> bytes,
                                                                               byte_order_t order)
{
    // Too few bytes is no error: the empty result lets the caller wait for more.
    if (bytes.size() < unsequenced_header_size) {
        return std::nullopt;
    }
    const byte_order_accessors_t& read = byte_order_accessors(order);
    const std::uint32_t identifier = read.read_u32(bytes.data());
    const std::uint32_t length = read.read_u32(bytes.data() + 4);
    if (!is_sequence_numbered(identifier, length)) {
        // The sequence number is stored as 0 when the packet has none.
        return std::pair{header_t(order, identifier, length, 0), bytes.subspan(unsequenced_header_size)};
    }
    // The short form was enough to learn that a sequence number follows, but its bytes have not
    // all come yet.
    if (bytes.size() < sequenced_header_size) {
        return std::nullopt;
    }
    // The length field counts the sequence number too, so it can never be less than that number's
    // size.
    VANTOR_ASSERT_MSG(length_bits::length.of(length) >= seqno_size_bytes, "(length & length_mask) >= seqno_size_bytes");
    return std::pair{header_t(order, identifier, length, read.read_u32(bytes.data() + 8)),
                     bytes.subspan(sequenced_header_size)};
}

} // namespace vantor::ds::zolp::encapsulation
