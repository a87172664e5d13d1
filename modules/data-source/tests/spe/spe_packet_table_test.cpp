/*
 * Checks what the header bytes of a packet decide: its length, its payload type, and whether the
 * processor stores it, skips it, closes the record or refuses it. Two sweeps write a packet for
 * each header, send it through raw decoder, processor and builder in run_packet, and let check_run
 * compare the result with an expectation from normal_rows or the index rules for extended headers.
 * The other tests pin the error texts and hand the processor or builder values made by hand, to
 * reach the size guard and the assertions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data-source/spe/spe_packet.hpp"
#include "data-source/spe/spe_packet_processor.hpp"
#include "data-source/spe/spe_raw_decoder.hpp"
#include "data-source/spe/spe_record_builder.hpp"
#include "assertion_text.hpp"
#include "spe/spe_decoding.hpp"
#include "testing/codec_failure.hpp"
#include "testing/spe_writer.hpp"

namespace vantor::ds::spe {
namespace {

using testing::codec_failure_of;
using testing::codec_failure_t;
using testing::spe::bytes_t;
using testing::spe::spe_writer_t;

// Payload bytes of a normal header by its high nibble (bits 5..4 of the
// byte): none below 0x20, then 1, 2, 4 or 8 bytes.
constexpr unsigned width_by_high_nibble[16] = {0, 0, 0, 0, 1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8};

// Goes with width_by_high_nibble: a width of 0 reaches the default and means a packet without
// payload.
constexpr spe_payload_type_t type_of_width(unsigned width)
{
    switch (width) {
    case 1:
        return spe_payload_type_t::u8;
    case 2:
        return spe_payload_type_t::u16;
    case 4:
        return spe_payload_type_t::u32;
    case 8:
        return spe_payload_type_t::u64;
    default:
        return spe_payload_type_t::none;
    }
}

// A payload whose every byte differs, cut to the width.
constexpr std::uint64_t payload_of_width(unsigned width)
{
    // With differing bytes, a payload read in the wrong order or cut at the wrong width cannot
    // compare equal.
    const std::uint64_t pattern = 0x8877665544332211ull;
    // Width 8 is kept apart because shifting a 64-bit value by 64 is undefined. Width 2 gives the
    // mask 0xFFFF and the payload 0x2211; width 0 gives an empty mask and payload 0.
    return width == 8 ? pattern : pattern & ((std::uint64_t{1} << (8 * width)) - 1);
}

// Names the effect of a packet rather than its header, so several headers can share one value, and
// ignored covers padding as well as skipped packets.
enum class handling_t {
    ignored,
    end,
    timestamp,
    events,
    data_source,
    operation_type,
    context_el1,
    context_el2,
    counter,
    pc,
    reserved, // code 31 with the row's text
};

// The defaults describe a skipped packet, so an empty {} is the expectation for any header without
// a rule.
struct expectation_t {
    handling_t handling = handling_t::ignored;
    const char* reserved_text = "";
    unsigned index = 0; // of a counter
};

// The normal header bytes that mean something; every other byte from 0x40
// on, and 0x02..0x1F, is a packet that is skipped.
struct normal_row_t {
    // Both ends are inclusive.
    std::uint8_t first;
    std::uint8_t last;
    handling_t handling;
    const char* reserved_text = "";
};
// Rows do not overlap, so their order does not matter. Headers of one kind can differ just in
// width: 0x42, 0x52, 0x62 and 0x72 are events of 1, 2, 4 and 8 bytes. Data source has rows for 1
// and 2 bytes, so 0x63 and 0x73 count as skipped.
const normal_row_t normal_rows[] = {
    {0x00, 0x00, handling_t::ignored}, // Padding
    {0x01, 0x01, handling_t::end},
    {0x42, 0x42, handling_t::events},
    {0x52, 0x52, handling_t::events},
    {0x62, 0x62, handling_t::events},
    {0x72, 0x72, handling_t::events},
    {0x43, 0x43, handling_t::data_source},
    {0x53, 0x53, handling_t::data_source},
    {0x48, 0x4A, handling_t::operation_type},
    {0x4B, 0x4B, handling_t::reserved, "unexpected operation type class"},
    {0x64, 0x64, handling_t::context_el1},
    {0x65, 0x65, handling_t::context_el2},
    {0x66, 0x67, handling_t::reserved, "unexpected context index"},
    {0x71, 0x71, handling_t::timestamp},
    {0x98, 0x9A, handling_t::counter},
    {0x9B, 0x9D, handling_t::reserved, "unexpected counter packet"},
    {0x9E, 0x9F, handling_t::counter},
    {0xB0, 0xB0, handling_t::pc},
    {0xB5, 0xB5, handling_t::reserved, "unexpected address packet"},
};

expectation_t normal_expectation(std::uint8_t header)
{
    for (const auto& row : normal_rows) {
        if (header >= row.first && header <= row.last) {
            // The low three bits are filled in for every row, but expected_record reads them just
            // for counters: 0x9E gives index 6.
            return {row.handling, row.reserved_text, header & 7u};
        }
    }
    return {};
}

// Covers the five-bit index of extended headers. Below 8 it agrees with the rows for 0x98 to 0x9F;
// 3 to 5 and 8 to 15 are left out and expected to be refused.
bool is_kept_counter_index(unsigned index)
{
    return index <= 2 || index == 6 || index == 7 || (index >= 16 && index <= 31);
}

expectation_t extended_expectation(std::uint8_t prefix, std::uint8_t second)
{
    // Prefixes from 0x24 on are expected to be skipped whatever the second byte is, even where it
    // would name a counter or an address.
    if (prefix > 0x23) {
        return {};
    }
    // The prefix gives the upper two bits of the index and the second byte the lower three: 0x22
    // with 0x9B is 2 * 8 + 3 = 19, a kept counter, while 0x21 with 0x98 is 8, a refused one.
    const unsigned index = (prefix & 3u) << 3 | (second & 7u);
    if (second >= 0x98 && second <= 0x9F) {
        return is_kept_counter_index(index) ? expectation_t{handling_t::counter, "", index}
                                            : expectation_t{handling_t::reserved, "unexpected counter packet"};
    }
    // Addresses split three ways: index 0 is the pc, 5 and 8 to 15 are refused, and the rest, such
    // as 16 from 0x22 with 0xB0, fall through to skipped.
    if (second >= 0xB0 && second <= 0xB7) {
        if (index == 0) {
            return {handling_t::pc};
        }
        if (index == 5 || (index >= 8 && index <= 15)) {
            return {handling_t::reserved, "unexpected address packet"};
        }
    }
    return {};
}

// What one packet (followed by an End packet) does.
struct packet_run_t {
    // Counts the first packet alone, without the End written behind it.
    std::size_t consumed = 0;
    std::optional<spe_packet_t> packet;
    bool closed = false;
    codec_failure_t failure;
    std::optional<spe_record_t> record; // after the packet and the End
};

// Fields are filled as the steps succeed, so when the processor throws, consumed and packet are
// already set and can still be checked, while closed and record keep their defaults.
packet_run_t run_packet(const bytes_t& bytes)
{
    packet_run_t run;
    run.failure = codec_failure_of([&] {
        spe_raw_decoder_t decoder;
        // Returning true stops the feed after one packet, which is why the End in the bytes is
        // never delivered here and is given to the processor by hand below.
        run.consumed = decoder.feed(bytes, [&](const spe_packet_t& packet) {
            run.packet = packet;
            return true;
        });
        std::optional<spe_record_t> slot;
        spe_record_builder_t builder(slot);
        const spe_packet_processor_t processor;
        run.closed = processor.process(builder, *run.packet);
        const spe_packet_t end{0, header::end, 0, spe_header_type_t::normal, spe_payload_type_t::none};
        // An End closes whatever is open and has to report so even when nothing is. After a
        // timestamp the record is already in the slot, and expected_record still wants it there,
        // so this second, empty close must not wipe it.
        EXPECT_TRUE(processor.process(builder, end));
        run.record = std::move(slot);
    });
    return run;
}

// The record that a packet of this handling leaves, or none.
std::optional<spe_record_t> expected_record(const expectation_t& e, std::uint8_t header_byte, std::uint64_t payload)
{
    // Each case sets one value and, where there is one, its field bit; the rest stays at the
    // defaults, so a packet that also touched another field would fail the comparison.
    spe_record_t r;
    switch (e.handling) {
    case handling_t::ignored:
    case handling_t::end:
    case handling_t::reserved:
        return std::nullopt;
    case handling_t::timestamp:
        r.timestamp = payload;
        r.address_field_bits = address_field_timestamp;
        break;
    case handling_t::events:
        r.events = payload;
        r.operation_field_bits = operation_field_events;
        break;
    case handling_t::data_source:
        r.data_source = static_cast<std::uint16_t>(payload);
        r.operation_field_bits = operation_field_data_source;
        break;
    case handling_t::operation_type:
        // The class comes from the header, not the payload: 0x48, 0x49 and 0x4A give 0, 1 and 2.
        r.operation_class = header_byte & 3u;
        r.operation_subclass = static_cast<std::uint8_t>(payload);
        r.operation_field_bits = operation_field_operation_type;
        break;
    // Both levels expect the same record, since it holds the context value but not the level it
    // came from.
    case handling_t::context_el1:
    case handling_t::context_el2:
        r.context = static_cast<std::uint32_t>(payload);
        break;
    case handling_t::counter:
        r.counters.emplace(static_cast<std::uint8_t>(e.index), static_cast<std::uint16_t>(payload));
        break;
    case handling_t::pc:
        // All 64 bits are expected to be kept, including the top byte, 0x88 in the test payload.
        r.pc = payload;
        r.address_field_bits = address_field_pc;
        break;
    }
    return r;
}

// Length and packet are compared before the handling is looked at, so a refused packet must still
// have been cut correctly.
void check_run(const packet_run_t& run, const expectation_t& e, const spe_packet_t& packet, std::size_t length)
{
    // Has to be an ASSERT: it leaves the function before the empty optional would be read below.
    ASSERT_TRUE(run.packet.has_value());
    EXPECT_EQ(run.consumed, length);
    EXPECT_EQ(*run.packet, packet);
    if (e.handling == handling_t::reserved) {
        EXPECT_EQ(run.failure, (codec_failure_t{31, e.reserved_text}));
        // A refusal throws before the End is processed, so closed and record say nothing about
        // such a packet.
        return;
    }
    EXPECT_EQ(run.failure, codec_failure_t{});
    EXPECT_EQ(run.closed, e.handling == handling_t::end || e.handling == handling_t::timestamp);
    // Passing header0 is enough, because the operation class is the one value read from it and no
    // extended expectation is an operation type.
    EXPECT_EQ(run.record, expected_record(e, packet.header0, packet.payload));
}

TEST(spe_packet_table, every_header_byte_in_header_position)
{
    // The counter is wider than a byte on purpose: a std::uint8_t never exceeds 0xFF, so the loop
    // would not end.
    for (unsigned value = 0; value <= 0xFF; ++value) {
        const auto h = static_cast<std::uint8_t>(value);
        SCOPED_TRACE(value);
        if (h >= 0x20 && h < 0x40) {
            // An extended prefix: the packet goes on with a second header
            // byte, here one without payload.
            const auto run = run_packet(spe_writer_t().extended(h, 0x00).end().bytes());
            // The prefix lands in header0 and the second byte in header1; with no payload the
            // length is just the two headers.
            check_run(run, {}, {0, h, 0, spe_header_type_t::extended, spe_payload_type_t::none}, 2);
            continue;
        }
        // Header 0x98 has high nibble 9, so it carries 2 bytes: the payload is 0x2211 and the
        // whole packet is 3 bytes long.
        const unsigned width = width_by_high_nibble[h >> 4];
        const std::uint64_t payload = payload_of_width(width);
        const auto run = run_packet(spe_writer_t().normal(h, payload).end().bytes());
        check_run(run, normal_expectation(h), {payload, h, 0, spe_header_type_t::normal, type_of_width(width)},
                  1 + width);
    }
}

TEST(spe_packet_table, every_second_byte_of_every_extended_prefix)
{
    for (unsigned prefix = 0x20; prefix <= 0x3F; ++prefix) {
        for (unsigned second = 0; second <= 0xFF; ++second) {
            SCOPED_TRACE(std::to_string(prefix) + " " + std::to_string(second));
            const auto p = static_cast<std::uint8_t>(prefix);
            const auto s = static_cast<std::uint8_t>(second);
            // A prefix cannot follow a prefix. The eight zero bytes after the pair would fill even
            // the widest payload, so the refusal cannot come from input that ran out.
            if (s >= 0x20 && s < 0x40) {
                const bytes_t bytes = spe_writer_t().raw({p, s, 0, 0, 0, 0, 0, 0, 0, 0}).bytes();
                EXPECT_EQ(run_packet(bytes).failure, (codec_failure_t{23, ""}));
                continue;
            }
            const unsigned width = width_by_high_nibble[s >> 4];
            const std::uint64_t payload = payload_of_width(width);
            const auto run = run_packet(spe_writer_t().extended(p, s, payload).end().bytes());
            check_run(run, extended_expectation(p, s),
                      {payload, p, s, spe_header_type_t::extended, type_of_width(width)}, 2 + width);
        }
    }
}

// The texts are compared letter for letter, so any change to the wording of the category shows up
// here.
TEST(spe_packet_table, category_texts_of_the_two_codes)
{
    EXPECT_EQ(make_error_code(codec_error_t::invalid_spe_bytes).message(), "Invalid SPE byte sequence was received");
    EXPECT_EQ(make_error_code(codec_error_t::reserved_spe_value).message(), "Reserved SPE value was receeived");
}

// The processor refuses a payload width that does not fit the packet's kind,
// whoever built the packet.
TEST(spe_packet_table, size_guard_of_the_processor)
{
    struct row_t {
        spe_packet_t packet;
        const char* text;
    };
    using enum spe_payload_type_t;
    const auto normal = spe_header_type_t::normal;
    const auto extended = spe_header_type_t::extended;
    // Each packet has a payload type other than the one its header calls for, such as 0xB0 with
    // u32 instead of u64. The 0x9B row shows the order of the checks: that header is reserved, yet
    // the wrong size is reported first, with code 23 instead of 31. Padding and End are checked
    // for size as well, though they store nothing.
    const row_t rows[] = {
        {{0, 0xB0, 0, normal, u32}, "Unexpected packet size for normal header 0xb0\n: u32"},
        {{0, 0x71, 0, normal, u8}, "Unexpected packet size for normal header 0x71\n: u8"},
        {{0, 0x01, 0, normal, u8}, "Unexpected packet size for normal header 0x1\n: u8"},
        {{0, 0x00, 0, normal, u64}, "Unexpected packet size for normal header 0x0\n: u64"},
        {{0, 0x52, 0, normal, u8}, "Unexpected packet size for normal header 0x52\n: u8"},
        {{0, 0x43, 0, normal, u16}, "Unexpected packet size for normal header 0x43\n: u16"},
        {{0, 0x49, 0, normal, none}, "Unexpected packet size for normal header 0x49\n: none"},
        {{0, 0x65, 0, normal, u64}, "Unexpected packet size for normal header 0x65\n: u64"},
        {{0, 0x9B, 0, normal, u32}, "Unexpected packet size for normal header 0x9b\n: u32"},
        {{0, 0x20, 0xB0, extended, u16}, "Unexpected packet size for extended header 0x20\n+0xb0: u16"},
        {{0, 0x23, 0x9F, extended, u8}, "Unexpected packet size for extended header 0x23\n+0x9f: u8"},
    };
    for (const auto& row : rows) {
        std::optional<spe_record_t> slot;
        spe_record_builder_t builder(slot);
        EXPECT_EQ(codec_failure_of([&] { spe_packet_processor_t().process(builder, row.packet); }),
                  (codec_failure_t{23, row.text}));
        // The size is refused before anything is stored, so the builder stays empty.
        EXPECT_FALSE(builder.has_content());
    }
    // Kinds the processor skips are not checked.
    std::optional<spe_record_t> slot;
    spe_record_builder_t builder(slot);
    // Header 0x63 would carry 4 bytes by its high nibble, yet u8 passes because no rule handles
    // it. The false result also shows that a skipped packet does not close the record.
    EXPECT_FALSE(spe_packet_processor_t().process(builder, {0, 0x63, 0, normal, u8}));
    EXPECT_FALSE(spe_packet_processor_t().process(builder, {0, 0x24, 0xB0, extended, u8}));
}

// These cases end in an assertion failure rather than a codec error, so they are read with
// assertion_text_of and carry no code.
TEST(spe_packet_table, broken_invariants_of_the_packet_types)
{
    std::optional<spe_record_t> slot;
    spe_record_builder_t builder(slot);
    // Header byte and payload type fit each other, which leaves the header type as the one odd
    // value; the next packet swaps the roles.
    spe_packet_t odd_header{0, 0xB0, 0, static_cast<spe_header_type_t>(2), spe_payload_type_t::u64};
    EXPECT_EQ(testing::assertion_text_of([&] { spe_packet_processor_t().process(builder, odd_header); }),
              "unexpected spe_header_type_t");
    spe_packet_t odd_payload{0, 0xB0, 0, spe_header_type_t::normal, static_cast<spe_payload_type_t>(5)};
    EXPECT_EQ(testing::assertion_text_of([&] { spe_packet_processor_t().process(builder, odd_payload); }),
              "unexpected spe_payload_type_t");
    // Calls the builder directly, without going through a packet, to hand it a source outside the
    // values it accepts.
    EXPECT_EQ(testing::assertion_text_of([&] { builder.set_context(static_cast<context_idr_source_t>(3), 1); }),
              "invlaid context_idr_source_t");
}

} // namespace
} // namespace vantor::ds::spe
