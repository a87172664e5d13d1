/*
 * Feeds handmade byte sequences to the readers that unpack strings, lists, attachments and numbers
 * from a chunk. The readers move the span they are given past what they have read, so reads on one
 * span depend on their order, and the size left shows how much was consumed. A string cut off by
 * the end of the chunk is accepted, whereas a missing number, flag or count fails with the short
 * chunk message.
 */
#include "analysis/db/codec/field_readers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db_test_support.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::db::codec {
namespace {

using test::bytes_t;

// Joins two pieces of a payload. The left one is taken by value, so the operands stay unchanged
// and calls can be chained.
bytes_t operator+(bytes_t a, const bytes_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes_t text(const std::string& s)
{
    return bytes_t(s.begin(), s.end());
}

TEST(field_readers, strings_take_their_length_or_whatever_is_left)
{
    struct case_t {
        const char* name;
        bytes_t payload;
        std::string expected;
        std::size_t left;
    };
    // Braces list the bytes themselves, so bytes_t{3} is one length byte, while bytes_t(128, 'x')
    // is 128 copies. Lengths are packed seven bits to a byte, low bits first: 0x80, 0x01 is 0 + 1
    // * 128 = 128. 0x7F is -1, because bit 6 of the last byte is the sign.
    const std::vector<case_t> cases = {
        {"exact", bytes_t{3} + text("abcZ"), "abc", 1},
        {"empty", bytes_t{0} + text("Z"), "", 1},
        {"cut short", bytes_t{10} + text("abcd"), "abcd", 0},
        {"length alone", bytes_t{5}, "", 0},
        {"negative length takes the rest", bytes_t{0x7F} + text("rest"), "rest", 0},
        {"two-byte length", bytes_t{0x80, 0x01} + bytes_t(128, 'x') + text("Z"), std::string(128, 'x'), 1},
    };
    for (const auto& c : cases) {
        byte_span_t rest(c.payload);
        EXPECT_EQ(read_string(rest), c.expected) << c.name;
        EXPECT_EQ(rest.size(), c.left) << c.name;
    }
    // Here the length itself is missing, which is an error and not an empty string.
    byte_span_t empty;
    EXPECT_EQ(test::assertion_text([&] { read_string(empty); }), "failed to unpack value; chunk too short");
}

// The string claims ten bytes and takes the four there are, so the span is empty and the next
// field has to fail.
TEST(field_readers, a_field_after_a_cut_string_is_a_short_chunk)
{
    const bytes_t payload = bytes_t{10} + text("abcd");
    byte_span_t rest(payload);
    read_string(rest);
    EXPECT_EQ(test::assertion_text([&] { read_packed<std::uint32_t>(rest); }),
              "failed to unpack value; chunk too short");
    EXPECT_EQ(test::assertion_text([&] { read_flag(rest); }), "failed to unpack value; chunk too short");
}

TEST(field_readers, string_lists_read_their_count_of_strings)
{
    // Count 2, then length 1 with "a", then length 2 with "bc". The Z belongs to whatever follows
    // and must stay in the span.
    const bytes_t payload = bytes_t{2, 1} + text("a") + bytes_t{2} + text("bcZ");
    byte_span_t rest(payload);
    EXPECT_EQ(read_string_list(rest), (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(rest.size(), 1u);

    // As many empty strings as bytes left is the most a count can claim.
    const bytes_t three_empty = {3, 0, 0, 0};
    rest = byte_span_t(three_empty);
    EXPECT_EQ(read_string_list(rest), (std::vector<std::string>(3)));
}

TEST(field_readers, counts_beyond_the_bytes_left_fail_before_anything_is_reserved)
{
    // 2^62 as a packed integer: nine bytes.
    const bytes_t huge = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x00, 0, 0, 0, 0};
    // Each count is larger than the bytes behind it could hold, even if every element took the
    // least space.
    const bytes_t cases[] = {
        huge, bytes_t{4, 0, 0, 0}, // four strings in three bytes
        bytes_t{0x7F, 0, 0, 0},    // a negative count is a huge one
    };
    // Created after the payloads, so that it watches the reads and not the setup.
    const ::vantor::testing::allocation_guard_t guard;
    for (const auto& payload : cases) {
        byte_span_t rest(payload);
        EXPECT_EQ(test::assertion_text([&] { read_string_list(rest); }), "failed to unpack value; chunk too short")
            << test::hex(payload);
        rest = byte_span_t(payload);
        EXPECT_EQ(test::assertion_text([&] { read_render_pass_attachments(rest); }),
                  "failed to unpack value; chunk too short")
            << test::hex(payload);
    }
    // Two attachments need eight bytes at least.
    const bytes_t two_in_four = {2, 1, 0, 0, 0};
    byte_span_t rest(two_in_four);
    EXPECT_EQ(test::assertion_text([&] { read_render_pass_attachments(rest); }),
              "failed to unpack value; chunk too short");
    if (::vantor::testing::allocation_guard_t::available()) {
        EXPECT_LT(guard.largest_allocation(), ::vantor::testing::allocation_guard_default_bound);
    }
}

TEST(field_readers, attachments_hold_a_value_and_three_flags)
{
    // 0xFFFFFFFF in five bytes, then the one-byte -1 that gives the same low
    // 32 bits.
    const bytes_t payload = {2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 2, 255, 0x7F, 1, 0, 0, 0xAA};
    byte_span_t rest(payload);
    const auto attachments = read_render_pass_attachments(rest);
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_EQ(attachments[0], (render_pass_attachment_t{0xFFFFFFFFu, {false, true, true}}));
    EXPECT_EQ(attachments[1], (render_pass_attachment_t{0xFFFFFFFFu, {true, false, false}}));
    EXPECT_EQ(rest.size(), 1u);

    // One attachment with value 5 and two flags: three bytes after the count where four are
    // needed.
    const bytes_t missing_flag = {1, 5, 1, 1};
    rest = byte_span_t(missing_flag);
    EXPECT_EQ(test::assertion_text([&] { read_render_pass_attachments(rest); }),
              "failed to unpack value; chunk too short");
}

TEST(field_readers, fixed_width_and_optional_packed_values)
{
    // In reading order: five bytes for 2^32 (0x10 shifted by 28), a 0 for an absent value, a 1
    // followed by the value -1, and the plain byte 5.
    const bytes_t payload = {0x80, 0x80, 0x80, 0x80, 0x10, 0, 1, 0x7F, 5};
    byte_span_t rest(payload);
    EXPECT_EQ(read_packed<std::uint32_t>(rest), 0u) << "the low 32 bits of 2^32";
    EXPECT_EQ(read_optional_packed<std::int64_t>(rest), std::nullopt);
    EXPECT_EQ(read_optional_packed<std::int64_t>(rest), std::optional<std::int64_t>(-1));
    EXPECT_EQ(read_byte(rest), 5u);
    EXPECT_TRUE(rest.empty());
    // An empty span is not an absent value: the byte that says whether a value follows is missing,
    // so the read fails.
    EXPECT_EQ(test::assertion_text([&] { read_optional_packed<std::uint32_t>(rest); }),
              "failed to unpack value; chunk too short");
}

} // namespace
} // namespace vantor::db::codec
