/*
 * Drives trace_packet_parser_t with byte streams built by hand and checks the packets, the unread
 * rest and the failures. protobuf_writer_t builds a message, perfetto_packet_frame puts the 0x0A
 * byte and the length before it, and concat and slice join and cut the results into input. The
 * parser keeps unfinished input between calls, so each stream gets a fresh parser, and the loops
 * hand the rest of one call to the next until it is empty. codec_failure_of turns a failure into a
 * value that can be compared with the expected one.
 */
#include "data-source/perfetto/trace_packet_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assertion_failure.hpp"
#include "fixture_bytes.hpp"
#include "perfetto/trace_packet_feed.hpp"
#include "perfetto/trace_packet_json.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/codec_failure.hpp"
#include "testing/protobuf_writer.hpp"

namespace vantor::ds::perfetto {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using testing::codec_failure_of;
using testing::codec_failure_t;
using testing::perfetto_packet_frame;
using testing::protobuf_writer_t;
using testing::wire_type_t;

constexpr int invalid_perfetto_message = static_cast<int>(codec_error_t::invalid_perfetto_message);
// Each constant pairs the error code with its message, so rewording the text in the parser means
// changing it here. In the cases below, invalid_header goes with a wrong first byte of a packet,
// and failed_to_parse with a bad length or a bad message.
const codec_failure_t failed_to_parse{invalid_perfetto_message, "failed to parse message"};
const codec_failure_t invalid_header{invalid_perfetto_message, "invalid field header byte"};

// TracePacket field numbers.
constexpr std::uint32_t timestamp_field = 8;
constexpr std::uint32_t sequence_id_field = 10;
constexpr std::uint32_t interned_data_field = 12;
constexpr std::uint32_t sequence_flags_field = 13;
constexpr std::uint32_t previous_packet_dropped_field = 42;
constexpr std::uint32_t render_stage_field = 53;
constexpr std::uint32_t clock_id_field = 58;
constexpr std::uint32_t defaults_field = 59;

bytes_t slice(const bytes_t& bytes, std::size_t begin, std::size_t end = std::string::npos)
{
    // Clamping lets the npos default mean the end of the bytes. The beginning is not clamped, so
    // it must not lie past the end.
    end = std::min(end, bytes.size());
    return bytes_t(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                   bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// {timestamp 5}: 0A 02 40 05.
const bytes_t small_frame = perfetto_packet_frame(protobuf_writer_t().varint(timestamp_field, 5).data());
const trace_packet_t small_packet{.timestamp = 5};

// A render stage whose label makes the length two bytes long.
const std::string long_label(200, 'x');
// Built from long_label, which must stay declared above it, because globals in one file are
// initialized in order. The message has 223 bytes, 3 for the timestamp and 220 for the render
// stage, so the frame begins 0A DF 01 and a cut at offset 2 falls inside the length.
const bytes_t labelled_frame = perfetto_packet_frame(
    protobuf_writer_t()
        .varint(timestamp_field, 1000)
        .message(render_stage_field, protobuf_writer_t().varint(1, 7).message(
                                         6, protobuf_writer_t().string(1, "Labels").string(2, long_label)))
        .data());
const trace_packet_t labelled_packet{
    .timestamp = 1000,
    .gpu_render_stage_event = gpu_render_stage_event_t{.event_id = 7, .extra_data = {{"Labels", long_label}}},
};

// What one parse call gave back.
struct call_t {
    // Empty when the call used up its input without completing a packet.
    std::optional<trace_packet_t> packet;
    // A copy, so that calls compare by content; the parser hands back a view into its input.
    bytes_t rest;

    friend bool operator==(const call_t&, const call_t&) = default;
    friend void PrintTo(const call_t& call, std::ostream* out)
    {
        *out << (call.packet ? to_json(*call.packet).dump() : "no packet") << ", rest of " << call.rest.size()
             << " bytes";
    }
};

// Records every parse call, including those that give no packet, where the feed helpers keep just
// the packets. One parser serves all chunks, so a packet begun in one chunk can be completed in a
// later one.
std::vector<call_t> calls_over(const std::vector<bytes_t>& chunks)
{
    trace_packet_parser_t parser;
    std::vector<call_t> calls;
    for (const auto& chunk : chunks) {
        std::span<const std::uint8_t> input = chunk;
        // The body runs before the test so that an empty chunk still makes one call, which the
        // empty input case expects.
        do {
            auto result = parser.parse(input);
            calls.push_back({std::move(result.packet), bytes_t(result.rest.begin(), result.rest.end())});
            input = result.rest;
        } while (!input.empty());
    }
    return calls;
}

TEST(trace_packet_parser, edges)
{
    struct case_t {
        const char* name;
        std::vector<bytes_t> chunks;
        std::vector<call_t> calls;
    };
    // A call returns at most one packet and leaves what follows as its rest. In the three-piece
    // case the first two calls give nothing, the third gives the labelled packet with small_frame
    // as its rest, and the fourth reads that rest. A zero length completes a packet without fields
    // in the same call, even at the end of the input, and also when the zero is spelled in five
    // bytes.
    const std::vector<case_t> cases{
        {"empty input", {{}}, {{std::nullopt, {}}}},
        {"split after the header byte", {{0x0A}, {0x02, 0x40, 0x05}}, {{std::nullopt, {}}, {small_packet, {}}}},
        {"split inside the length varint",
         {slice(labelled_frame, 0, 2), slice(labelled_frame, 2)},
         {{std::nullopt, {}}, {labelled_packet, {}}}},
        {"split inside the message",
         {slice(labelled_frame, 0, 10), slice(labelled_frame, 10)},
         {{std::nullopt, {}}, {labelled_packet, {}}}},
        {"a message in three pieces, then a whole packet",
         {slice(labelled_frame, 0, 5), slice(labelled_frame, 5, 50), concat({slice(labelled_frame, 50), small_frame})},
         {{std::nullopt, {}}, {std::nullopt, {}}, {labelled_packet, small_frame}, {small_packet, {}}}},
        {"two whole packets",
         {concat({small_frame, labelled_frame})},
         {{small_packet, labelled_frame}, {labelled_packet, {}}}},
        {"a zero length with more input",
         {concat({{0x0A, 0x00}, small_frame})},
         {{trace_packet_t{}, small_frame}, {small_packet, {}}}},
        {"a zero length at the end", {{0x0A, 0x00}}, {{trace_packet_t{}, {}}}},
        {"input ending right after the length", {{0x0A, 0x02}, {0x40, 0x05}}, {{std::nullopt, {}}, {small_packet, {}}}},
        {"a zero length in five bytes", {{0x0A, 0x80, 0x80, 0x80, 0x80, 0x00}}, {{trace_packet_t{}, {}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calls_over(c.chunks), c.calls) << c.name;
    }
}

TEST(trace_packet_parser, framing_errors)
{
    struct case_t {
        const char* name;
        bytes_t stream;
        // Packets handed out before the failure. With small_frame followed by 12 00, the first
        // call still delivers its packet and the second one fails on 0x12.
        std::size_t packets_before;
        codec_failure_t failure;
    };
    const std::vector<case_t> cases{
        {"a varint key first", {0x08, 0x01}, 0, invalid_header},
        {"another Trace field after a packet", concat({small_frame, {0x12, 0x00}}), 1, invalid_header},
        {"a zero byte where a packet begins", concat({small_frame, {0x00}}), 1, invalid_header},
    };
    for (const auto& c : cases) {
        trace_packet_parser_t parser;
        // Declared outside the lambda so that the count survives a failure that ends the loop
        // early.
        std::size_t packets = 0;
        const auto failure = codec_failure_of([&] {
            std::span<const std::uint8_t> input = c.stream;
            while (!input.empty()) {
                const auto result = parser.parse(input);
                packets += result.packet ? 1 : 0;
                input = result.rest;
            }
        });
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(packets, c.packets_before) << c.name;
    }
}

// The length accumulates in 64 bits; a sixth length byte, or a
// length above 2^31 - 1, is a malformed stream, whether the bytes come at
// once or one by one. A length cut short waits.
TEST(trace_packet_parser, length_words)
{
    struct case_t {
        const char* name;
        bytes_t stream;
        codec_failure_t failure; // {-1, ""}: none, and no packet
    };
    // Length bytes carry seven bits each, lowest first, so the fifth is shifted by 28. A fifth
    // byte of 0x10 gives 2^32, which 32 bits would wrap to an empty packet; 0x08 gives 2^31, one
    // above the limit; 0x07 after four 0xFF bytes gives 2^31 - 1, the largest length accepted. The
    // two waiting cases expect no failure, since running out of input is not an error in itself.
    const std::vector<case_t> cases{
        {"2^32 does not wrap to 0", {0x0A, 0x80, 0x80, 0x80, 0x80, 0x10}, failed_to_parse},
        {"0xFFFFFFFF", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, failed_to_parse},
        {"2^31", {0x0A, 0x80, 0x80, 0x80, 0x80, 0x08}, failed_to_parse},
        {"the largest bits of a fifth byte", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, failed_to_parse},
        {"a sixth length byte", {0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, failed_to_parse},
        {"a sixth length byte that is zero", {0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, failed_to_parse},
        {"five length bytes waiting for a sixth", {0x0A, 0x80, 0x80, 0x80, 0x80, 0x80}, {}},
        {"2^31 - 1 waits for its message", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}, {}},
    };
    for (const auto& c : cases) {
        for (const bool byte_by_byte : {false, true}) {
            std::vector<fed_packet_t> packets;
            const auto failure =
                codec_failure_of([&] { packets = byte_by_byte ? feed_byte_by_byte(c.stream) : feed_whole(c.stream); });
            EXPECT_EQ(failure, c.failure) << c.name << (byte_by_byte ? ", byte by byte" : "");
            EXPECT_TRUE(packets.empty()) << c.name;
        }
    }
}

// The largest length there is announces 2 GiB; the parser holds
// the 100 bytes that came, whether they come at once or one by one.
TEST(trace_packet_parser, announced_length_reserves_nothing)
{
    if (!testing::allocation_guard_t::available()) {
        GTEST_SKIP() << "no sanitizer allocation hooks in this build";
    }
    // This is the length 2^31 - 1, so the 100 bytes that follow cannot complete the message and no
    // call may return a packet.
    const bytes_t length{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x07};
    const bytes_t message(100, 0x00);
    for (const bool byte_by_byte : {false, true}) {
        trace_packet_parser_t parser;
        // Created after the parser and the input vectors, whose own allocations therefore come
        // before it.
        const testing::allocation_guard_t guard;
        EXPECT_FALSE(parser.parse(length).packet);
        if (byte_by_byte) {
            for (const std::uint8_t byte : message) {
                // The span views a loop variable that is gone after this pass, so the parser has
                // to copy the byte to keep it.
                EXPECT_FALSE(parser.parse(std::span(&byte, 1)).packet);
            }
        } else {
            EXPECT_FALSE(parser.parse(message).packet);
        }
        // The bound leaves room for a buffer that grows as the 100 bytes arrive, yet is far below
        // the announced length, so reserving that length up front would break it.
        EXPECT_LE(guard.largest_allocation(), 4096u);
    }
}

// Opens the given number of groups inside one another and closes them all. The groups are
// balanced, so depth is the one thing that can make the message bad. A key for field 100 takes two
// bytes, which makes 400,000 bytes at 100,000 levels; protobuf's default recursion limit is 100.
bytes_t nested_unknown_groups(std::size_t depth)
{
    protobuf_writer_t packet;
    for (std::size_t i = 0; i < depth; ++i) {
        packet.key(100, wire_type_t::start_group);
    }
    for (std::size_t i = 0; i < depth; ++i) {
        packet.key(100, wire_type_t::end_group);
    }
    return packet.data();
}

// Message bytes the protobuf runtime (3.21) turns away.
TEST(trace_packet_parser, malformed_messages)
{
    struct case_t {
        const char* name;
        bytes_t packet;
    };
    // A key is the field number times 8 plus the wire type: 0x40 is field 8 as a varint and 0x62
    // is field 12 with a length. 0xD0 has its top bit set and so needs a second key byte. In the
    // nested case, BA 01 is field 23 with a length, whose single byte 08 is a key without a value.
    // The last case has eleven varint bytes, where 64 bits need at most ten.
    const std::vector<case_t> cases{
        {"a varint cut at the end of the message", {0x40, 0x80}},
        {"a key cut at the end of the message", {0x40, 0x05, 0xD0}},
        {"a field length past the end", {0x62, 0x05, 0x00}},
        {"a varint cut at the end of a nested message",
         protobuf_writer_t().message(interned_data_field, protobuf_writer_t().raw({0xBA, 0x01, 0x01, 0x08})).data()},
        {"field 0", {0x00, 0x01}},
        {"wire type 7", protobuf_writer_t().key(1, std::uint8_t{7}).data()},
        {"wire type 6", protobuf_writer_t().key(200, std::uint8_t{6}).data()},
        {"an end group that was never started", protobuf_writer_t().key(100, wire_type_t::end_group).data()},
        {"an unclosed group", protobuf_writer_t().key(100, wire_type_t::start_group).varint(1, 1).data()},
        {"100,000 nested unknown groups", nested_unknown_groups(100'000)},
        {"an eleven-byte varint", {0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    };
    for (const auto& c : cases) {
        // The bad message gets a correct frame length, so the parser holds all of it and cannot
        // take the fault for input still to come. The good frame before it must be delivered, and
        // the one after it must not be reached, which is why the count below is exactly 1.
        const auto stream = concat({small_frame, perfetto_packet_frame(c.packet), small_frame});
        std::vector<fed_packet_t> packets;
        std::size_t packets_before = 0;
        const auto failure = codec_failure_of([&] {
            trace_packet_parser_t parser;
            std::span<const std::uint8_t> input = stream;
            while (!input.empty()) {
                const auto result = parser.parse(input);
                packets_before += result.packet ? 1 : 0;
                input = result.rest;
            }
        });
        EXPECT_EQ(failure, failed_to_parse) << c.name;
        EXPECT_EQ(packets_before, 1u) << c.name;
    }
}

// Fields a tracing service writes that our schema leaves out: trusted_uid
// (3), trusted_pid (79), a clock snapshot (6), trace stats (35),
// first_packet_on_sequence (87), and unknown fields of every wire type inside
// the messages we do read.
TEST(trace_packet_parser, unknown_fields_are_skipped)
{
    const auto clock = [](std::uint64_t id, std::uint64_t value) {
        return protobuf_writer_t().varint(1, id).varint(2, value);
    };
    // The two fields our schema has come last, so they read correctly only if the skipping of
    // every field before them ends exactly on the next key.
    const auto service_packet =
        protobuf_writer_t()
            .varint(3, 1000)
            .varint(79, 4242)
            .message(6, protobuf_writer_t().message(1, clock(6, 111)).message(1, clock(5, 99)))
            .message(35, protobuf_writer_t().varint(1, 4096).message(2, protobuf_writer_t().varint(1, 7)))
            .varint(87, 1)
            .varint(timestamp_field, 5)
            .varint(sequence_id_field, 2)
            .data();
    // Group 18 holds a field 1 with the value 5. Skipping must pass over the whole group, or that
    // 5 would replace the event_id of 3 read earlier. The gpu_id in field 11 comes after all the
    // unknown fields and shows that reading resumes in the right place.
    const auto render_stage_packet =
        protobuf_writer_t()
            .varint(timestamp_field, 6)
            .message(interned_data_field, protobuf_writer_t()
                                              .message(1, protobuf_writer_t().varint(1, 1).string(2, "category"))
                                              .message(23, protobuf_writer_t().varint(1, 4).varint(9, 9)))
            .message(render_stage_field, protobuf_writer_t()
                                             .varint(1, 3)
                                             .key(16, wire_type_t::fixed64)
                                             .raw({1, 2, 3, 4, 5, 6, 7, 8})
                                             .key(17, wire_type_t::fixed32)
                                             .raw({1, 2, 3, 4})
                                             .key(18, wire_type_t::start_group)
                                             .varint(1, 5)
                                             .key(19, wire_type_t::start_group)
                                             .key(19, wire_type_t::end_group)
                                             .key(18, wire_type_t::end_group)
                                             .string(15, "old render stages")
                                             .varint(11, 2))
            .data();
    const auto stream = concat({perfetto_packet_frame(service_packet), perfetto_packet_frame(render_stage_packet)});
    const auto packets = feed_whole(stream);
    ASSERT_EQ(packets.size(), 2u);
    // Whole packets are compared, so a skipped field that left a trace in any member would fail
    // here as well.
    EXPECT_EQ(packets[0].packet, (trace_packet_t{.timestamp = 5, .trusted_packet_sequence_id = 2}));
    EXPECT_EQ(packets[1].packet, (trace_packet_t{
                                     .timestamp = 6,
                                     .interned_data = interned_data_t{.graphics_contexts = {{.iid = 4}}},
                                     .gpu_render_stage_event = gpu_render_stage_event_t{.event_id = 3, .gpu_id = 2},
                                 }));
}

// Values as the protobuf runtime reads them, with proto2 presence.
TEST(trace_packet_parser, field_readings)
{
    // Wraps the fields of an event in a packet that holds nothing else.
    const auto render_stage = [](protobuf_writer_t event) {
        return protobuf_writer_t().message(render_stage_field, event).data();
    };
    struct case_t {
        const char* name;
        bytes_t packet;
        // Members not named in a case must be absent. A field present with 0 or false is not equal
        // to an absent one.
        trace_packet_t expected;
    };
    // A 32-bit field takes the low 32 bits of its varint, so both 2^32 - 1 in five bytes and 2^64
    // - 1 in ten bytes read as -1. A bool tests the full value: 2^40 cut to 32 bits first would be
    // 0 and read false. When a scalar is repeated, the later value replaces the earlier one, but a
    // repeated message adds to it, so event_id 1 from the first event and duration 9 from the
    // second end up together.
    const std::vector<case_t> cases{
        {"a dropped mask of 2 reads true",
         protobuf_writer_t().varint(previous_packet_dropped_field, 2).data(),
         {.previous_packet_dropped = true}},
        {"a dropped mask of 2^40 reads true",
         protobuf_writer_t().varint(previous_packet_dropped_field, std::uint64_t{1} << 40).data(),
         {.previous_packet_dropped = true}},
        {"false is present",
         protobuf_writer_t().varint(previous_packet_dropped_field, 0).data(),
         {.previous_packet_dropped = false}},
        {"zero flags are present", protobuf_writer_t().varint(sequence_flags_field, 0).data(), {.sequence_flags = 0}},
        {"gpu_id -1 in five bytes",
         render_stage(protobuf_writer_t().key(11, wire_type_t::varint).raw({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})),
         {.gpu_render_stage_event = gpu_render_stage_event_t{.gpu_id = -1}}},
        {"gpu_id -1 in ten bytes",
         render_stage(protobuf_writer_t().varint(11, ~std::uint64_t{0})),
         {.gpu_render_stage_event = gpu_render_stage_event_t{.gpu_id = -1}}},
        {"an api value no enumeration names",
         protobuf_writer_t()
             .message(interned_data_field,
                      protobuf_writer_t().message(23, protobuf_writer_t().varint(1, 1).varint(3, 99)))
             .data(),
         {.interned_data = interned_data_t{.graphics_contexts = {{.iid = 1, .api = 99}}}}},
        {"a negative pid and category",
         protobuf_writer_t()
             .message(
                 interned_data_field,
                 protobuf_writer_t()
                     .message(23, protobuf_writer_t().varint(2, static_cast<std::uint64_t>(std::int64_t{INT32_MIN})))
                     .message(24, protobuf_writer_t().varint(4, ~std::uint64_t{0}).string(2, "fragment")))
             .data(),
         {.interned_data = interned_data_t{.graphics_contexts = {{.pid = INT32_MIN}},
                                           .render_stages = {{.name = "fragment", .category = -1}}}}},
        {"the last of a repeated scalar wins",
         protobuf_writer_t().varint(timestamp_field, 1).varint(timestamp_field, 2).data(),
         {.timestamp = 2}},
        {"a repeated message field merges",
         protobuf_writer_t()
             .message(render_stage_field, protobuf_writer_t().varint(1, 1))
             .message(render_stage_field, protobuf_writer_t().varint(2, 9))
             .data(),
         {.gpu_render_stage_event = gpu_render_stage_event_t{.event_id = 1, .duration = 9}}},
        {"clock and defaults",
         protobuf_writer_t()
             .varint(clock_id_field, 5)
             .message(defaults_field, protobuf_writer_t().varint(clock_id_field, 6))
             .data(),
         {.timestamp_clock_id = 5, .trace_packet_defaults = trace_packet_defaults_t{.timestamp_clock_id = 6}}},
        {"empty defaults are present",
         protobuf_writer_t().message(defaults_field, protobuf_writer_t()).data(),
         {.trace_packet_defaults = trace_packet_defaults_t{}}},
        {"a name with bytes that are not UTF-8",
         render_stage(protobuf_writer_t().message(6, protobuf_writer_t().string(1, "Labels").string(2, "\xFF\xFE"))),
         {.gpu_render_stage_event = gpu_render_stage_event_t{.extra_data = {{"Labels", "\xFF\xFE"}}}}},
    };
    for (const auto& c : cases) {
        const auto packets = feed_whole(perfetto_packet_frame(c.packet));
        // Stops the whole test, not just this case, because the next line reads the first packet.
        ASSERT_EQ(packets.size(), 1u) << c.name;
        EXPECT_EQ(packets[0].packet, c.expected) << c.name;
    }
}

// Every 2-way split and byte-by-byte feeding give the packets of the whole
// stream, each from the call that completes it, which hands back exactly the
// input after it.
TEST(trace_packet_parser, split_invariance)
{
    const bytes_t interned_frame = perfetto_packet_frame(
        protobuf_writer_t()
            .varint(sequence_id_field, 3)
            .varint(sequence_flags_field, 3)
            .message(interned_data_field,
                     protobuf_writer_t()
                         .message(23, protobuf_writer_t().varint(1, 1).varint(2, 100).varint(3, 2))
                         .message(24, protobuf_writer_t().varint(1, 2).string(2, "fragment").varint(4, 1)))
            .data());
    // The empty packets sit before longer frames, so a parser that waited for more input after a
    // zero length would hand back the wrong rest.
    const std::vector<bytes_t> frames{small_frame,    {0x0A, 0x00}, labelled_frame,
                                      interned_frame, {0x0A, 0x00}, small_frame};
    const bytes_t stream = concat({frames[0], frames[1], frames[2], frames[3], frames[4], frames[5]});

    // This feeding is the reference for all the others, so it is checked first against the frame
    // sizes and a known packet. The first three ends are 4, 6 and 232.
    const auto whole = feed_whole(stream);
    ASSERT_EQ(whole.size(), frames.size());
    std::size_t end = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        end += frames[i].size();
        EXPECT_EQ(whole[i].end, end) << "packet " << i;
    }
    EXPECT_EQ(whole[2].packet, labelled_packet);

    EXPECT_EQ(feed_byte_by_byte(stream), whole);
    // Cuts at 0 and at the stream size make an empty chunk, for which feed_in_chunks makes no
    // call, so both equal the whole feeding.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        EXPECT_EQ(feed_in_chunks(stream, {cut}), whole) << "split at " << cut;
    }
}

// A length of three bytes (a message of 16 KiB or more), split anywhere in
// its frame's first bytes and byte by byte.
TEST(trace_packet_parser, split_invariance_of_a_three_byte_length)
{
    // Two length bytes reach up to 16,383, so a label of 17,000 bytes forces a third.
    const std::string huge_label(17'000, 'y');
    const bytes_t huge_frame = perfetto_packet_frame(
        protobuf_writer_t()
            .message(render_stage_field, protobuf_writer_t().message(6, protobuf_writer_t().string(2, huge_label)))
            .data());
    // Offsets 1 to 3 hold the length. A clear top bit at offset 3 marks its last byte.
    ASSERT_EQ(huge_frame[3] & 0x80, 0);
    const bytes_t stream = concat({small_frame, huge_frame, small_frame});

    const auto whole = feed_whole(stream);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[1].packet.gpu_render_stage_event->extra_data.at(0).value, huge_label);
    EXPECT_EQ(whole[1].end, small_frame.size() + huge_frame.size());
    EXPECT_EQ(feed_byte_by_byte(stream), whole);
    // Cuts 0 to 12 cover the small frame, the 0x0A at offset 4, the length at offsets 5 to 7 and
    // the first bytes of the message.
    for (std::size_t cut = 0; cut <= small_frame.size() + 8; ++cut) {
        EXPECT_EQ(feed_in_chunks(stream, {cut}), whole) << "split at " << cut;
    }
    // The first cut leaves the long message one byte short, and the second does the same to the
    // last small frame.
    for (const std::size_t cut : {stream.size() - small_frame.size() - 1, stream.size() - 1}) {
        EXPECT_EQ(feed_in_chunks(stream, {cut}), whole) << "split at " << cut;
    }
}

} // namespace
} // namespace vantor::ds::perfetto
