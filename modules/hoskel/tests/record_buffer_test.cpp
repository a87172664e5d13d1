/*
 * Checks how a capture's store is cut into readable spans and walked record by record, for linear,
 * circular and generic stores. Some tests build a buffer directly from offsets and a block of
 * bytes; others write records with a store writer, put them into a capture, render it and run the
 * whole conversion. The store and its parameters have to be set before rendering. Offsets in the
 * converted index are logical: in a ring they count from the oldest byte, padding included, not
 * from the ring's first byte.
 */
#include "hoskel/recordbuffer/record_buffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "hoskel/codec/find_header_magic.hpp"
#include "support/writer.hpp"
#include "support/conversion.hpp"
#include "support/failure_text.hpp"
#include "support/fixtures.hpp"

namespace vantor::hoskel::testing {
namespace {

using codec::v1::data_store_params_t;
using recordbuffer::circular_record_buffer_t;
using recordbuffer::create_record_buffer;

const codec::header_magic_t le64{0, 12, 1, true, false, true};
const codec::header_magic_t be32{0, 12, 1, false, true, true};

bytes_t numbered_bytes(std::size_t count)
{
    bytes_t bytes(count);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// The timestamps of the converted records, in walk order.
std::vector<std::uint64_t> walked_times(const bytes_t& file)
{
    std::vector<std::uint64_t> times;
    // The index is a data member of the returned conversion, so binding the loop to it keeps the
    // whole temporary alive until the loop ends.
    for (const auto& entry : convert(file).index) {
        times.push_back(entry.timestamp);
    }
    return times;
}

record_t pc_sample(std::uint64_t timestamp)
{
    // The pc is derived from the timestamp, so a record can be recognised by either: timestamp 2
    // has pc 0x1002.
    return {.type = 7, .timestamp = timestamp, .pc = 0x1000 + timestamp};
}

TEST(hoskel_record_buffer, circular_store_splits_at_the_wrap)
{
    const bytes_t file = numbered_bytes(120);
    // The data length is 310 - 250 = 60, and the oldest byte sits at 250 % 100 = 50. That leaves
    // 100 - 50 = 50 bytes up to the wrap for the head and 60 - 50 = 10 at the ring's start for the
    // tail. The file's last 20 bytes lie outside the ring.
    circular_record_buffer_t ring(le64, {.buffer_length = 100, .write_offset = 310, .read_offset = 250}, file);
    EXPECT_EQ(ring.data_length(), 60u);
    EXPECT_EQ(ring.initial_read_offset(), 50u);
    EXPECT_EQ(ring.wrap_offset(), 50u);
    EXPECT_EQ(ring.head().data(), file.data() + 50);
    EXPECT_EQ(ring.head().size(), 50u);
    EXPECT_EQ(ring.tail().data(), file.data());
    EXPECT_EQ(ring.tail().size(), 10u);

    // Seeking past the head continues in the tail at the logical offset.
    ring.seek(52);
    // Logical offset 52 is 2 bytes past the 50-byte head, so reading goes on at file byte 2. A
    // seek beyond the data stops at its length, 60, and a later seek may go back: offset 3 is file
    // byte 50 + 3 = 53.
    EXPECT_EQ(ring.current_offset(), 52u);
    EXPECT_EQ(ring.reader_at(2).buffer().data(), file.data() + 2);
    ring.seek(1000);
    EXPECT_EQ(ring.current_offset(), 60u);
    ring.seek(3);
    EXPECT_EQ(ring.reader_at(1).buffer().data(), file.data() + 53);
}

TEST(hoskel_record_buffer, circular_data_length_by_offsets)
{
    struct case_t {
        data_store_params_t params;
        std::uint64_t data_length;
    };
    // Equal offsets mean either a full or an empty ring, and only is_full tells them apart. A
    // buffer length of 0 gives no data whatever the offsets say. With the write offset at 10 and
    // the read offset at 30, the length is 100 - 20 = 80; a gap of 101 in a ring of 100 is
    // rejected below.
    const case_t cases[] = {
        {{.buffer_length = 100, .write_offset = 250, .read_offset = 250, .is_full = 1}, 100},
        {{.buffer_length = 100, .write_offset = 250, .read_offset = 250, .is_full = 0}, 0},
        {{.buffer_length = 0, .write_offset = 20, .read_offset = 10}, 0},
        {{.buffer_length = 100, .write_offset = 30, .read_offset = 10}, 20},
        // Offsets that went round: the ring holds B - (R - W).
        {{.buffer_length = 100, .write_offset = 10, .read_offset = 30}, 80},
    };
    const bytes_t file = numbered_bytes(100);
    for (const case_t& c : cases) {
        EXPECT_EQ(circular_record_buffer_t(le64, c.params, file).data_length(), c.data_length);
    }
    EXPECT_EQ(failure_of([&] {
                  circular_record_buffer_t(le64, {.buffer_length = 100, .write_offset = 10, .read_offset = 111}, file);
              }),
              "assertion: delta <= data_store_params.buffer_length");
}

TEST(hoskel_record_buffer, construction_checks)
{
    struct case_t {
        std::uint32_t type;
        data_store_params_t params;
        std::size_t file_size;
        std::string expected;
    };
    // Each row fails at one check, in the order the checks run. For type 1, 101 - 20 = 81 bytes
    // are wanted where 80 remain. For type 2, a start of 350 - 200 = 150 lies past a 100-byte file
    // and fails before the length is compared, while a start of exactly 100 passes and 180 bytes
    // are then too many. In the cut head, start 190 leaves 10 bytes to the wrap but the 195-byte
    // file holds 5. Type 3 ignores the offsets, so even an empty file is accepted.
    const case_t cases[] = {
        {0, {}, 100, "assertion: Invalid or unsupported data_store_type_t value"},
        {6, {}, 100, "assertion: Invalid or unsupported data_store_type_t value"},
        {1, {.write_offset = 101, .read_offset = 101}, 100, "assertion: n <= s.size()"},
        {1,
         {.write_offset = 10, .read_offset = 20},
         100,
         "assertion: data_store_params.write_offset >= data_store_params.read_offset"},
        {1, {.write_offset = 101, .read_offset = 20}, 100, "assertion: data_length <= buffer_reader.size()"},
        {2, {.buffer_length = 200, .write_offset = 350, .read_offset = 150}, 100, "assertion: n <= s.size()"},
        {2,
         {.buffer_length = 200, .write_offset = 280, .read_offset = 100},
         100,
         "assertion: file_contents_after_header.size() >= data_length"},
        {2,
         {.buffer_length = 50, .write_offset = 60, .read_offset = 0},
         100,
         "assertion: data_length <= data_store_params.buffer_length"},
        // The ring's oldest byte lies beyond the file.
        {2, {.buffer_length = 200, .write_offset = 250, .read_offset = 160}, 100, "assertion: n <= s.size()"},
        // The head is cut short by the file's end.
        {2,
         {.buffer_length = 200, .write_offset = 290, .read_offset = 190},
         195,
         "assertion: data_length > wrap_offset ? head_reader.size() == wrap_offset : head_reader.size() == "
         "data_length"},
        {1, {.write_offset = 100, .read_offset = 0}, 100, ""},
        {3, {.write_offset = 1000, .read_offset = 0}, 0, ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.expected);
        bytes_t owned = numbered_bytes(200);
        owned.resize(c.file_size);
        EXPECT_EQ(failure_of([&] { create_record_buffer(c.type, le64, c.params, owned); }), c.expected);
    }
}

TEST(hoskel_record_buffer, store_type_0_fails_at_buffer_creation_not_in_the_header)
{
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
    capture.data_store_type = 0;
    const bytes_t file = render_capture(capture);
    // The header decoder lets type 0 through, unlike type 6, so the conversion fails only once it
    // creates the buffer.
    EXPECT_EQ(decode_header(file).data_store_type, 0u);
    EXPECT_EQ(failure_of([&] { convert(file); }), "assertion: Invalid or unsupported data_store_type_t value");
}

TEST(hoskel_record_buffer, skip_markers_skip_the_bytes_after_the_marker_in_either_width)
{
    for (const bool pointer_64 : {true, false}) {
        capture_description_t capture = one_core_capture(byte_order_t::big_endian, pointer_64, false);
        store_writer_t store(layout_of(capture));
        store.skip(16).record(pc_sample(5)).empty_record().skip(0).record(pc_sample(6));
        place_generic(capture, store);
        const bytes_t file = render_capture(capture);
        const conversion_t result = convert(file);
        const std::uint64_t word = pointer_64 ? 8 : 4;
        ASSERT_EQ(result.index.size(), 2u);
        // The offset is that of the record's body, after the marker word, its 16 skipped bytes and
        // the record's length word: 8 + 16 + 8 = 32, or 4 + 16 + 4 = 24 with 4-byte words. The
        // empty record and the skip of 0 bytes add no entry.
        EXPECT_EQ(result.index[0].offset, word + 16 + word);
        EXPECT_EQ(result.index[1].timestamp, 6u);
        EXPECT_EQ(result.records.size(), 2u);
    }
}

TEST(hoskel_record_buffer, every_store_kind_yields_the_same_records)
{
    std::vector<std::uint64_t> expected;
    for (std::uint64_t t = 1; t <= 12; ++t) {
        expected.push_back(t);
    }
    for (const bool pointer_64 : {true, false}) {
        SCOPED_TRACE(pointer_64 ? "8-byte words" : "4-byte words");
        capture_description_t capture = one_core_capture(byte_order_t::little_endian, pointer_64, false);
        store_writer_t store(layout_of(capture));
        for (std::uint64_t t = 1; t <= 12; ++t) {
            store.record(pc_sample(t));
        }
        place_generic(capture, store);
        EXPECT_EQ(walked_times(render_capture(capture)), expected);

        place_linear(capture, store, 13, 29);
        EXPECT_EQ(walked_times(render_capture(capture)), expected);

        // Rings at many starting points: records land on both sides of the
        // wrap, after skip markers or padding.
        const std::size_t item = store.items().front().size();
        // The ring has room for 15 items and holds 12, which leaves space for padding at the wrap.
        // Steps of 3 reach every alignment within a word. With 4-byte words an item is 24 bytes
        // and the ring 360, so read offset 1000 starts at 280, and 288 bytes of records have to
        // run over the wrap.
        for (std::uint64_t start = 0; start < 2 * item; start += 3) {
            SCOPED_TRACE(start);
            place_circular(capture, store, 15 * item, 1000 + start);
            EXPECT_EQ(walked_times(render_capture(capture)), expected);
        }
    }
}

TEST(hoskel_record_buffer, a_head_ending_short_of_a_word_continues_in_the_tail)
{
    capture_description_t capture = one_core_capture(byte_order_t::big_endian, false, false);
    store_writer_t store(layout_of(capture));
    store.record(pc_sample(1)).record(pc_sample(2)).record(pc_sample(3)); // 24 bytes each
    // The head holds 51 bytes: two records and 3 bytes where no word fits.
    place_circular(capture, store, 80, 80 * 7 + 29);
    const std::uint64_t padding = 3;
    EXPECT_EQ(capture.store_params.write_offset - capture.store_params.read_offset, 24 + 24 + padding + 24);
    const conversion_t result = convert(render_capture(capture));
    ASSERT_EQ(result.index.size(), 3u);
    // The padding counts in the logical offset: 48 + 3 + 4 = 55 is where the third body starts.
    EXPECT_EQ(result.index[2].offset, 48 + padding + 4);
}

// A length word that ends exactly at the ring's end has its body at the
// ring's start. The order pass used to cut the body from the exhausted head
// and fail, losing every record, while the walk's seek to the same offset
// read it from the tail.
TEST(hoskel_record_buffer, a_word_ending_at_the_wrap_has_its_body_in_the_tail)
{
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
    store_writer_t store(layout_of(capture));
    store.record(pc_sample(1)).record(pc_sample(2)).record(pc_sample(3)); // 8 + 24 bytes each
    const std::uint64_t ring_length = 104;
    const std::uint64_t read_offset = 2 * ring_length + 64; // 40 bytes before the wrap
    bytes_t ring(ring_length, 0x99);
    std::uint64_t position = read_offset;
    // Writes the items back to back, with nothing inserted at the wrap. The first takes 32 of the
    // 40 bytes before it, and the second's 8-byte length word takes the rest, so its body starts
    // at ring byte 0, logical offset 40.
    for (const bytes_t& item : store.items()) {
        for (const std::uint8_t byte : item) {
            ring[position++ % ring_length] = byte;
        }
    }
    capture.data_store_type = 2;
    capture.store = ring;
    capture.store_params = {.buffer_length = ring_length, .write_offset = position, .read_offset = read_offset};

    const conversion_t result = convert(render_capture(capture));
    ASSERT_EQ(result.index.size(), 3u);
    EXPECT_EQ(result.index[1].offset, 40u);
    EXPECT_EQ(result.index[2].offset, 40u + 24 + 8);
    ASSERT_EQ(result.records.size(), 3u);
    // Finding the second record's pc proves that its body came from the ring's start and not from
    // the 0x99 filler.
    EXPECT_NE(result.records[1].find("pc=0x1002"), std::string::npos) << result.records[1];
}

TEST(hoskel_record_buffer, a_record_spanning_the_wrap_fails)
{
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
    store_writer_t store(layout_of(capture));
    store.record(pc_sample(1)); // 32 bytes
    // A ring of 40 bytes whose store starts 20 bytes before the wrap: the
    // body runs over it.
    const bytes_t item = store.items().front();
    capture.data_store_type = 2;
    capture.store.assign(40, 0);
    // The length word fills ring bytes 20 to 27, leaving 12 bytes before the wrap for a body of
    // 24. A body is read as one contiguous piece, so it fails even though all its bytes are in the
    // ring.
    for (std::size_t i = 0; i < item.size(); ++i) {
        capture.store[(20 + i) % 40] = item[i];
    }
    capture.store_params = {.buffer_length = 40, .write_offset = 20 + item.size(), .read_offset = 20};
    const bytes_t file = render_capture(capture);
    EXPECT_EQ(failure_of([&] { convert(file); }), "assertion: (offset + len) <= buffer.size()");
}

TEST(hoskel_record_buffer, a_linear_store_stops_at_its_write_offset)
{
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
    store_writer_t store(layout_of(capture));
    store.record(pc_sample(1)).record(pc_sample(2));
    place_linear(capture, store, 8, 0);
    // Records after the write offset are not part of the store.
    store_writer_t later(layout_of(capture));
    later.record(pc_sample(3));
    const bytes_t after = later.bytes();
    capture.store.insert(capture.store.end(), after.begin(), after.end());
    EXPECT_EQ(walked_times(render_capture(capture)), (std::vector<std::uint64_t>{1, 2}));

    // Takes in the appended record plus one byte more than the file holds, which turns an ignored
    // remainder into a failed length check.
    capture.store_params.write_offset += after.size() + 1;
    const bytes_t too_long = render_capture(capture);
    EXPECT_EQ(failure_of([&] { convert(too_long); }), "assertion: data_length <= buffer_reader.size()");
}

TEST(hoskel_record_buffer, a_generic_store_ends_where_no_word_fits)
{
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
    store_writer_t store(layout_of(capture));
    store.record(pc_sample(1));
    place_generic(capture, store);
    // Seven bytes are one short of an 8-byte length word, so the walk ends there without a failure
    // and without reading them as a length.
    capture.store.insert(capture.store.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(walked_times(render_capture(capture)), (std::vector<std::uint64_t>{1}));
}

} // namespace
} // namespace vantor::hoskel::testing
