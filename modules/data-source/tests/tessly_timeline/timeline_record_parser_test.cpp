/*
 * Tests the path from chunked bytes to visited timeline messages. A frame is a four-byte
 * little-endian length followed by a protobuf body; `next_frame` is checked for cutting frames out
 * of chunks, `decode_timeline_record` for decoding one body, and `parse` for doing both. The
 * parser keeps an unfinished frame between calls, so the tests vary the chunk borders and check
 * `has_buffered_bytes` at the end. Messages are collected by a recording visitor and compared as a
 * list, and failures are compared by code and text.
 */
#include "data-source/tessly_timeline/timeline_record_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assertion_failure.hpp"
#include "fixture_bytes.hpp"
#include "tessly_timeline/recording_visitor.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/codec_failure.hpp"
#include "testing/protobuf_writer.hpp"

namespace vantor::ds::tessly_timeline {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using testing::codec_failure_of;
using testing::codec_failure_t;
using testing::protobuf_writer_t;
using testing::tessly_record_frame;
using testing::wire_type_t;

// Expected for each body that does not decode, whatever the cause; code and text are both
// compared.
const codec_failure_t failed_to_parse_frame{static_cast<int>(codec_error_t::invalid_gpu_timeline_layer_message),
                                            "failed to parse frame"};

// TimelineRecord members.
constexpr std::uint32_t header_field = 1;
constexpr std::uint32_t device_metadata_field = 2;
constexpr std::uint32_t frame_field = 3;
constexpr std::uint32_t submit_field = 4;
// The highest member number used here; the field order test counts down from it.
constexpr std::uint32_t dispatch_data_graph_field = 13;

bytes_t record_frame(const protobuf_writer_t& record)
{
    return tessly_record_frame(record.data());
}

// Eight bytes in all: the length 4 0 0 0, then 0x22 0x02 (field 4, two bytes long) and 0x08 0x32
// (field 1, value 50).
const bytes_t submit_frame = record_frame(protobuf_writer_t().message(submit_field, protobuf_writer_t().varint(1, 50)));
const submit_t submit_50{.timestamp = 50};

// The frames next_frame hands out, fed in the chunks the cuts make; each
// call's rest must be the tail of its input.
std::vector<bytes_t> frames_in_chunks(timeline_record_parser_t& parser, const bytes_t& stream,
                                      const std::vector<std::size_t>& cuts)
{
    std::vector<bytes_t> frames;
    std::size_t begin = 0;
    // One pass more than there are cuts, as the last chunk runs to the stream's end. Cuts must
    // ascend, or `end - begin` would wrap; a cut at 0 or at the end gives an empty chunk, which
    // feeds nothing.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
        std::span<const std::uint8_t> input(stream.data() + begin, end - begin);
        // One chunk may hold several frames, so the call repeats on what is left. This ends only
        // if each call consumes something.
        while (!input.empty()) {
            auto result = parser.next_frame(input);
            EXPECT_EQ(result.rest.data() + result.rest.size(), input.data() + input.size());
            if (result.complete) {
                // Moving the frame out leaves `rest` usable, because `rest` views the input and
                // not the frame.
                frames.push_back(std::move(result.frame));
            } else {
                // An unfinished frame must have swallowed the whole chunk, with its bytes kept in
                // the parser and not handed out in part.
                EXPECT_TRUE(result.rest.empty());
                EXPECT_TRUE(result.frame.empty());
            }
            input = result.rest;
        }
        begin = end;
    }
    return frames;
}

TEST(timeline_record_parser, framing)
{
    const bytes_t body{0x22, 0x02, 0x08, 0x32};
    const bytes_t body_frame = tessly_record_frame(body);
    struct case_t {
        const char* name;
        bytes_t stream;
        std::vector<std::size_t> cuts;
        std::vector<bytes_t> frames;
        // Whether bytes of a begun frame remain buffered after the last chunk.
        bool unfinished;
    };
    // `body_frame` is 8 bytes long, so cuts 1, 2, 3 spread the length word over four chunks, and
    // cuts 5, 6, 7 do the same with the body. A zero length completes a frame on its fourth byte,
    // giving one empty frame. A partial length word, or a complete one still waiting for its body,
    // counts as unfinished.
    const std::vector<case_t> cases{
        {"a zero-length frame", {0, 0, 0, 0}, {}, {{}}, false},
        {"a length over four chunks", body_frame, {1, 2, 3}, {body}, false},
        {"a body over four chunks", body_frame, {5, 6, 7}, {body}, false},
        {"several frames and the start of another",
         concat({body_frame, {0, 0, 0, 0}, body_frame, {4, 0, 0}}),
         {},
         {body, {}, body},
         true},
        {"the end right after a length word", concat({body_frame, {4, 0, 0, 0}}), {}, {body}, true},
        {"the end inside a body", concat({body_frame, {4, 0, 0, 0, 0x22}}), {}, {body}, true},
        {"the end on a frame boundary", concat({body_frame, body_frame}), {8}, {body, body}, false},
    };
    for (const auto& c : cases) {
        timeline_record_parser_t parser;
        EXPECT_EQ(frames_in_chunks(parser, c.stream, c.cuts), c.frames) << c.name;
        EXPECT_EQ(parser.has_buffered_bytes(), c.unfinished) << c.name;
    }
}

TEST(timeline_record_parser, split_invariance)
{
    // The 300-character name makes its string length and the length of the member around it
    // two-byte varints, so splits also fall inside those.
    const bytes_t stream = concat({submit_frame,
                                   {0, 0, 0, 0},
                                   record_frame(protobuf_writer_t().message(
                                       device_metadata_field, protobuf_writer_t().string(6, std::string(300, 'n')))),
                                   submit_frame});
    timeline_record_parser_t whole_parser;
    const auto whole = frames_in_chunks(whole_parser, stream, {});
    ASSERT_EQ(whole.size(), 4u);
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        timeline_record_parser_t parser;
        EXPECT_EQ(frames_in_chunks(parser, stream, {cut}), whole) << "split at " << cut;
        EXPECT_FALSE(parser.has_buffered_bytes());
        // Leaves out the two ends, which would only add empty chunks.
        if (cut > 0 && cut < stream.size()) {
            every_byte.push_back(cut);
        }
    }
    timeline_record_parser_t parser;
    EXPECT_EQ(frames_in_chunks(parser, stream, every_byte), whole);

    // parse decodes the same records whatever the chunks.
    recording_visitor_t at_once;
    timeline_record_parser_t().parse(stream, at_once);
    // Four frames but three visits: the zero-length frame holds no member.
    EXPECT_EQ(at_once.visits.size(), 3u);
    recording_visitor_t byte_by_byte;
    timeline_record_parser_t byte_parser;
    for (const std::uint8_t byte : stream) {
        // Each chunk views a loop variable that is gone after the iteration, so the parser has to
        // copy the bytes it keeps.
        byte_parser.parse(std::span(&byte, 1), byte_by_byte);
    }
    EXPECT_EQ(byte_by_byte.visits, at_once.visits);
}

// A length above 2^31 - 1 fails on its fourth byte, before a body
// byte; one within bounds holds only the bytes that came.
TEST(timeline_record_parser, length_above_int32_fails_at_once)
{
    // Read little-endian, these are 2^31 and 2^32 - 1. The largest accepted length is 0x7FFFFFFF.
    for (const bytes_t& length : {bytes_t{0x00, 0x00, 0x00, 0x80}, bytes_t{0xFF, 0xFF, 0xFF, 0xFF}}) {
        timeline_record_parser_t parser;
        for (std::size_t i = 0; i < 3; ++i) {
            // Three bytes cannot settle the length yet, so there is neither a frame nor a failure.
            EXPECT_FALSE(parser.next_frame(std::span(&length[i], 1)).complete);
        }
        // The exception is caught by hand because its text is checked too. It is an assertion
        // failure, not the codec failure that a bad body gives.
        try {
            parser.next_frame(std::span(&length[3], 1));
            ADD_FAILURE() << "no failure";
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), "frame.size() <= 2147483647");
        }
    }
}

TEST(timeline_record_parser, announced_length_reserves_nothing)
{
    // Without the hooks the guard could not measure allocations, so the test would prove nothing.
    if (!testing::allocation_guard_t::available()) {
        GTEST_SKIP() << "no sanitizer allocation hooks in this build";
    }
    // 2^31 - 1, the largest length that is accepted.
    const bytes_t length{0xFF, 0xFF, 0xFF, 0x7F};
    const bytes_t body(10, 0x00);
    // The body arrives in one chunk and then byte by byte, as the buffer may grow differently in
    // the two cases.
    for (const bool byte_by_byte : {false, true}) {
        timeline_record_parser_t parser;
        recording_visitor_t visitor;
        const testing::allocation_guard_t guard;
        parser.parse(length, visitor);
        if (byte_by_byte) {
            for (const std::uint8_t byte : body) {
                parser.parse(std::span(&byte, 1), visitor);
            }
        } else {
            parser.parse(body, visitor);
        }
        // Ten body bytes came, so 64 leaves room for a buffer's growth while a reservation of the
        // announced size would fail at once.
        EXPECT_LE(guard.largest_allocation(), 64u);
        // The frame stays open: 10 of 2147483647 bytes are there, so nothing is decoded.
        EXPECT_TRUE(parser.has_buffered_bytes());
        EXPECT_TRUE(visitor.visits.empty());
    }
}

// Members are visited in field order, whatever order they were written in;
// a DispatchDataGraph is decoded and dropped.
TEST(timeline_record_parser, members_in_field_order)
{
    protobuf_writer_t record;
    // Written from field 13 down to 1. The unsigned counter stops at 0 because `header_field` is
    // 1; with a lower bound of 0 the loop would never end.
    for (std::uint32_t field = dispatch_data_graph_field; field >= header_field; --field) {
        // Each member stores its own field number in its field 1, so the value shows which member
        // a message came from.
        record.message(field, protobuf_writer_t().varint(1, field));
    }
    recording_visitor_t visitor;
    decode_timeline_record(record.data(), visitor);
    // Thirteen members were written, but the data graph has no visit.
    ASSERT_EQ(visitor.visits.size(), 12u);
    for (std::size_t i = 0; i < visitor.visits.size(); ++i) {
        // Alternative i of `visited_t` belongs to field i + 1, which ties this check to the order
        // in which the variant lists its types.
        EXPECT_EQ(visitor.visits[i].index(), i);
    }
    EXPECT_EQ(std::get<header_t>(visitor.visits[0]), header_t{1});
    EXPECT_EQ(std::get<device_metadata_t>(visitor.visits[1]), device_metadata_t{.value_1 = 2});
    EXPECT_EQ(std::get<frame_t>(visitor.visits[2]), frame_t{.frame_id = 3});
    EXPECT_EQ(std::get<acceleration_structure_transfer_t>(visitor.visits[11]).tag_id, 12u);

    // An empty body and one with just a data graph both decode without failure and visit nothing.
    for (const bytes_t& silent :
         {bytes_t{}, protobuf_writer_t()
                         .message(dispatch_data_graph_field, protobuf_writer_t().varint(1, 1).string(2, "graph"))
                         .data()}) {
        recording_visitor_t nothing;
        decode_timeline_record(silent, nothing);
        EXPECT_TRUE(nothing.visits.empty());
    }
}

// Bodies that do not decode; the frame before is visited, the one after in
// the same chunk is not read.
TEST(timeline_record_parser, undecodable_bodies)
{
    // Puts the bytes into field 6 of a DeviceMetadata, a string whose UTF-8 is checked.
    const auto metadata_name = [](std::string_view name) {
        return protobuf_writer_t().message(device_metadata_field, protobuf_writer_t().string(6, name)).data();
    };
    struct case_t {
        const char* name;
        bytes_t body;
    };
    // In the raw rows 0x1A opens field 3 and 0x12 field 2, each followed by a length. 0x08 0x80 is
    // a varint whose last byte announces another that never comes. 0x1A 0x05 claims five bytes
    // where two follow, and 0x32 0x09 claims a nine-byte string at the member's end. The debug
    // label row shows that a good label does not excuse a bad one after it.
    const std::vector<case_t> cases{
        {"a name that is not UTF-8", metadata_name("\xC3\x28")},
        {"a lone continuation byte", metadata_name("ab\x80")},
        {"an encoded surrogate", metadata_name("\xED\xA0\x80")},
        {"an overlong encoding", metadata_name("\xC0\xAF")},
        {"a debug label that is not UTF-8",
         protobuf_writer_t().message(5, protobuf_writer_t().varint(1, 1).string(6, "ok").string(6, "\xFF")).data()},
        {"a varint cut at the end", {0x1A, 0x02, 0x08, 0x80}},
        {"a member length past the body", {0x1A, 0x05, 0x08, 0x01}},
        {"field 0", {0x00, 0x01}},
        {"wire type 7", protobuf_writer_t().key(1, std::uint8_t{7}).data()},
        {"a string length past the member", {0x12, 0x02, 0x32, 0x09}},
    };
    for (const auto& c : cases) {
        // Good frames on both sides show how far parsing got: a second submit in the list would
        // mean it went on after the failure.
        const bytes_t stream = concat({submit_frame, tessly_record_frame(c.body), submit_frame});
        timeline_record_parser_t parser;
        recording_visitor_t visitor;
        EXPECT_EQ(codec_failure_of([&] { parser.parse(stream, visitor); }), failed_to_parse_frame) << c.name;
        EXPECT_EQ(visitor.visits, std::vector<visited_t>{submit_50}) << c.name;
    }
    // Valid UTF-8 of every length passes.
    recording_visitor_t visitor;
    // One character each of one, two, three and four bytes; the name must come back unchanged.
    decode_timeline_record(metadata_name("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"), visitor);
    EXPECT_EQ(visitor.visits,
              std::vector<visited_t>{device_metadata_t{.name = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"}});
}

TEST(timeline_record_parser, unknown_fields_are_skipped)
{
    // The unknown fields cover varint, length-delimited, fixed64 and fixed32. The known field 3 is
    // written after them, so its 99 is read correctly only if each skip consumed exactly the right
    // number of bytes. Fields 20 and 21 repeat this at the record level.
    const auto record = protobuf_writer_t()
                            .message(frame_field, protobuf_writer_t()
                                                      .varint(1, 4)
                                                      .varint(9, 1)
                                                      .string(10, "later")
                                                      .key(11, wire_type_t::fixed64)
                                                      .raw({1, 2, 3, 4, 5, 6, 7, 8})
                                                      .key(12, wire_type_t::fixed32)
                                                      .raw({1, 2, 3, 4})
                                                      .varint(3, 99))
                            .message(20, protobuf_writer_t().varint(1, 1))
                            .varint(21, 5);
    recording_visitor_t visitor;
    decode_timeline_record(record.data(), visitor);
    EXPECT_EQ(visitor.visits, (std::vector<visited_t>{frame_t{.frame_id = 4, .timestamp = 99}}));
}

TEST(timeline_record_parser, header_version_names)
{
    // Version 0 has a name; the other numbers tried, a negative one included, give an empty name
    // and no failure.
    EXPECT_EQ(header_version_name(0), "version_1");
    EXPECT_EQ(header_version_name(1), "");
    EXPECT_EQ(header_version_name(-1), "");
}

bytes_t read_fixture(const char* name)
{
    return read_fixture_bytes(fixture_directory("tessly_timeline") / name);
}

// Bodies protoc encoded from text (make_records.py), read in chunks of
// every size from 1 to 40 bytes.
TEST(timeline_record_parser, records_encoded_by_protoc)
{
    const bytes_t stream = read_fixture("records.bin");
    ASSERT_FALSE(stream.empty());
    // Fields left out here were absent from the body and must come back at their defaults. The
    // `type` values 7 and -1 are kept as the numbers they were encoded as. The double braces fill
    // the base struct that several message types share.
    const std::vector<visited_t> expected{
        header_t{0},
        device_metadata_t{1, 2, 3, 4, 5, "GPU \xC3\xA4"},
        submit_t{.timestamp = 50, .value_2 = 3, .submit_id = 1},
        begin_renderpass_t{
            .tag_id = 9,
            .value_2 = 1920,
            .value_3 = 1080,
            .value_4 = 1,
            .value_5 = 2,
            .debug_label = {"shadow", "pass"},
            .attachments = {{.type = 1, .index = 2, .value_3 = true, .value_5 = true}, {.type = 3, .value_4 = true}}},
        continue_renderpass_t{.tag_id = 9, .value_2 = 2, .debug_label = {"more"}},
        continue_renderpass_t{.tag_id = 9, .value_2 = 4294967295u},
        dispatch_t{{.tag_id = 10, .value_2 = 64, .value_3 = 1, .value_4 = -1, .debug_label = {"cull"}}},
        trace_rays_t{{.tag_id = 11, .value_2 = 1920, .value_3 = 1080, .value_4 = INT64_MAX}},
        image_transfer_t{{.tag_id = 12, .value_2 = 4096, .type = 4}},
        buffer_transfer_t{{.tag_id = 13, .value_2 = -5, .type = 2, .debug_label = {"upload"}}},
        acceleration_structure_build_t{{.tag_id = 14, .type = 2}},
        acceleration_structure_transfer_t{{.tag_id = 15, .type = 3}},
        frame_t{.frame_id = 1, .value_2 = 7, .timestamp = 1000},
        submit_t{.timestamp = 1100, .submit_id = 2},
        image_transfer_t{{.tag_id = 17, .type = 7}},
        acceleration_structure_build_t{{.tag_id = 18, .type = -1}},
        header_t{1},
    };
    for (std::size_t chunk_size = 1; chunk_size <= 40; ++chunk_size) {
        timeline_record_parser_t parser;
        recording_visitor_t visitor;
        for (std::size_t begin = 0; begin < stream.size(); begin += chunk_size) {
            // The last chunk is trimmed to the bytes left, since `subspan` must not reach past the
            // stream.
            parser.parse(std::span(stream).subspan(begin, std::min(chunk_size, stream.size() - begin)), visitor);
        }
        EXPECT_EQ(visitor.visits, expected) << "chunks of " << chunk_size;
        EXPECT_FALSE(parser.has_buffered_bytes());
    }
}

// The body python-protobuf also rejects (make_records.py checks it).
TEST(timeline_record_parser, invalid_utf8_body_rejected_like_python_protobuf)
{
    const bytes_t stream = read_fixture("invalid_utf8.bin");
    ASSERT_FALSE(stream.empty());
    timeline_record_parser_t parser;
    recording_visitor_t visitor;
    EXPECT_EQ(codec_failure_of([&] { parser.parse(stream, visitor); }), failed_to_parse_frame);
    // Here the bad body comes first, so nothing precedes it in the visits.
    EXPECT_TRUE(visitor.visits.empty());
}

} // namespace
} // namespace vantor::ds::tessly_timeline
