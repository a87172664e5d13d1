/*
 * Exercises the low-level readers that take typed fields off a frame through a moving iterator.
 * The tests copy hand-written bytes into a frame, run a reader on its iterator and compare the
 * value, the failure (a code plus the caller's label) and the bytes consumed. Consumption is
 * compared after failures too, because the next read starts wherever the iterator was left. In the
 * attribute test a second counter, the bytes left in the attribute, moves along with the iterator,
 * so the order of the reads matters there.
 */
#include "ozqformat/codec/frame_readers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "testing/codec_failure.hpp"

namespace vantor::ozqformat::codec {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using testing::codec_failure_of;
using testing::codec_failure_t;

// A frame in a heap block of its exact size, so that the sanitizer reports
// any read past it.
struct frame_t {
    explicit frame_t(const bytes_t& bytes) : data(std::make_unique<std::uint8_t[]>(bytes.size())), size(bytes.size())
    {
        std::copy(bytes.begin(), bytes.end(), data.get());
        // Set after the copy, once the block holds the frame. For an empty vector both ends
        // coincide and the frame has nothing left to read.
        it = frame_iterator_t(data.get(), data.get() + size);
    }
    std::size_t consumed() const { return it.offset(); }

    // Owns the bytes the iterator points into and makes the frame non-copyable, so no copy can end
    // up reading another frame's block.
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
    frame_iterator_t it;
};

const char* const label = "proc.record.comm.pid";

TEST(frame_readers, packed_integers_decode_or_fail_with_the_label)
{
    // Nine bytes carry 63 zero bits, so the low bit of the tenth lands on bit 63 and gives the
    // smallest 64-bit value.
    bytes_t nine_then_one(9, 0x80);
    nine_then_one.push_back(0x01);
    const bytes_t ten_continued(10, 0xFF);
    // Ten bytes is the longest encoding. If the tenth still asks for more, the code is 15 when an
    // eleventh byte is there and 2 when the frame ends; both leave 10 consumed.
    bytes_t eleven = ten_continued;
    eleven.push_back(0x01);
    struct case_t {
        bytes_t bytes;
        std::int64_t value;
        codec_failure_t failure;
        std::size_t consumed;
    };
    // Seven bits per byte, low group first, with bit 6 of the last byte as the sign: 0x40 is 64 -
    // 128 = -64, while 128 takes two bytes, 0 + (1 << 7).
    const case_t cases[] = {
        {{0x3F}, 63, {}, 1},          {{0x40}, -64, {}, 1},
        {{0x7F}, -1, {}, 1},          {{0x80, 0x01}, 128, {}, 2},
        {{0xFF, 0x7F}, -1, {}, 2},    {nine_then_one, std::numeric_limits<std::int64_t>::min(), {}, 10},
        {eleven, 0, {15, label}, 10}, {ten_continued, 0, {2, label}, 10},
        {{}, 0, {2, label}, 0},
    };
    for (const auto& c : cases) {
        frame_t frame(c.bytes);
        std::int64_t value = 0;
        EXPECT_EQ(codec_failure_of([&] { value = read_packed_int(label, frame.it); }), c.failure);
        if (c.failure == codec_failure_t{}) {
            EXPECT_EQ(value, c.value);
        }
        EXPECT_EQ(frame.consumed(), c.consumed);
    }
}

TEST(frame_readers, fixed_width_fields_are_little_endian_and_consume_what_was_there)
{
    frame_t frame({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
    EXPECT_EQ(read_u16_le("a", frame.it), 0x0201u);
    EXPECT_EQ(read_u32_le("b", frame.it), 0x06050403u);
    EXPECT_EQ(read_u64_le("c", frame.it), 0x0E0D0C0B0A090807ull);
    // Fourteen of the 15 bytes are used, so the two-byte read finds one. It fails, yet moves the
    // iterator to the end.
    EXPECT_EQ(codec_failure_of([&] { read_u16_le("d", frame.it); }), (codec_failure_t{2, "d"}));
    EXPECT_EQ(frame.consumed(), 15u);

    frame_t three({1, 2, 3});
    EXPECT_EQ(codec_failure_of([&] { read_u32_le("perf_data.record.length", three.it); }),
              (codec_failure_t{2, "perf_data.record.length"}));
    EXPECT_EQ(three.consumed(), 3u);
}

TEST(frame_readers, length_prefixed_fields_take_their_count_of_bytes)
{
    struct case_t {
        bytes_t bytes;
        std::string text;
        codec_failure_t failure;
        std::size_t consumed;
    };
    const case_t cases[] = {
        {{0x03, 'a', 'b', 'c', 'd'}, "abc", {}, 4},
        {{0x7B, 'a'}, "", {}, 1}, // -5: empty, only the length consumed
        {{0x00}, "", {}, 1},
        {{0x0A, 'a', 'b', 'c', 'd'}, "", {2, label}, 5}, // 10 owed, 4 there
        {{0x80}, "", {2, label}, 1},
        // The low 32 bits decide: 2^32 + 1 is a count of 1.
        {{0x81, 0x80, 0x80, 0x80, 0x10, 'z'}, "z", {}, 6},
        // A count with bit 31 set is negative: empty.
        {{0x80, 0x80, 0x80, 0x80, 0x08, 'z'}, "", {}, 5},
    };
    for (const auto& c : cases) {
        frame_t as_string(c.bytes);
        std::string text;
        EXPECT_EQ(codec_failure_of([&] { text = read_length_prefixed_string(label, as_string.it); }), c.failure);
        // After a failure the text is still the empty string it started as, so the failing rows
        // expect an empty one.
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(as_string.consumed(), c.consumed);

        // Needs its own frame, as the string reader has already moved the first iterator.
        frame_t as_bytes(c.bytes);
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(codec_failure_of([&] { bytes = read_length_prefixed_bytes(label, as_bytes.it); }), c.failure);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.text);
        EXPECT_EQ(as_bytes.consumed(), c.consumed);
    }
}

TEST(frame_readers, nul_terminated_strings_end_at_a_zero_byte_or_the_frame)
{
    struct case_t {
        bytes_t bytes;
        std::string text;
        std::size_t consumed;
    };
    const case_t cases[] = {
        {{'a', 'b', 0, 'c'}, "ab", 3},
        {{0, 'c'}, "", 1},
        {{'a', 'b', 'c'}, "abc", 3},
        {{}, "", 0},
    };
    for (const auto& c : cases) {
        frame_t frame(c.bytes);
        EXPECT_EQ(read_nul_terminated_string(frame.it), c.text);
        EXPECT_EQ(frame.consumed(), c.consumed);
    }
}

TEST(frame_readers, attribute_fields_stop_where_the_attribute_ends)
{
    frame_t frame({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0});
    std::uint32_t remaining = 12;
    EXPECT_EQ(read_attr_u64(frame.it, remaining, "config"), 1u);
    EXPECT_EQ(read_attr_u16(frame.it, remaining, "a"), 2u);
    EXPECT_EQ(remaining, 2u);
    // Four bytes are wanted and the attribute has two left. Neither the iterator nor the budget
    // moves, since the two-byte read that follows still gets 3.
    EXPECT_EQ(codec_failure_of([&] { read_attr_u32(frame.it, remaining, "pea.x"); }), (codec_failure_t{16, "pea.x"}));
    EXPECT_EQ(read_attr_u16(frame.it, remaining, "b"), 3u);
    EXPECT_EQ(remaining, 0u);
    // Once the attribute has ended every later field is absent and nothing is read.
    EXPECT_EQ(read_attr_u64(frame.it, remaining, "c"), std::nullopt);
    EXPECT_EQ(read_attr_u16(frame.it, remaining, "d"), std::nullopt);
    EXPECT_EQ(frame.consumed(), 12u);

    // The frame is at its end here as well, but the code is 16 and not 2: the attribute's budget
    // is checked before the frame.
    std::uint32_t one_left = 1;
    EXPECT_EQ(codec_failure_of([&] { read_attr_u16(frame.it, one_left, "e"); }), (codec_failure_t{16, "e"}));
    std::uint32_t beyond_frame = 8;
    EXPECT_EQ(codec_failure_of([&] { read_attr_u64(frame.it, beyond_frame, "f"); }), (codec_failure_t{2, "f"}));
}

TEST(frame_readers, an_iterator_is_valid_while_its_cursor_is_inside)
{
    const bytes_t bytes = {1, 2};
    frame_iterator_t it(bytes);
    EXPECT_TRUE(static_cast<bool>(it));
    it.cursor += 2;
    EXPECT_FALSE(it.valid());
    EXPECT_EQ(it.remaining(), 0u);
    EXPECT_FALSE(frame_iterator_t().valid());
}

} // namespace
} // namespace vantor::ozqformat::codec
