/*
 * Pins down the database codec's byte format by comparing encoded values with hex strings and
 * reading some of them back. Writers take a span and return its unwritten tail, so the helpers get
 * the encoded length by subtracting the tail from the span they passed in. Readers likewise return
 * what they did not consume, and an empty remainder shows that the whole input was used. Tests for
 * variable-sized records first size a buffer with field_bound, then encode, then shrink it.
 * Failures are checked by their assertion text or, for the record stream, by a stream exception.
 */
#include "db/codec/codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db_test_support.hpp"

namespace vantor::db::codec {
namespace {

using test::bytes_t;
using test::hex;

// Capacity limits the span given to the writer, not the array behind it, so it must not exceed
// ten. Smaller values let a test provoke a short write.
template <class T>
std::string packed(T value, std::size_t capacity = 10)
{
    std::array<std::uint8_t, 10> buffer{};
    const auto rest = write_packed_int(writable_span_t(buffer.data(), capacity), value);
    return hex(std::span<const std::uint8_t>(buffer.data(), capacity - rest.size()));
}

TEST(db_codec, packed_integers_take_the_shortest_form_of_the_widened_value)
{
    // Each byte carries seven bits, low bits first, and bit 0x40 of the last byte is the sign. 64
    // is 0x40, which alone would read as negative, so a 00 byte follows.
    EXPECT_EQ(packed(std::uint32_t{64}), "C0 00");
    EXPECT_EQ(packed(std::int32_t{-1}), "7F");
    // Widening turns the largest 64-bit unsigned value into -1, hence one byte. The 32-bit maximum
    // below stays positive when widened and needs five.
    EXPECT_EQ(packed(std::numeric_limits<std::uint64_t>::max()), "7F");
    EXPECT_EQ(packed(std::numeric_limits<std::uint32_t>::max()), "FF FF FF FF 0F");
    EXPECT_EQ(packed(std::uint16_t{0xFFFF}), "FF FF 03");
    EXPECT_EQ(packed(std::uint64_t{1} << 63), "80 80 80 80 80 80 80 80 80 7F");
    // The low seven bits of -65 are 3F, giving BF with the continuation bit. The remaining bits
    // are all ones, so 7F ends it.
    EXPECT_EQ(packed(std::int64_t{-65}), "BF 7F");
}

TEST(db_codec, a_field_that_does_not_fit_its_span_is_a_short_write)
{
    // Nine bytes hold every 64-bit value but those that need ten.
    EXPECT_EQ(packed(std::int64_t{1} << 61, 9), "80 80 80 80 80 80 80 80 20");
    // Nine bytes carry 63 bits. 1 << 61 leaves 20 in the ninth byte, with its sign bit clear; 1 <<
    // 62 leaves 40 there, which would read as negative and so needs a tenth byte.
    EXPECT_EQ(test::assertion_text([] { packed(std::int64_t{1} << 62, 9); }), "unexpected short write");
    EXPECT_EQ(test::assertion_text([] { packed(std::uint8_t{0} + 1u, 0); }), "unexpected short write");
    std::array<std::uint8_t, 4> small{};
    // The length prefix counts too: one byte plus four characters is five, one more than the span
    // holds.
    EXPECT_EQ(test::assertion_text([&] { write_field(writable_span_t(small), std::string("long")); }),
              "unexpected short write");
}

template <class T>
std::string encoded(const T& value)
{
    bytes_t buffer(field_bound(value));
    const auto rest = write_field(writable_span_t(buffer), value);
    buffer.resize(buffer.size() - rest.size());
    return hex(buffer);
}

TEST(db_codec, field_kinds_encode_as_the_record_formats_need)
{
    EXPECT_EQ(encoded(std::string()), "00");
    EXPECT_EQ(encoded(std::string("ab")), "02 61 62");
    EXPECT_EQ(encoded(std::optional<std::uint32_t>()), "00");
    EXPECT_EQ(encoded(std::optional<std::uint32_t>(5)), "01 05");
    EXPECT_EQ(encoded(true), "01");
    // A std::uint8_t field is written as one raw byte. As a packed integer, 255 would take two, FF
    // 01.
    EXPECT_EQ(encoded(std::uint8_t{0xFF}), "FF");
    EXPECT_EQ(encoded(std::vector<std::uint32_t>{1, 64}), "02 01 C0 00");
    EXPECT_EQ(encoded(std::vector<std::string>{"a", ""}), "02 01 61 00");
    using variant_t = std::variant<std::uint32_t, std::string, std::tuple<std::uint32_t, std::int64_t>>;
    // The leading 02 is the index of the alternative. A tuple adds no count of its own, so its
    // fields follow directly as 01 and 7F.
    EXPECT_EQ(encoded(variant_t(std::tuple<std::uint32_t, std::int64_t>(1, -1))), "02 01 7F");
}

// The bounds a writer reserves: the scheduler records of capture databases
// are the widest records of this layer.
TEST(db_codec, record_bounds_follow_the_field_kinds)
{
    using u32 = std::uint32_t;
    const std::vector<u32> three{1, 2, 3};
    using scheduler_record_t =
        std::variant<std::tuple<u32, std::int64_t, std::string>, std::tuple<u32, u32, std::string>,
                     std::tuple<u32, u32, std::int64_t, u32, u32, std::vector<u32>, std::string, std::string>,
                     std::tuple<u32, u32, u32, std::string, std::string>, std::tuple<u32>,
                     std::tuple<u32, u32, std::vector<u32>>>;
    const struct {
        scheduler_record_t record;
        // The bound is the worst case, not the encoded size: 1 for the tag, 5 for a u32, 10 for a
        // 64-bit integer, and 10 for a string length or list count plus the contents. The first
        // case is 1 + 5 + 10 + 10, plus 3 characters. A lone u32 of 1 is bounded by 6 though it
        // encodes in two bytes.
        std::size_t bound;
    } cases[] = {
        {std::tuple<u32, std::int64_t, std::string>(1, 2, "abc"), 26 + 3},
        {std::tuple<u32, u32, std::string>(1, 2, "abc"), 21 + 3},
        {std::tuple<u32, u32, std::int64_t, u32, u32, std::vector<u32>, std::string, std::string>(1, 2, 3, 4, 5, three,
                                                                                                  "ab", "c"),
         61 + 5 * 3 + 3},
        {std::tuple<u32, u32, u32, std::string, std::string>(1, 2, 3, "ab", "c"), 36 + 3},
        {std::tuple<u32>(1), 6},
        {std::tuple<u32, u32, std::vector<u32>>(1, 2, three), 21 + 5 * 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(field_bound(c.record), c.bound) << "alternative " << c.record.index();
    }
    // Without a variant there is no tag byte: 5 + 10 + 10 + 7 characters.
    EXPECT_EQ(field_bound(std::tuple<u32, std::uint64_t, std::string>(1, 2, "1234567")), 32u);
}

TEST(db_codec, bounded_packers_report_zero_when_the_values_do_not_fit)
{
    std::array<std::uint8_t, 40> buffer{};
    EXPECT_EQ(pack_packed_ints(writable_span_t(buffer), std::uint8_t{1}, std::uint64_t{0}, std::uint64_t{12},
                               std::uint32_t{0}, std::uint64_t{2}),
              5u);
    EXPECT_EQ(hex(std::span(buffer.data(), 5)), "01 00 0C 00 02");
    // The same five values need five bytes, so a span of four yields zero instead of the assertion
    // that write_field raises.
    EXPECT_EQ(pack_packed_ints(writable_span_t(buffer.data(), 4), 1, 0, 12, 0, 2), 0u);
    // The widest entries fit their buffers.
    constexpr auto max = std::numeric_limits<std::int64_t>::min();
    std::array<std::uint8_t, l0_index_entry_capacity> l0{};
    // Despite its name, max holds the lowest 64-bit value, because that one takes the full ten
    // bytes. One byte for the 2 and seven times ten make 71.
    EXPECT_EQ(pack_packed_ints(writable_span_t(l0), std::uint8_t{2}, max, max, max, max, max, max, max), 71u);
}

// Both overloads of fields() tie the members in wire order: the const one serves writing, the
// other lets a reader assign through the references. Reordering the tie changes the format.
struct pair_record_t {
    std::uint64_t value = 0;
    std::uint8_t flag = 0;
    auto fields() const { return std::tie(value, flag); }
    auto fields() { return std::tie(value, flag); }
};

TEST(db_codec, the_record_stream_writes_each_record_in_one_write_of_the_bytes_used)
{
    auto sink = std::make_unique<test::memory_sink_t>();
    // The state is taken before the sink is moved into the stream, so the written bytes stay
    // reachable afterwards.
    const auto state = sink->state();
    basic_db_record_ostream_t<test::memory_sink_t> out(std::move(sink));
    out.write_record(pair_record_t{300, 7});
    using tagged_t = std::variant<std::uint32_t, pair_record_t>;
    out.write_record(tagged_t(pair_record_t{1, 2}));
    // 300 packs as AC 02 and the flag is a raw 07. The second record starts with its tag 01, while
    // the first, written without a variant, has none.
    EXPECT_EQ(hex(state->bytes), "AC 02 07 01 01 02");

    out.sink().close();
    try {
        out.write_record(pair_record_t{1, 1});
        FAIL() << "a closed sink accepted a record";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string(e.what()).find("stream is closed"), std::string::npos);
    }
}

TEST(db_codec, tagged_records_read_back_and_reject_unknown_tags)
{
    using tagged_t = std::variant<std::tuple<std::uint32_t, std::string>, pair_record_t,
                                  std::tuple<std::vector<std::uint32_t>, std::optional<std::int64_t>>>;
    // 1u << 31 lies above the signed 32-bit range, so it reads back correctly only if it was
    // widened as unsigned. The negative optional covers sign extension.
    const tagged_t written = std::tuple<std::vector<std::uint32_t>, std::optional<std::int64_t>>({7, 1u << 31}, -5);
    bytes_t bytes(field_bound(written));
    const auto rest = write_field(writable_span_t(bytes), written);
    bytes.resize(bytes.size() - rest.size());

    const auto read = read_tag_list<tagged_t>(bytes);
    ASSERT_EQ(read.index(), 2u);
    EXPECT_EQ(std::get<2>(read), std::get<2>(written));

    // Three alternatives make 0 to 2 the valid tags, so 3 is the first one refused. The empty
    // input below fails earlier, as there is no tag to read.
    bytes[0] = 3;
    EXPECT_EQ(test::assertion_text([&] { read_tag_list<tagged_t>(bytes); }), "Invalid index for tag list");
    EXPECT_EQ(test::assertion_text([] { read_tag_list<tagged_t>({}); }), "failed to unpack value; chunk too short");
    // A length beyond the bytes present is refused before anything is copied
    // or allocated.
    const bytes_t huge_string{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x61};
    // Tag 00 selects the tuple with a string, 01 is its integer, and the next five bytes claim a
    // length of 4294967295 with a single byte left.
    EXPECT_EQ(test::assertion_text([&] { read_tag_list<tagged_t>(huge_string); }),
              "failed to unpack value; chunk too short");
}

// A list element of its own fields: a packed code and three raw bytes.
struct coded_bytes_t {
    std::uint32_t code = 0;
    std::array<std::uint8_t, 3> bytes{};
    // The array elements are tied one by one, so they are written as three raw bytes with no count
    // before them. That bounds an element at 5 + 3 = 8 bytes.
    auto fields() const { return std::tie(code, bytes[0], bytes[1], bytes[2]); }
    auto fields() { return std::tie(code, bytes[0], bytes[1], bytes[2]); }
    friend bool operator==(const coded_bytes_t&, const coded_bytes_t&) = default;
};

TEST(db_codec, lists_of_structures_write_a_count_then_each_element)
{
    const std::vector<coded_bytes_t> list{{4, {0x11, 0x22, 0x33}}, {0xFFFFFFFF, {0, 1, 2}}};
    EXPECT_EQ(encoded(list), "02 04 11 22 33 FF FF FF FF 0F 00 01 02");
    EXPECT_EQ(encoded(std::vector<coded_bytes_t>()), "00");
    EXPECT_EQ(field_bound(list), 10u + 2 * 8);

    bytes_t bytes(field_bound(list));
    // The write leaves the vector's size alone, so the subtraction gives the bytes used; the
    // resize comes after it and drops the unused tail.
    bytes.resize(bytes.size() - write_field(writable_span_t(bytes), list).size());
    std::vector<coded_bytes_t> read;
    EXPECT_TRUE(read_field(bytes, read).empty());
    EXPECT_EQ(read, list);
    // A count beyond the bytes left fails before anything is reserved.
    const bytes_t huge_count{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01};
    EXPECT_EQ(test::assertion_text([&] { read_field(huge_count, read); }), "failed to unpack value; chunk too short");
}

// Formats that read their fields by rules of their own share the tag check.
TEST(db_codec, tagged_alternatives_hand_the_caller_the_alternative_of_the_tag)
{
    using tagged_t = std::variant<std::uint32_t, std::string>;
    tagged_t value;
    const bytes_t rest{0x61, 0x62};
    // The tag is passed separately, so the input holds only the payload. The callback is
    // instantiated for both alternatives, and the if constexpr keeps assign() from being compiled
    // for the integer. What it returns becomes the remaining input.
    const auto after = read_tagged_alternative(rest, 1, value, [](readable_span_t in, auto& alternative) {
        if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, std::string>) {
            alternative.assign(in.begin(), in.end());
        }
        return in.subspan(in.size());
    });
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(value, tagged_t(std::string("ab")));
    // With two alternatives, tag 2 is one past the last, so the shared check rejects it whatever
    // the callback would do.
    EXPECT_EQ(test::assertion_text(
                  [&] { read_tagged_alternative(rest, 2, value, [](readable_span_t in, auto&) { return in; }); }),
              "Invalid index for tag list");
}

} // namespace
} // namespace vantor::db::codec
