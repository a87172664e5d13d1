/*
 * Checks bounded access to a byte span, from single slicing steps up to a reader that keeps an
 * offset and a byte order. A read past the end raises an assertion and leaves the offset where it
 * was. The checked slicing helpers report their own header as the place of failure, while the
 * reader reports the calling line. Two cases are tolerant instead: sub_range clips a length that
 * is too long, and the lenient step returns a null span.
 */
#include "core/types/byte_buffer_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/span_utils.hpp"

namespace vantor {
namespace {

using bytes_t = std::vector<std::uint8_t>;
// Failure locations are compared with this path, so it has to follow the file if that is moved.
constexpr std::string_view this_file = "modules/core/tests/byte_buffer_reader_test.cpp";

TEST(span_utils, checked_and_lenient_steps)
{
    const bytes_t bytes = {1, 2, 3, 4};
    const byte_span_t s = bytes;
    EXPECT_EQ(drop_first(s, 4).size(), 0u);
    EXPECT_EQ(take_first(s, 2).size(), 2u);
    EXPECT_EQ(sub_range(s, 1, 2).front(), 2);
    EXPECT_EQ(sub_range(s, 1, 2).size(), 2u);
    EXPECT_EQ(sub_range(s, 3, 10).size(), 1u); // clipped
    EXPECT_EQ(sub_range(s, 1).size(), 3u);     // the whole rest
    EXPECT_EQ(sub_range(s, 4).size(), 0u);

    // One past the end fails in each step. sub_range(s, 5, 0) asks for no bytes and still fails,
    // because the start 5 lies beyond the 4 bytes; only the length is clipped.
    for (const auto& step :
         {std::function<void()>([&] { drop_first(s, 5); }), std::function<void()>([&] { take_first(s, 5); }),
          std::function<void()>([&] { sub_range(s, 5, 0); })}) {
        try {
            step();
            ADD_FAILURE() << "no exception";
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), "n <= s.size()");
            EXPECT_EQ(failure.location.file_name(), "modules/core/include/core/span_utils.hpp");
        }
    }

    // A step to the exact end gives an empty span, a step beyond it a span with null data.
    EXPECT_EQ(advance_lenient(s, 3).front(), 4);
    EXPECT_EQ(advance_lenient(s, 4).size(), 0u);
    EXPECT_EQ(advance_lenient(s, 5).data(), nullptr);
    EXPECT_EQ(advance_lenient(byte_span_t{}, 0).data(), nullptr);
}

TEST(byte_buffer_reader, reads_fields_in_either_byte_order)
{
    // 1 + 2 + 4 + 8 bytes, so one read of each width uses up the buffer. The u16 covers 02 03 and
    // reads as 0x0302 or 0x0203, depending on the order.
    const bytes_t bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    struct case_t {
        byte_order_t order;
        std::uint8_t u8;
        std::uint16_t u16;
        std::uint32_t u32;
        std::uint64_t u64;
    };
    const case_t cases[] = {
        {byte_order_t::little_endian, 0x01, 0x0302, 0x07060504, 0x0F0E0D0C0B0A0908},
        {byte_order_t::big_endian, 0x01, 0x0203, 0x04050607, 0x08090A0B0C0D0E0F},
    };
    for (const auto& c : cases) {
        byte_buffer_reader_t reader(bytes, c.order);
        EXPECT_EQ(reader.read_u8(), c.u8);
        EXPECT_EQ(reader.read_u16(), c.u16);
        EXPECT_EQ(reader.read_u32(), c.u32);
        EXPECT_EQ(reader.read_u64(), c.u64);
        EXPECT_EQ(reader.offset(), bytes.size());
    }
}

TEST(byte_buffer_reader, a_short_read_fails_at_the_callers_line_and_keeps_the_offset)
{
    const bytes_t bytes = {1, 2, 3, 4, 5};
    struct case_t {
        std::size_t offset;
        std::function<void(byte_buffer_reader_t&)> read;
        std::string failure;
    };
    // Each row asks for more than the 5 bytes hold: a u32 at offset 2 would end at 6. Offset 5
    // itself is valid, as the first row sets it before it reads.
    const case_t cases[] = {
        {5, [](byte_buffer_reader_t& r) { r.read_u8(); }, "(offset + 1) <= buffer.size()"},
        {4, [](byte_buffer_reader_t& r) { r.read_u16(); }, "(offset + 2) <= buffer.size()"},
        {2, [](byte_buffer_reader_t& r) { r.read_u32(); }, "(offset + 4) <= buffer.size()"},
        {0, [](byte_buffer_reader_t& r) { r.read_u64(); }, "(offset + 8) <= buffer.size()"},
        {1, [](byte_buffer_reader_t& r) { r.subspan(5); }, "(offset + len) <= buffer.size()"},
        {0, [](byte_buffer_reader_t& r) { r.set_offset(6); }, "offset <= buffer.size()"},
    };
    for (const auto& c : cases) {
        byte_buffer_reader_t reader(bytes);
        reader.set_offset(c.offset);
        try {
            c.read(reader);
            ADD_FAILURE() << "no exception for " << c.failure;
        } catch (const assertion_failure_t& failure) {
            EXPECT_EQ(failure.what(), c.failure);
            EXPECT_EQ(failure.location.file_name(), this_file) << c.failure;
        }
        EXPECT_EQ(reader.offset(), c.offset) << c.failure;
    }

    byte_buffer_reader_t reader(bytes);
    reader.set_offset(2);
    // The read has to stay exactly two lines below this one, or the expected line number is wrong.
    const int line = __LINE__ + 2;
    try {
        reader.read_u32();
    } catch (const assertion_failure_t& failure) {
        EXPECT_EQ(failure.location.line, line);
    }
}

// A length read from input near 2^64 must not wrap offset + len past the check.
TEST(byte_buffer_reader, a_huge_length_cannot_wrap_past_the_check)
{
    const bytes_t bytes(16, 0);
    // With a 64-bit size_t, adding these lengths to offset 8 wraps to 7 and to 0. Both are below
    // 16, so a plain sum would pass the check.
    for (const std::size_t len :
         {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() - 7}) {
        byte_buffer_reader_t reader(bytes);
        reader.set_offset(8);
        try {
            reader.sub_reader(len);
            ADD_FAILURE() << "no exception for " << len;
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), "(offset + len) <= buffer.size()");
        }
        EXPECT_EQ(reader.offset(), 8u);
    }
}

TEST(byte_buffer_reader, sub_readers_keep_the_byte_order_and_start_at_zero)
{
    // From offset 1, the 12 bytes of the sub-reader are 00 00 01 02 and then a big-endian 3.
    // Little-endian reads would give other values, so the results prove the inherited order.
    const bytes_t bytes = {0xAA, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xBB};
    byte_buffer_reader_t reader(bytes, byte_order_t::big_endian);
    EXPECT_EQ(reader.read_u8(), 0xAA);
    byte_buffer_reader_t sub = reader.sub_reader(12);
    EXPECT_EQ(reader.offset(), 13u);
    EXPECT_EQ(sub.offset(), 0u);
    EXPECT_EQ(sub.size(), 12u);
    EXPECT_EQ(sub.byte_order(), byte_order_t::big_endian);
    EXPECT_EQ(sub.read_u32(), 0x0102u);
    EXPECT_EQ(sub.read_u64(), 3u);
    // The sub-reader stops at its own end although the parent still has BB to read.
    EXPECT_THROW(sub.read_u8(), assertion_failure_t);
    EXPECT_EQ(reader.read_u8(), 0xBB);

    const byte_span_t span = byte_buffer_reader_t(bytes).subspan(0);
    EXPECT_TRUE(span.empty());
}

TEST(byte_order, other_values_are_refused)
{
    EXPECT_EQ(byte_order_t::this_byte_order, byte_order_t::little_endian);
    const std::uint8_t be[] = {0x12, 0x34};
    EXPECT_EQ(byte_order_accessors(byte_order_t::big_endian).read_u16(be), 0x1234);
    EXPECT_EQ(byte_order_accessors(byte_order_t::little_endian).read_u16(be), 0x3412);
    try {
        // 2 is neither of the two orders and is refused at the lookup. The reader refuses a bad
        // order in its constructor, even for an empty buffer.
        byte_order_accessors(static_cast<byte_order_t>(2));
        ADD_FAILURE() << "no exception";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "unexpected byte order");
    }
    EXPECT_THROW(byte_buffer_reader_t(byte_span_t{}, static_cast<byte_order_t>(7)), assertion_failure_t);
}

} // namespace
} // namespace vantor
