/*
 * Tests a variable-length integer encoding, in which each byte holds seven bits, lowest group
 * first, and its top bit says that another byte follows. Fixed tables pin the exact bytes in both
 * directions, and random values then make the round trip at several widths. Two ways of reading in
 * sequence are compared as well: consume_packed_int shortens a span and leaves it alone on
 * failure, while read_labelled_packed_int moves a cursor past whatever it read and throws a codec
 * error that carries a label.
 */
#include "core/codec/packed_int.hpp"
#include "core/codec/labelled_packed_int.hpp"
#include "core/codec_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vantor::codec {
namespace {

using bytes_t = std::vector<std::uint8_t>;

std::string hex(const bytes_t& bytes)
{
    std::string text;
    for (const auto byte : bytes) {
        static constexpr char digits[] = "0123456789ABCDEF";
        // Adds a space only between bytes, so the text has none at either end.
        text += text.empty() ? "" : " ";
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Runs `decode` and returns the assertion text, or "" when nothing failed.
template <typename function_t>
std::string failure_of(function_t&& decode)
{
    // Other exception types pass through and fail the test. The location check requires the
    // assertion to be raised in the packed_int header itself.
    try {
        decode();
    } catch (const assertion_failure_t& failure) {
        EXPECT_EQ(failure.location.file_name(), "modules/core/include/core/codec/packed_int.hpp");
        return failure.what();
    }
    return "";
}

TEST(packed_int, decodes_values_and_their_sizes)
{
    struct case_t {
        bytes_t bytes;
        std::int64_t value;
        std::size_t size;
    };
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Bit 6 of the last byte is the sign. 64 therefore needs {0xC0, 0x00}, since 0x40 alone means
    // -64. For {0xBF, 0x7F} the groups give 63 + 127 * 128 = 16319, and sign extension from 14
    // bits subtracts 16384, leaving -65. In the 0xFFFF'FFFF row the last byte 0x0F has bit 6
    // clear, so the value stays positive.
    const case_t cases[] = {
        {{0x00}, 0, 1},
        {{0x3F}, 63, 1},
        {{0xC0, 0x00}, 64, 2},
        {{0x7F}, -1, 1},
        {{0x40}, -64, 1},
        {{0xBF, 0x7F}, -65, 2},
        {{0x80, 0x01}, 128, 2},
        {{0x3F, 0x55}, 63, 1}, // what follows the value is not read
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFF'FFFF, 5},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, -1, 10},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, min, 10},
        // The tenth byte's upper data bits are ignored and nothing is sign-extended.
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, min, 10},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7E}, 0, 10},
        // Nine bytes reach bit 62; a set bit 6 in the last one sign-extends into bit 63.
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}, min / 2, 9},
    };
    for (const auto& c : cases) {
        const auto result = unpack_packed_int<std::int64_t>(c.bytes);
        EXPECT_EQ(result.value, c.value) << hex(c.bytes);
        EXPECT_EQ(result.size, c.size) << hex(c.bytes);
    }
}

TEST(packed_int, truncated_and_overlong_inputs_fail_without_reading_past_the_span)
{
    struct case_t {
        bytes_t bytes;
        std::string failure;
    };
    const std::string too_short = "failed to unpack value; chunk too short";
    const std::string invalid = "failed to unpack value; invalid encoding";
    // Ten bytes are the longest encoding. Ten that all ask for another are "too short" when the
    // span ends there; once an eleventh exists the input is "invalid encoding", whatever that byte
    // holds.
    const bytes_t ten_continued(10, 0xFF);
    bytes_t eleven = ten_continued;
    eleven.push_back(0x00);
    const case_t cases[] = {
        {{}, too_short}, {{0x80}, too_short}, {{0xFF, 0xFF}, too_short}, {ten_continued, too_short}, {eleven, invalid},
    };
    for (const auto& c : cases) {
        // Heap copies of the exact size: the sanitizer reports any read past them.
        const auto bytes = std::make_unique<std::uint8_t[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
        EXPECT_EQ(failure_of([&] { unpack_packed_int<std::int64_t>(bytes.get(), c.bytes.size()); }), c.failure)
            << hex(c.bytes);
    }
}

TEST(packed_int, narrower_targets_keep_the_low_bits)
{
    // The first byte gives 5 and the last gives 0x10 << 28 = 2^32. A 32-bit target drops that
    // upper bit without an error, so callers who need a range check must decode at 64 bits.
    const bytes_t two_pow_32_plus_5 = {0x85, 0x80, 0x80, 0x80, 0x10};
    EXPECT_EQ(unpack_packed_int<std::uint32_t>(two_pow_32_plus_5).value, 5u);
    // 0x7F decodes to -1 first and is narrowed afterwards, which gives 0xFF for an unsigned byte.
    EXPECT_EQ(unpack_packed_int<std::uint8_t>(bytes_t{0x7F}).value, 0xFF);
    EXPECT_EQ(unpack_packed_int<std::int16_t>(bytes_t{0x7F}).value, -1);
    enum class kind_t : std::uint32_t { third = 2 };
    EXPECT_EQ(unpack_packed_int<kind_t>(bytes_t{0x02}).value, kind_t::third);
}

template <typename value_t>
void expect_shortest_form(value_t value, const bytes_t& expected)
{
    // The largest encoding fits here, so a returned size of 0 could not be blamed on lack of room.
    std::uint8_t out[max_packed_int_size] = {};
    const std::size_t size = pack_packed_int(value, out);
    const bytes_t written(out, out + size);
    // The unary plus makes 8-bit values print as numbers, not as characters.
    EXPECT_EQ(hex(written), hex(expected)) << +value;
    EXPECT_EQ(packed_int_size(value), expected.size()) << +value;
    const auto decoded = unpack_packed_int<value_t>(written);
    EXPECT_EQ(decoded.value, value);
    EXPECT_EQ(decoded.size, size);
}

TEST(packed_int, encodes_the_shortest_form_of_each_width)
{
    // Unsigned types of up to 32 bits keep their positive value: 0xFFFF as uint16 takes three
    // bytes, 7 + 7 + 2 bits, while -1 as int32 takes one.
    expect_shortest_form<std::int64_t>(63, {0x3F});
    expect_shortest_form<std::int64_t>(64, {0xC0, 0x00});
    expect_shortest_form<std::int64_t>(-1, {0x7F});
    expect_shortest_form<std::int64_t>(-64, {0x40});
    expect_shortest_form<std::int64_t>(-65, {0xBF, 0x7F});
    expect_shortest_form<std::int64_t>(128, {0x80, 0x01});
    expect_shortest_form<std::uint32_t>(64, {0xC0, 0x00});
    expect_shortest_form<std::uint32_t>(0xFFFF'FFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
    expect_shortest_form<std::int32_t>(-1, {0x7F});
    expect_shortest_form<std::uint16_t>(0xFFFF, {0xFF, 0xFF, 0x03});
    expect_shortest_form<std::int8_t>(-128, {0x80, 0x7F});
    // 64-bit unsigned values are stored as their signed pattern.
    expect_shortest_form<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(), {0x7F});
    expect_shortest_form<std::uint64_t>(std::uint64_t{1} << 63,
                                        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F});
    // Nine bytes hold all 63 value bits, but bit 6 of the ninth is set and would read as a sign,
    // so a tenth byte of 0x00 is needed.
    expect_shortest_form<std::int64_t>(std::numeric_limits<std::int64_t>::max(),
                                       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
}

TEST(packed_int, encoding_into_a_short_buffer_writes_nothing)
{
    // The value needs five bytes and there are four. The filler bytes reveal a partial write, and
    // the returned 0 is the only sign of failure.
    std::uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(pack_packed_int(std::uint32_t{0xFFFF'FFFF}, out), 0u);
    EXPECT_EQ(hex(bytes_t(out, out + 4)), "AA AA AA AA");
    EXPECT_EQ(pack_packed_int(std::uint32_t{0x07FF'FFFF}, out), 4u); // bit 27, the fourth group's bit 6, is clear
}

TEST(packed_int, random_values_round_trip_at_every_width)
{
    // The fixed seed makes each run test the same values, so a failure can be repeated.
    std::mt19937_64 random(20260101);
    for (int i = 0; i < 20000; ++i) {
        // Spread the magnitudes so that every encoded length occurs.
        const std::uint64_t bits = random() >> (random() % 64);
        // The ASSERT macros leave only this lambda, so the loop goes on with the next width after
        // a failure.
        const auto check = [](auto value) {
            std::uint8_t out[max_packed_int_size];
            const std::size_t size = pack_packed_int(value, out);
            ASSERT_GT(size, 0u);
            // The decoder sees exactly the bytes written, so an encoding that lacked its last byte
            // would fail here.
            const auto decoded = unpack_packed_int<decltype(value)>(std::span<const std::uint8_t>(out, size));
            ASSERT_EQ(decoded.value, value);
            ASSERT_EQ(decoded.size, size);
        };
        check(static_cast<std::int64_t>(bits));
        check(static_cast<std::uint64_t>(bits));
        check(static_cast<std::int32_t>(bits));
        check(static_cast<std::uint32_t>(bits));
        check(static_cast<std::uint16_t>(bits));
        check(static_cast<std::int8_t>(bits));
    }
}

TEST(packed_int, a_record_of_values_is_consumed_in_turn)
{
    // Five one-byte values, then 0x80, which asks for another byte that is not there. The loop
    // takes the five and the sixth read must fail.
    const bytes_t record = {0x01, 0x00, 0x0C, 0x00, 0x02, 0x80};
    byte_span_t rest = record;
    std::vector<std::int64_t> values;
    for (int i = 0; i < 5; ++i) {
        values.push_back(consume_packed_int<std::int64_t>(rest));
    }
    EXPECT_EQ(values, (std::vector<std::int64_t>{1, 0, 12, 0, 2}));
    ASSERT_EQ(rest.size(), 1u);
    // A copy of the span, kept so that the position before and after the failed read can be
    // compared.
    const byte_span_t before = rest;
    EXPECT_EQ(failure_of([&] { consume_packed_int<std::int64_t>(rest); }), "failed to unpack value; chunk too short");
    EXPECT_EQ(rest.data(), before.data()); // a failed decode consumes nothing
}

TEST(labelled_packed_int, faults_are_codec_errors_with_the_label_and_the_cursor_stays_after_what_was_read)
{
    // Here consumed is checked for failures too: {0x80, 0x80} leaves the cursor two bytes on, at
    // the end. In this table code 2 stands for input that stops early and code 15 for an overlong
    // value, where the cursor stops after ten bytes and the eleventh is not consumed.
    struct case_t {
        bytes_t bytes;
        std::int64_t value; // when no code
        int code;           // 0: no failure
        std::size_t consumed;
    };
    bytes_t nine_then_one(9, 0x80);
    nine_then_one.push_back(0x01);
    const bytes_t ten_continued(10, 0xFF);
    bytes_t eleven = ten_continued;
    eleven.push_back(0x00);
    const case_t cases[] = {
        {{0x3F, 0x01}, 63, 0, 1},
        {nine_then_one, std::numeric_limits<std::int64_t>::min(), 0, 10},
        {{}, 0, 2, 0},
        {{0x80, 0x80}, 0, 2, 2},
        {ten_continued, 0, 2, 10}, // ten continued bytes at the end are short
        {eleven, 0, 15, 10},       // and overlong when an eleventh follows
    };
    for (const auto& c : cases) {
        // The spare last byte is zero and lies beyond the end pointer. If the reader went on into
        // it, {0x80, 0x80} would finish as a value instead of failing with code 2.
        const auto bytes = std::make_unique<std::uint8_t[]>(c.bytes.size() + 1);
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
        const std::uint8_t* cursor = bytes.get();
        try {
            EXPECT_EQ(read_labelled_packed_int(cursor, bytes.get() + c.bytes.size(), "frame.record.value"), c.value);
            // Reached only when nothing was thrown, so a row that expects an error fails here if
            // the read succeeds.
            EXPECT_EQ(c.code, 0) << hex(c.bytes);
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.code().value(), c.code) << hex(c.bytes);
            EXPECT_EQ(error.code().category(), codec_error_category());
            EXPECT_TRUE(std::string(error.what()).starts_with("frame.record.value: ")) << error.what();
        }
        // Runs after both outcomes, because the cursor is passed by reference and keeps its new
        // position when the call throws.
        EXPECT_EQ(static_cast<std::size_t>(cursor - bytes.get()), c.consumed) << hex(c.bytes);
    }
}

} // namespace
} // namespace vantor::codec
