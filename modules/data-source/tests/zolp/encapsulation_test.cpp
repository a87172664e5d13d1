/*
 * Tests the packet layer of the ZOLP stream, from header fields through the payload decoders to
 * the buffer that cuts packets out of arbitrary frames. `parse_header` yields a header and the
 * bytes after it, and a decoder takes both and returns a record, nothing for a data length of 0,
 * or an assertion failure. `packet_buffer_t` uses the byte order of its consumer to find packet
 * ends, hands on whole packets and keeps the unfinished rest until the next `consume`. Packets are
 * built by a separate writer with its own byte order type, and failures are matched by their exact
 * assertion text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "assertion_text.hpp"
#include "data-source/zolp/encapsulation/packet_buffer.hpp"
#include "data-source/zolp/encapsulation/packets.hpp"
#include "testing/zolp_writer.hpp"
#include "zolp/zolp_recording_consumer.hpp"

namespace vantor::ds::zolp::encapsulation {
namespace {

namespace writer = vantor::testing::zolp;
using testing::assertion_text_of;
using writer::bytes_t;
using writer::order_t;

// The decoder's byte orders; the writer uses its own `order_t`, so tests for both orders name each
// side separately.
constexpr auto le = byte_order_t::little_endian;
constexpr auto be = byte_order_t::big_endian;

header_t header_of(const bytes_t& packet, byte_order_t order = le)
{
    const auto parsed = parse_header(packet, order);
    EXPECT_TRUE(parsed.has_value());
    // On a parse failure the expectation is reported and an empty header returned, so the calling
    // test goes on.
    return parsed ? parsed->first : header_t{};
}

std::span<const std::uint8_t> payload_of(const bytes_t& packet, byte_order_t order = le)
{
    const auto parsed = parse_header(packet, order);
    // The span views `packet`, which must outlive it. It reaches to the end of the bytes given,
    // not to the packet's data length.
    return parsed ? parsed->second : std::span<const std::uint8_t>{};
}

TEST(zolp_encapsulation, header_fields_follow_one_bit_table)
{
    struct case_t {
        const char* name;
        std::uint32_t identifier;
        std::uint32_t length_word;
        unsigned family, id, packet_class, type, byte_1, byte_0, top_bits;
        std::uint32_t data_length;
        bool sequenced;
    };
    // The family is bits 26 to 31 of the identifier and the id bits 16 to 25; class and type are
    // the upper seven and lower three bits of the id, so id 10 is class 1, type 2. In the length
    // word, bit 24 marks a sequence number and bits 25 to 31 are the top bits. A length of 8 with
    // a sequence number leaves 4 data bytes. Families 2 and 63 use the whole word as length, so
    // bit 24 marks nothing there.
    const case_t cases[] = {
        {"counter names", 0x00020000, 6, 0, 2, 0, 2, 0, 0, 0, 6, false},
        {"timeline class 1 type 2, bytes 3 and 1, sequenced", 0x040A0301, 0x01000008, 1, 10, 1, 2, 3, 1, 0, 4, true},
        {"hw counters with top bits", 0x0C000000, 0xFE000010, 3, 0, 0, 0, 0, 0, 0x7F, 0x10, false},
        {"huge: bit 24 is length, never sequenced", 0x08000000, 0x01000010, 2, 0, 0, 0, 0, 0, 0, 0x01000010, false},
        {"family 63: the whole word is length", 0xFC000000, 0xFFFFFFFF, 63, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF, false},
        {"packet id uses the class bits", 0x03FF0000, 0, 0, 0x3FF, 0x7F, 7, 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const header_t header(le, c.identifier, c.length_word, 0);
        EXPECT_EQ(header.get_identifier(), c.identifier);
        EXPECT_EQ(static_cast<unsigned>(header.get_packet_family()), c.family);
        EXPECT_EQ(static_cast<unsigned>(header.get_packet_id()), c.id);
        EXPECT_EQ(static_cast<unsigned>(header.get_packet_class()), c.packet_class);
        EXPECT_EQ(static_cast<unsigned>(header.get_packet_type()), c.type);
        EXPECT_EQ(header.get_identifier_byte_1(), c.byte_1);
        EXPECT_EQ(header.get_identifier_byte_0(), c.byte_0);
        EXPECT_EQ(header.get_length_top_bits(), c.top_bits);
        EXPECT_EQ(header.get_data_length(), c.data_length);
        EXPECT_EQ(header.is_sequence_numbered(), c.sequenced);
        // A sequence number adds four bytes to the eight of identifier and length.
        EXPECT_EQ(header.get_header_size(), c.sequenced ? 12u : 8u);
    }
}

TEST(zolp_encapsulation, parse_header_needs_the_whole_header)
{
    const bytes_t plain = writer::packet({.identifier = writer::control_identifier(2)}, bytes_t{});
    // A short header is no failure but an empty result, which lets a caller wait for more bytes.
    EXPECT_FALSE(parse_header(std::span(plain).first(7), le));
    EXPECT_TRUE(parse_header(plain, le));

    const bytes_t sequenced = writer::packet({.identifier = writer::identifier(1, 0, 0), .sequence_number = 9}, {});
    // Eleven bytes hold identifier and length but not the whole sequence number, so the header is
    // still incomplete.
    EXPECT_FALSE(parse_header(std::span(sequenced).first(11), le));
    const auto parsed = parse_header(sequenced, le);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first.get_sequence_number(), 9u);
    // The length field counts the sequence number (4 here), while the data length leaves it out.
    EXPECT_EQ(parsed->first.get_data_length(), 0u);

    bytes_t short_length = sequenced;
    short_length[4] = 3; // length field 3 cannot hold the sequence number
    EXPECT_EQ(assertion_text_of([&] { parse_header(short_length, le); }), "(length & length_mask) >= seqno_size_bytes");

    // The rest runs to the end of the span, past this packet.
    bytes_t two = plain;
    writer::append(two, plain);
    EXPECT_EQ(parse_header(two, le)->second.size(), 8u);
}

TEST(zolp_encapsulation, headers_read_alike_in_both_byte_orders)
{
    const bytes_t payload{1, 2, 3, 4};
    const writer::packet_spec_t layout{.identifier = writer::identifier(1, 1, 2, 0, 1), .sequence_number = 0x01020304};
    auto big = layout;
    big.order = order_t::big;
    const header_t little_header = header_of(writer::packet(layout, payload), le);
    const header_t big_header = header_of(writer::packet(big, payload), be);
    // The values must agree once read, though the bytes differ between the two packets.
    EXPECT_EQ(big_header.get_identifier(), little_header.get_identifier());
    EXPECT_EQ(big_header.get_length_word(), little_header.get_length_word());
    EXPECT_EQ(big_header.get_sequence_number(), 0x01020304u);

    // Read in the wrong order and swapped, an unsequenced header is the
    // right one.
    big.sequence_number.reset();
    const header_t misread = header_of(writer::packet(big, payload), le);
    EXPECT_EQ(misread.byte_swapped(), header_of(writer::packet(big, payload), be));
    // Swapping twice must restore the byte order along with both words.
    EXPECT_EQ(misread.byte_swapped().byte_swapped(), misread);
}

TEST(zolp_encapsulation, byte_swapped_checks_order_and_sequencing)
{
    // The value 2 is neither of the two byte orders, so there is no opposite one to switch to.
    const header_t bad_order(static_cast<byte_order_t>(2), 0, 0, 0);
    EXPECT_EQ(assertion_text_of([&] { (void)bad_order.byte_swapped(); }), "unexpected byte order");
    // Bit 24 set, while the swapped word's bit 24 (old bit 0) is clear.
    const header_t sequenced(le, 0x04000000, 0x01000010, 0);
    // The length 0x01000010 swaps to 0x10000001, so the header would change from sequenced to
    // unsequenced and with it its size.
    EXPECT_EQ(assertion_text_of([&] { (void)sequenced.byte_swapped(); }),
              "encapsulation::is_sequence_numbered(identifier, length) == "
              "encapsulation::is_sequence_numbered(ridentifier, rlength)");
}

TEST(zolp_encapsulation, decoders_check_identifier_bits_16_to_31)
{
    struct case_t {
        const char* name;
        // The lambdas drop the decoders' differing return types, so one table can hold them. The
        // text column is the checked expression itself and has to follow a change to it.
        std::function<void(const header_t&)> decode;
        std::uint32_t right_identifier;
        const char* text;
    };
    const std::span<const std::uint8_t> none;
    const case_t cases[] = {
        {"stream info", [&](const header_t& h) { decode_stream_info_packet(h, none); }, 0x00000000,
         "original_header.get_packet_family() == packet_family_t::control && "
         "original_header.get_packet_id() == packet_id_t(0)"},
        {"counter names", [&](const header_t& h) { decode_counter_names_packet(h, none); }, 0x00020000,
         "header.get_packet_family() == packet_family_t::control && header.get_packet_id() == packet_id_t(2)"},
        {"huge", [&](const header_t& h) { decode_huge_packet(h, none); }, 0x08000000,
         "header.get_packet_family() == packet_family_t::huge && header.get_packet_class() == packet_class_t(0) && "
         "header.get_packet_type() == packet_type_t(0)"},
        {"hw counters", [&](const header_t& h) { decode_hw_counter_packet(h, none); }, 0x0C000000,
         "header.get_packet_family() == packet_family_t::hw_counter && "
         "header.get_packet_class() == packet_class_t(0) && header.get_packet_type() == packet_type_t(0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Length 0: the right identifier gives no record and no failure.
        EXPECT_EQ(assertion_text_of([&] { c.decode(header_t(le, c.right_identifier | 0xFFFF, 0, 0)); }), "");
        // One bit each from the type (16) and the class (19), and two from the family (26 and 31).
        // Every flip must fail even though the data length is 0, so the identifier is checked
        // before the empty packet is passed over.
        for (const std::uint32_t flipped : {1u << 16, 1u << 19, 1u << 26, 1u << 31}) {
            EXPECT_EQ(assertion_text_of([&] { c.decode(header_t(le, c.right_identifier ^ flipped, 0, 0)); }), c.text);
        }
    }
}

TEST(zolp_encapsulation, stream_info_items_and_defaults)
{
    // `info_word_1` is set to 2^24 - 1, the largest value accepted; the failure test sets a byte
    // of it that makes it 2^24 or more.
    writer::stream_info_spec_t layout{.info_word_1 = 0xFFFFFF,
                                      .info_word_2 = 4242,
                                      .string_0 = "driver",
                                      .string_1 = "",
                                      .string_2 = "r44p0",
                                      .tiebreak = 4,
                                      .string_4 = "gpu",
                                      .version_1 = 0x400001,
                                      .version_2 = 0x7FF3FF,
                                      .extra_offsets = {12}};
    const bytes_t packet = writer::stream_info_packet(layout);
    const auto info = decode_stream_info_packet(header_of(packet), payload_of(packet));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->string_0, "driver");
    EXPECT_EQ(info->string_1, "");
    EXPECT_EQ(info->string_2, "r44p0");
    EXPECT_EQ(info->string_4, "gpu");
    EXPECT_EQ(info->compatibility_tiebreak, 4u);
    EXPECT_EQ(info->compatibility_version_1, 0x400001u);
    EXPECT_EQ(info->compatibility_version_2, 0x7FF3FFu);
    EXPECT_EQ(info->info_word_1, 0xFFFFFFu);
    EXPECT_EQ(info->info_word_2, 4242u);
    EXPECT_EQ(info->header, header_of(packet));

    // A 0 entry at index 2 leaves item 2 and everything after at defaults.
    const bytes_t short_table = writer::stream_info_packet({.string_0 = "a", .string_1 = "b"});
    const auto partial = decode_stream_info_packet(header_of(short_table), payload_of(short_table));
    ASSERT_TRUE(partial);
    // The items before the 0 entry are kept, so a short table gives a partial record and not a
    // failure.
    EXPECT_EQ(partial->string_1, "b");
    EXPECT_FALSE(partial->string_2);
    EXPECT_FALSE(partial->string_4);
    EXPECT_EQ(partial->compatibility_tiebreak, 0u);
    EXPECT_EQ(partial->compatibility_version_1, default_compatibility_version);
    EXPECT_EQ(partial->compatibility_version_2, default_compatibility_version);

    // A table that runs to the payload's end without a 0 entry ends there.
    const bytes_t open_table = writer::stream_info_packet({.string_0 = "x", .close_table = false});
    EXPECT_EQ(decode_stream_info_packet(header_of(open_table), payload_of(open_table))->string_0, "x");

    // A string without a NUL runs to the end of the payload.
    bytes_t unterminated = writer::stream_info_payload({.extra_offsets = {16}, .close_table = false});
    unterminated.insert(unterminated.end(), {'e', 'n', 'd'});
    const bytes_t unterminated_packet = writer::packet({.identifier = 0}, unterminated);
    EXPECT_EQ(decode_stream_info_packet(header_of(unterminated_packet), payload_of(unterminated_packet))->string_0,
              "end");
}

TEST(zolp_encapsulation, stream_info_byte_order_follows_the_magic)
{
    writer::stream_info_spec_t layout{
        .info_word_2 = 7, .string_0 = "s", .string_1 = "t", .string_2 = "u", .tiebreak = 0x1400000};
    layout.order = order_t::big;
    const bytes_t big = writer::stream_info_packet(layout);
    // Byte 8 is the first after the header, so a big-endian packet has the magic's highest byte
    // there.
    EXPECT_EQ(big[8], stream_info_magic >> 24);

    // Framed little-endian (the consumer's first order), re-encoded.
    const header_t misread = header_of(big, le);
    const auto info = decode_stream_info_packet(misread, payload_of(big, le));
    ASSERT_TRUE(info);
    // The magic outranks the order the header was read in, so the returned header is the swapped
    // one.
    EXPECT_EQ(info->header.get_byte_order(), be);
    EXPECT_EQ(info->header, header_of(big, be));
    // The numbers must be read in the order found, too: these big-endian bytes read as
    // little-endian would give 0x4001.
    EXPECT_EQ(info->compatibility_tiebreak, 0x1400000u);
    EXPECT_EQ(info->info_word_2, 7u);

    // Read big-endian already: kept as it is.
    EXPECT_EQ(decode_stream_info_packet(header_of(big, be), payload_of(big, be))->header, header_of(big, be));

    layout.order = order_t::little;
    const bytes_t little = writer::stream_info_packet(layout);
    EXPECT_EQ(little[8], stream_info_magic & 0xFF);
    EXPECT_EQ(decode_stream_info_packet(header_of(little), payload_of(little))->header.get_byte_order(), le);
}

// A numeric item whose offset leaves fewer than 4 payload bytes ends
// the table and keeps its default; nothing is read past the payload.
TEST(zolp_encapsulation, numeric_item_at_the_payload_end)
{
    // Entries 0-2 and 4 name the string at 36, entry 3 the tiebreak near the
    // end of a 40-byte payload.
    const auto decode_with_tiebreak_at = [](std::uint32_t tiebreak_offset) {
        bytes_t payload;
        writer::put_u32(payload, stream_info_magic, order_t::little);
        writer::put_u32(payload, 0, order_t::little);
        writer::put_u32(payload, 0, order_t::little);
        // The head takes 12 bytes and the six entries 24, so the data begins at 36. The 0 closes
        // the table.
        for (const std::uint32_t entry : {36u, 36u, 36u, tiebreak_offset, 36u, 0u}) {
            writer::put_u32(payload, entry, order_t::little);
        }
        // The string "a" with its NUL fills 36 and 37, and two more bytes bring the payload to 40.
        payload.insert(payload.end(), {'a', 0, 0x05, 0x00});
        // The packet's exact bytes: ASan sees any read past them.
        const bytes_t packet = writer::packet({.identifier = 0}, payload);
        return decode_stream_info_packet(header_of(packet), payload_of(packet));
    };
    const auto in_bounds = decode_with_tiebreak_at(36);
    ASSERT_TRUE(in_bounds);
    // Offset 36 leaves exactly four bytes, the least that will do: 0x61, 0, 5, 0 read
    // little-endian give 0x00050061. The number simply overlaps the string.
    EXPECT_EQ(in_bounds->compatibility_tiebreak, 0x00050061u);
    EXPECT_EQ(in_bounds->string_4, "a");
    // These leave 3, 2, 1 and 0 bytes. Offset 40 equals the payload size, which is still allowed
    // as an offset, so it ends the table and does not fail.
    for (const std::uint32_t offset : {37u, 38u, 39u, 40u}) {
        SCOPED_TRACE(offset);
        const auto info = decode_with_tiebreak_at(offset);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->string_2, "a");
        EXPECT_EQ(info->compatibility_tiebreak, 0u);
        EXPECT_FALSE(info->string_4) << "the table ended at entry 3";
    }
}

TEST(zolp_encapsulation, stream_info_failures)
{
    const bytes_t good = writer::stream_info_packet({.string_0 = "a"});
    struct case_t {
        const char* name;
        std::function<void(bytes_t&)> damage;
        const char* text;
    };
    // Byte 4 is the lowest of the length word and byte 7 its highest, where 1 sets bit 24. The
    // payload starts at byte 8, so 9 lies in the magic, 15 is the top byte of info word 1, and 20
    // is the low byte of the first table entry.
    const case_t cases[] = {
        {"data length past the payload", [](bytes_t& p) { p[4] += 1; }, "data_length <= data.size()"},
        {"fewer than 12 data bytes", [](bytes_t& p) { p[4] = 11; }, "Invalid Dulra encapsulated data"},
        {"sequence numbered",
         [](bytes_t& p) {
             p[7] = 1;
             p[4] -= 4;
         },
         "!header.is_sequence_numbered()"},
        {"magic", [](bytes_t& p) { p[9] ^= 1; }, "Invalid Dulra encapsulated data"},
        {"info word 1 of 2^24", [](bytes_t& p) { p[15] = 1; }, "Invalid Dulra encapsulated data"},
        {"offset past the payload", [](bytes_t& p) { p[20] = 0xFF; }, "offset <= base_data_sv.size()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t packet = good;
        c.damage(packet);
        const auto parsed = parse_header(packet, le);
        ASSERT_TRUE(parsed);
        // The payload given is what follows the 8-byte header here.
        const auto payload = std::span<const std::uint8_t>(packet).subspan(8);
        EXPECT_EQ(assertion_text_of([&] { decode_stream_info_packet(parsed->first, payload); }), c.text);
    }
    const header_t empty(le, 0, 0, 0);
    // Data length 0 gives no record, while 11 bytes are a failure: an empty packet is accepted, a
    // truncated one is not.
    EXPECT_FALSE(decode_stream_info_packet(empty, {}));
}

TEST(zolp_encapsulation, counter_names)
{
    bytes_t payload;
    // An entry is a 16-bit id, a 32-bit length and that many bytes, with no padding between
    // entries. The length is passed separately so that it can disagree with the bytes.
    const auto entry = [&](std::uint16_t id, std::uint32_t length, std::string_view bytes) {
        writer::put_u16(payload, id, order_t::little);
        writer::put_u32(payload, length, order_t::little);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
    };
    entry(1, 1, std::string_view("\0", 1)); // length 1: empty name, one byte skipped
    entry(2, 0, "");                        // length 0: empty name, nothing skipped
    entry(3, 4, std::string_view("abc\0", 4));
    entry(3, 4, std::string_view("xyz\0", 4));      // the second name of an id wins
    payload.insert(payload.end(), {9, 9, 9, 9, 9}); // 5 bytes: no further entry
    const bytes_t packet = writer::packet({.identifier = writer::control_identifier(2)}, payload);
    const auto names = decode_counter_names_packet(header_of(packet), payload_of(packet));
    ASSERT_TRUE(names);
    // Id 3 would be missing or wrong if the two empty names before it had skipped the wrong number
    // of bytes.
    EXPECT_EQ(names->names, (input_map_t<std::uint16_t, std::string>{{1, ""}, {2, ""}, {3, "xyz"}}));

    const bytes_t big = writer::counter_names_packet({{7, "GPU_ACTIVE"}}, order_t::big);
    EXPECT_EQ(decode_counter_names_packet(header_of(big, be), payload_of(big, be))->names.at(7), "GPU_ACTIVE");

    payload.clear();
    // The name claims six bytes and five follow. Unlike a tail too short for an entry's six-byte
    // start, which is ignored, a cut name is a failure.
    entry(4, 6, "abcde"); // one byte short
    const bytes_t cut = writer::packet({.identifier = writer::control_identifier(2)}, payload);
    EXPECT_EQ(assertion_text_of([&] { decode_counter_names_packet(header_of(cut), payload_of(cut)); }),
              "n <= s.size()");
    payload.clear();
    // The largest 32-bit length is compared with the bytes left, so it fails like the small
    // overrun above.
    entry(4, 0xFFFFFFFF, "abc");
    const bytes_t huge_length = writer::packet({.identifier = writer::control_identifier(2)}, payload);
    EXPECT_EQ(assertion_text_of([&] { decode_counter_names_packet(header_of(huge_length), payload_of(huge_length)); }),
              "n <= s.size()");
}

TEST(zolp_encapsulation, huge_packets)
{
    // Differing bytes in each half show mixed-up parts: word 8 splits into 0xAAAA and 0xBBBB, and
    // of word 12 the low byte 0xCC is expected.
    const writer::huge_head_t head{.timestamp = 0x1122334455667788,
                                   .word_8 = 0xAAAABBBB,
                                   .word_12 = 0x123456CC,
                                   .word_16 = 16,
                                   .word_20 = 20,
                                   .word_24 = 24,
                                   .word_28 = 28};
    for (const auto order : {order_t::little, order_t::big}) {
        // Maps the writer's byte order to the decoder's for reading back.
        const auto read_order = order == order_t::little ? le : be;
        const bytes_t exact = writer::huge_packet(head, {}, order);
        const auto record = decode_huge_packet(header_of(exact, read_order), payload_of(exact, read_order));
        ASSERT_TRUE(record);
        // The packet is just the 32-byte head, the shortest one accepted, and leaves an empty
        // payload.
        EXPECT_TRUE(record->payload.empty());
        EXPECT_EQ(record->timestamp, head.timestamp);
        EXPECT_EQ(record->head_u16_8_high, 0xAAAA);
        EXPECT_EQ(record->head_u16_8_low, 0xBBBB);
        EXPECT_EQ(record->head_byte_12, 0xCC);
        EXPECT_EQ(record->head_word_16, 16u);
        EXPECT_EQ(record->head_word_20, 20u);
        EXPECT_EQ(record->head_word_24, 24u);
        EXPECT_EQ(record->head_word_28, 28u);
    }
    const bytes_t image{5, 6, 7};
    const bytes_t with_image = writer::huge_packet(head, image);
    EXPECT_EQ(decode_huge_packet(header_of(with_image), payload_of(with_image))->payload, image);

    // One byte short of the 32-byte head.
    const bytes_t short_head = writer::packet({.identifier = writer::identifier(2, 0, 0)}, bytes_t(31));
    EXPECT_EQ(assertion_text_of([&] { decode_huge_packet(header_of(short_head), payload_of(short_head)); }),
              "Invalid Dulra encapsulated data");
    // The header announces 31 bytes but 30 are given. Both checks would fail, so the text shows
    // that the length is compared with the payload before the head size is.
    EXPECT_EQ(assertion_text_of([&] { decode_huge_packet(header_of(short_head), bytes_t(30)); }),
              "data_length <= data.size()");
    EXPECT_FALSE(decode_huge_packet(header_t(le, 0x08000000, 0, 0), {}));
}

TEST(zolp_encapsulation, hw_counter_packets)
{
    // Eight timestamp bytes come first, then entries of six bytes, a 16-bit id and a 32-bit value.
    // A size of 13 leaves five bytes and so no entry; 15 leaves seven, which make one entry and a
    // spare byte that is ignored.
    const auto values_of = [](std::size_t payload_size) {
        bytes_t payload(8, 0);
        for (std::size_t i = 8; i < payload_size; ++i) {
            payload.push_back(static_cast<std::uint8_t>(i));
        }
        const bytes_t packet = writer::packet({.identifier = writer::identifier(3, 0, 0)}, payload);
        return decode_hw_counter_packet(header_of(packet), payload_of(packet))->values.size();
    };
    EXPECT_EQ(values_of(8), 0u);
    EXPECT_EQ(values_of(13), 0u);
    EXPECT_EQ(values_of(15), 1u);

    const bytes_t packet = writer::hw_counter_packet(99, {{1, 10}, {2, 20}, {1, 11}}, order_t::big);
    const auto record = decode_hw_counter_packet(header_of(packet, be), payload_of(packet, be));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->timestamp, 99u);
    // Counter 1 occurs twice and the later value, 11, wins.
    EXPECT_EQ(record->values, (input_map_t<std::uint16_t, std::uint32_t>{{1, 11}, {2, 20}}));

    const bytes_t short_timestamp = writer::packet({.identifier = writer::identifier(3, 0, 0)}, bytes_t(7));
    EXPECT_EQ(
        assertion_text_of([&] { decode_hw_counter_packet(header_of(short_timestamp), payload_of(short_timestamp)); }),
        "Invalid Dulra encapsulated data");
    // The top bits of this length word are set, but they do not count as length, and bit 24 is
    // clear. The data length is therefore 0 and there is no record.
    EXPECT_FALSE(decode_hw_counter_packet(header_t(le, 0x0C000000, 0x7E000000, 0), {})) << "data length 0";
}

bytes_t three_packets()
{
    // The packets take 22, 13 and 140 bytes: 8 + 8 + 6, then 12 + 1 with a sequence number, then 8
    // + 32 + 100. Tests below rely on these sizes.
    bytes_t stream = writer::hw_counter_packet(1, {{1, 2}});
    writer::append(stream,
                   writer::packet({.identifier = writer::identifier(1, 0, 0), .sequence_number = 5}, bytes_t{1}));
    writer::append(stream, writer::huge_packet({.timestamp = 3}, bytes_t(100, 7)));
    return stream;
}

TEST(zolp_encapsulation, packets_split_anywhere_are_consumed_once_whole)
{
    const bytes_t stream = three_packets();
    const auto whole = consume_in_frames(stream, stream.size());
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[1].header.get_sequence_number(), 5u);
    // A huge packet's payload as handed to the consumer still includes the 32-byte head before the
    // 100 image bytes.
    EXPECT_EQ(whole[2].payload.size(), 132u);

    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A fresh buffer and consumer for each cut, as both carry state from one `consume` to the
        // next.
        packet_buffer_t buffer;
        recording_consumer_t consumer;
        buffer.consume(std::span(stream).first(cut), consumer);
        buffer.consume(std::span(stream).subspan(cut), consumer);
        EXPECT_EQ(consumer.packets, whole);
        EXPECT_TRUE(buffer.pending().empty());
    }
    // Starts at 1 so that the 0 expected below must have been written by the call.
    std::size_t pending = 1;
    EXPECT_EQ(consume_in_frames(stream, 1, &pending), whole);
    EXPECT_EQ(pending, 0u);
}

// A stream cut at any byte hands on the packets before the cut and keeps
// only the bytes of the one it cut, however long that one says it is.
TEST(zolp_encapsulation, a_cut_stream_waits_with_what_it_received)
{
    const bytes_t stream = three_packets();
    // Where each packet ends in the stream: 22, 35 and 175.
    const std::size_t ends[] = {22, 22 + 13, stream.size()};
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        std::size_t pending = 0;
        const auto packets = consume_in_frames(std::span(stream).first(cut), 7, &pending);
        const std::size_t complete = static_cast<std::size_t>(
            std::count_if(std::begin(ends), std::end(ends), [&](std::size_t end) { return end <= cut; }));
        EXPECT_EQ(packets.size(), complete) << cut;
        // At cut 30 the first packet is complete, so 30 - 22 = 8 bytes stay pending. Before the
        // first end everything received is pending.
        EXPECT_EQ(pending, cut - (complete == 0 ? 0 : ends[complete - 1])) << cut;
    }

    // A huge packet announcing 4 GiB holds just the bytes that came.
    bytes_t huge = writer::packet({.identifier = writer::identifier(2, 0, 0), .length_word = 0xFFFFFFFF}, bytes_t(40));
    std::size_t pending = 0;
    EXPECT_TRUE(consume_in_frames(huge, 3, &pending).empty());
    EXPECT_EQ(pending, huge.size());
}

TEST(zolp_encapsulation, two_and_a_half_packets_in_a_frame)
{
    const bytes_t one = writer::hw_counter_packet(1, {{1, 2}});
    bytes_t frame = one;
    writer::append(frame, one);
    // Eleven of 22 bytes: the whole header and the first three payload bytes, so the packet's size
    // is already known while its data is not.
    frame.insert(frame.end(), one.begin(), one.begin() + 11);
    packet_buffer_t buffer;
    recording_consumer_t consumer;
    buffer.consume(frame, consumer);
    EXPECT_EQ(consumer.packets.size(), 2u);
    EXPECT_EQ(buffer.pending().size(), 11u);
    // The remaining eleven bytes must join the pending ones into a third packet.
    buffer.consume(std::span(one).subspan(11), consumer);
    EXPECT_EQ(consumer.packets.size(), 3u);
    EXPECT_TRUE(buffer.pending().empty());
}

TEST(zolp_encapsulation, a_stop_ignores_the_rest_of_the_stream)
{
    const bytes_t stream = three_packets();
    packet_buffer_t buffer;
    recording_consumer_t consumer;
    consumer.stop_at = 0;
    // The frame holds the 22-byte first packet and 8 bytes of the second. The stop comes with the
    // first, and the 8 bytes are dropped, not kept.
    buffer.consume(std::span(stream).first(30), consumer);
    EXPECT_TRUE(buffer.stopped());
    EXPECT_TRUE(buffer.pending().empty());
    buffer.consume(std::span(stream).subspan(30), consumer);
    buffer.consume(stream, consumer);
    // The packet that caused the stop is still recorded. The later frames add nothing, even though
    // the last one starts on a packet border.
    EXPECT_EQ(consumer.packets.size(), 1u);
}

TEST(zolp_encapsulation, packets_are_framed_in_the_consumers_byte_order)
{
    bytes_t stream = writer::hw_counter_packet(1, {{1, 2}}, order_t::big);
    writer::append(stream, writer::hw_counter_packet(3, {{4, 5}}, order_t::big));
    packet_buffer_t buffer;
    recording_consumer_t consumer;
    // Framing needs the right order before a payload is decoded: the data length 14 misread as
    // little-endian is 0x0E000000, whose low 24 bits are 0, so the packet would seem to end after
    // its header.
    consumer.order = be;
    buffer.consume(stream, consumer);
    // The second packet is found only if the first one's length was read correctly.
    ASSERT_EQ(consumer.packets.size(), 2u);
    EXPECT_EQ(consumer.packets[1].header.get_byte_order(), be);
    EXPECT_EQ(decode_hw_counter_packet(consumer.packets[1].header, consumer.packets[1].payload)->timestamp, 3u);
}

TEST(zolp_encapsulation, retain_keeps_a_tail_of_the_pending_bytes)
{
    packet_buffer_t buffer;
    const bytes_t first{1, 2, 3};
    // With nothing pending, bytes from outside are taken as they are.
    buffer.retain(first);
    const bytes_t second{4, 5};
    const auto joined = buffer.join(second);
    EXPECT_EQ(bytes_t(joined.begin(), joined.end()), (bytes_t{1, 2, 3, 4, 5}));
    // The first three joined bytes count as consumed, and the tail from index 3 becomes the new
    // pending content.
    buffer.retain(joined.subspan(3));
    EXPECT_EQ(bytes_t(buffer.pending().begin(), buffer.pending().end()), (bytes_t{4, 5}));
    const bytes_t longer(3, 0);
    // Two bytes are pending and three are passed, so they cannot be a tail of what is held.
    EXPECT_EQ(assertion_text_of([&] { buffer.retain(longer); }), "bytes.size() <= buffer.size()");
    // An empty tail means that everything was consumed, which clears the buffer.
    buffer.retain({});
    EXPECT_TRUE(buffer.pending().empty());
}

} // namespace
} // namespace vantor::ds::zolp::encapsulation
