/*
 * Decodes the data of four kinds of encapsulated packet into records that own their contents. Each
 * decoder first checks that the header is of its kind, then limits the payload to the header's
 * data length and reads it in the header's byte order. The stream info decoder is the exception:
 * it finds the order from the payload itself and corrects the header to match. Three of the
 * decoders give no record for an empty packet, while broken data fails an assertion.
 */
#include "data-source/zolp/encapsulation/packets.hpp"

#include <algorithm>
#include <cstring>

#include "core/assertion_failure.hpp"

namespace vantor::ds::zolp::encapsulation {
namespace {

constexpr const char* invalid_data_text = "Invalid Dulra encapsulated data";

constexpr std::size_t stream_info_fixed_size = 12; // magic, info words 1 and 2
constexpr std::size_t offset_entry_size = 4;
constexpr std::size_t counter_name_head_size = 6; // u16 id, u32 length
constexpr std::size_t hw_counter_entry_size = 6;  // u16 id, u32 value
constexpr std::size_t timestamp_size = 8;

// The packet's data, after the check every decoder makes first.
std::span<const std::uint8_t> packet_data(std::uint32_t data_length, std::span<const std::uint8_t> payload)
{
    VANTOR_ASSERT_MSG(data_length <= payload.size(), "data_length <= data.size()");
    return payload.first(data_length);
}

// From offset to the first NUL, or to the end of the data without one.
std::string string_at(std::span<const std::uint8_t> data, std::size_t offset)
{
    const auto rest = data.subspan(offset);
    // Without a NUL the string ends with the data, so the search cannot leave the packet.
    const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    return std::string(rest.begin(), end);
}

} // namespace

std::optional<stream_info_packet_t> decode_stream_info_packet(const header_t& original_header,
                                                              std::span<const std::uint8_t> payload)
{
    VANTOR_ASSERT_MSG(original_header.get_identifier_high() == stream_info_identifier_high,
                      "original_header.get_packet_family() == packet_family_t::control && "
                      "original_header.get_packet_id() == packet_id_t(0)");
    // Zero reads the same in either byte order, so this can be tested before the order is known.
    if (original_header.get_length_word() == 0) {
        return std::nullopt;
    }
    // The magic's top byte comes first only in big-endian storage. Any other first byte, or none,
    // is taken as little-endian, and the full magic is compared below.
    const byte_order_t stream_order = !payload.empty() && payload[0] == (stream_info_magic >> 24)
                                          ? byte_order_t::big_endian
                                          : byte_order_t::little_endian;
    stream_info_packet_t record;
    // Must come before the length is used: a length word of 16 read in the wrong order would be
    // 0x10000000.
    record.header = original_header.get_byte_order() == stream_order ? original_header : original_header.byte_swapped();
    const auto data = packet_data(record.header.get_data_length(), payload);
    if (data.size() < stream_info_fixed_size) {
        VANTOR_FAIL(invalid_data_text);
    }
    VANTOR_ASSERT_MSG(!record.header.is_sequence_numbered(), "!header.is_sequence_numbered()");

    const byte_order_accessors_t& read = byte_order_accessors(stream_order);
    if (read.read_u32(data.data()) != stream_info_magic) {
        VANTOR_FAIL(invalid_data_text);
    }
    record.info_word_1 = read.read_u32(data.data() + 4);
    if (record.info_word_1 >= info_word_1_limit) {
        VANTOR_FAIL(invalid_data_text);
    }
    record.info_word_2 = read.read_u32(data.data() + 8);

    // Walks a table of offsets that starts at byte 12, so the entry at byte 24 has index 3. The
    // size check above keeps the subtraction from wrapping. The table carries no count; it ends at
    // a zero offset or when fewer than 4 bytes remain.
    for (std::size_t position = stream_info_fixed_size, index = 0; data.size() - position >= offset_entry_size;
         position += offset_entry_size, ++index) {
        const std::uint32_t offset = read.read_u32(data.data() + position);
        // Offsets count from the start of the data, magic included. One equal to the size is
        // allowed and gives an empty string.
        VANTOR_ASSERT_MSG(offset <= data.size(), "offset <= base_data_sv.size()");
        if (offset == 0) {
            break;
        }
        // These three items point to a 32-bit value, the other known ones to text.
        const bool numeric = index == 3 || index == 5 || index == 6;
        if (numeric && data.size() - offset < sizeof(std::uint32_t)) {
            break; // a value cut by the payload's end reads nothing past it
        }
        switch (index) {
        case 0:
            record.string_0 = string_at(data, offset);
            break;
        case 1:
            record.string_1 = string_at(data, offset);
            break;
        case 2:
            record.string_2 = string_at(data, offset);
            break;
        case 3:
            record.compatibility_tiebreak = read.read_u32(data.data() + offset);
            break;
        case 4:
            record.string_4 = string_at(data, offset);
            break;
        case 5:
            record.compatibility_version_1 = read.read_u32(data.data() + offset);
            break;
        case 6:
            record.compatibility_version_2 = read.read_u32(data.data() + offset);
            break;
        default:
            break; // later items are meant for others
        }
    }
    return record;
}

// A packet without data gives a record with no names, not an empty result.
std::optional<counter_names_packet_t> decode_counter_names_packet(const header_t& header,
                                                                  std::span<const std::uint8_t> payload)
{
    VANTOR_ASSERT_MSG(header.get_identifier_high() == counter_names_identifier_high,
                      "header.get_packet_family() == packet_family_t::control && "
                      "header.get_packet_id() == packet_id_t(2)");
    auto rest = packet_data(header.get_data_length(), payload);
    const byte_order_accessors_t& read = byte_order_accessors(header.get_byte_order());
    counter_names_packet_t record;
    record.header = header;
    // Fewer than 6 bytes left over cannot hold an entry and are ignored.
    while (rest.size() >= counter_name_head_size) {
        const std::uint16_t id = read.read_u16(rest.data());
        const std::uint32_t n = read.read_u32(rest.data() + 2);
        rest = rest.subspan(counter_name_head_size);
        std::string name;
        // The length counts the NUL: "abc" has n = 4, so 3 characters are kept and 4 bytes
        // skipped. A zero n must not reach the n - 1 below, which would wrap; it means an empty
        // name.
        if (n != 0) {
            VANTOR_ASSERT_MSG(n <= rest.size(), "n <= s.size()");
            name.assign(rest.begin(), rest.begin() + (n - 1)); // the terminating NUL is not part of it
            rest = rest.subspan(n);
        }
        // A repeated id keeps its last name.
        record.names.insert_or_assign(id, std::move(name));
    }
    return record;
}

std::optional<huge_packet_t> decode_huge_packet(const header_t& header, std::span<const std::uint8_t> payload)
{
    VANTOR_ASSERT_MSG(header.get_identifier_high() == huge_identifier_high,
                      "header.get_packet_family() == packet_family_t::huge && "
                      "header.get_packet_class() == packet_class_t(0) && "
                      "header.get_packet_type() == packet_type_t(0)");
    if (header.get_length_word() == 0) {
        return std::nullopt;
    }
    const auto data = packet_data(header.get_data_length(), payload);
    if (data.size() < huge_head_size) {
        VANTOR_FAIL(invalid_data_text);
    }
    const byte_order_accessors_t& read = byte_order_accessors(header.get_byte_order());
    huge_packet_t record;
    record.header = header;
    record.timestamp = read.read_u64(data.data());
    // Read as one word and then split, so the halves do not depend on the byte order: 0xAABBCCDD
    // gives low 0xCCDD and high 0xAABB either way. Two 16-bit reads would swap them between
    // orders.
    const std::uint32_t word_8 = read.read_u32(data.data() + 8);
    record.head_u16_8_low = static_cast<std::uint16_t>(word_8 & 0xFFFF);
    record.head_u16_8_high = static_cast<std::uint16_t>(word_8 >> 16);
    // The low byte of the word, which sits at offset 12 in little-endian data but at 15 in
    // big-endian.
    record.head_byte_12 = static_cast<std::uint8_t>(read.read_u32(data.data() + 12) & 0xFF);
    record.head_word_16 = read.read_u32(data.data() + 16);
    record.head_word_20 = read.read_u32(data.data() + 20);
    record.head_word_24 = read.read_u32(data.data() + 24);
    record.head_word_28 = read.read_u32(data.data() + 28);
    // Copied, so the record outlives the caller's buffer. It is empty when the data is just the
    // head.
    record.payload.assign(data.begin() + huge_head_size, data.end());
    return record;
}

std::optional<hw_counter_packet_t> decode_hw_counter_packet(const header_t& header,
                                                            std::span<const std::uint8_t> payload)
{
    VANTOR_ASSERT_MSG(header.get_identifier_high() == hw_counter_identifier_high,
                      "header.get_packet_family() == packet_family_t::hw_counter && "
                      "header.get_packet_class() == packet_class_t(0) && "
                      "header.get_packet_type() == packet_type_t(0)");
    // Tests the data length, where the huge packet decoder tests the raw length word.
    if (header.get_data_length() == 0) {
        return std::nullopt;
    }
    const auto data = packet_data(header.get_data_length(), payload);
    // From 1 to 7 bytes cannot hold the timestamp and fail, unlike an empty packet.
    if (data.size() < timestamp_size) {
        VANTOR_FAIL(invalid_data_text);
    }
    const byte_order_accessors_t& read = byte_order_accessors(header.get_byte_order());
    hw_counter_packet_t record;
    record.header = header;
    record.timestamp = read.read_u64(data.data());
    // Entries of 6 bytes follow the timestamp: 20 bytes of data hold two, and with 22 the last 2
    // bytes are ignored. A timestamp alone is valid and leaves the values empty.
    for (auto rest = data.subspan(timestamp_size); rest.size() >= hw_counter_entry_size;
         rest = rest.subspan(hw_counter_entry_size)) {
        // A counter id that occurs twice keeps the later value.
        record.values.insert_or_assign(read.read_u16(rest.data()), read.read_u32(rest.data() + 2));
    }
    return record;
}

} // namespace vantor::ds::zolp::encapsulation
