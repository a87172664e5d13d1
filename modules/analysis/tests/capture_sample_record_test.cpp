#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/db/codec/capture_sample_record.hpp"
#include "counter_streams_fixture.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::codec {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using analysis::db::write::test::assertion_text_of;

// The buffer starts at the bound for these list sizes. The packer returns the part it left unused,
// so subtracting that from the size leaves just the record.
bytes_t packed(const capture_sample_view_t& record)
{
    bytes_t out(
        capture_sample_record_bound(record.registers.size(), record.frames.size(), record.counter_values.size()));
    const auto rest = pack_capture_sample_record(out, record);
    out.resize(out.size() - rest.size());
    return out;
}

TEST(capture_sample_record, bytes_of_records)
{
    // The middle value 0x400123 packs in groups of seven bits, lowest first: 0x23, 0x02, 0x00 and
    // 0x02. All but the last get the continuation bit, giving A3 82 80 02.
    const capture_sample_register_t registers[] = {{30, 0x400123, 57}};
    const capture_sample_frame_t frames[] = {{0x1234, 2}, {0x10, -1}};
    // Sign-extended, this key is -2^31. Its low 28 bits give four bytes 80, and the remaining -8
    // gives 78, whose bit 6 carries the sign.
    const capture_sample_counter_value_t counters[] = {{0x8000'0000u, 5}};
    struct case_t {
        const char* name;
        capture_sample_view_t record;
        bytes_t bytes;
    };
    const case_t cases[] = {
        // Nine one-byte fields: cpu, class, state, abi, register count, the
        // 64-bit flag, frame count, counter count, elapsed time.
        {"empty", {3, 0, 0, 0, {}, false, {}, {}, 0}, {3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"registers",
         {1, 2, 1, 2, registers, true, {}, {}, 0},
         {1, 2, 1, 2, 1, 30, 0xA3, 0x82, 0x80, 0x02, 57, 1, 0, 0, 0}},
        // Path id -1 is one byte 0x7F.
        {"frames", {0, 0, 0, 0, {}, false, frames, {}, 0}, {0, 0, 0, 0, 0, 0, 2, 0xB4, 0x24, 2, 0x10, 0x7F, 0, 0}},
        // A key of 2^31 is written as the negative 32-bit key.
        {"counter key sign-extended",
         {0, 1, 0, 0, {}, false, {}, counters, 0},
         {0, 1, 0, 0, 0, 0, 0, 1, 0x80, 0x80, 0x80, 0x80, 0x78, 5, 0}},
        {"elapsed", {0, 2, 0, 0, {}, false, {}, {}, 1'000'000}, {0, 2, 0, 0, 0, 0, 0, 0, 0xC0, 0x84, 0x3D}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes_t bytes = packed(c.record);
        EXPECT_EQ(bytes, c.bytes);

        capture_sample_record_t read;
        // An empty rest shows that the reader stops exactly where the packer did, so it took every
        // field at its written width.
        const auto rest = read_capture_sample_record(bytes, read);
        EXPECT_TRUE(rest.empty());
        EXPECT_EQ(read.cpu, c.record.cpu);
        EXPECT_EQ(read.classification, c.record.classification);
        EXPECT_EQ(read.abi, c.record.abi);
        EXPECT_EQ(read.registers,
                  std::vector<capture_sample_register_t>(c.record.registers.begin(), c.record.registers.end()));
        EXPECT_EQ(read.host_is_64_bit, c.record.host_is_64_bit);
        EXPECT_EQ(read.frames, std::vector<capture_sample_frame_t>(c.record.frames.begin(), c.record.frames.end()));
        EXPECT_EQ(read.counter_values, std::vector<capture_sample_counter_value_t>(c.record.counter_values.begin(),
                                                                                   c.record.counter_values.end()));
        EXPECT_EQ(read.elapsed_time, c.record.elapsed_time);
    }
    EXPECT_EQ(capture_sample_record_bound(0, 0, 0), 66u);
}

// A stream writer that keeps what the record writer asks of it.
struct recording_stream_t {
    struct place_t {
        std::size_t size = 0;
    };

    // The fill of 0xEE keeps a byte that was never written from passing as one of the zeros the
    // test expects.
    std::span<std::uint8_t> allocate(std::size_t size)
    {
        reserved = size;
        buffer.assign(size, 0xEE);
        return buffer;
    }
    // The buffer keeps its full size here; only the returned place carries the kept size, 66 - 57
    // = 9 for the empty record.
    place_t commit(std::size_t unused)
    {
        handed_back = unused;
        return {reserved - unused};
    }
    void add_l1_entry(std::int64_t key, std::uint64_t sequence, const place_t& place)
    {
        // Storing the size from the place shows that the entry was made with what commit returned,
        // not with the size first reserved.
        entries.push_back({key, sequence, place.size});
    }

    bytes_t buffer;
    std::size_t reserved = 0;
    std::size_t handed_back = 0;
    std::vector<std::tuple<std::int64_t, std::uint64_t, std::size_t>> entries;
};

// An empty sample: one reservation of the widest record, 66 bytes, of which
// 9 are kept and indexed under its time and sequence.
TEST(capture_sample_record, an_empty_record_reserves_66_bytes_and_keeps_9)
{
    recording_stream_t stream;
    write_capture_sample_record(stream, 1234, 7, capture_sample_view_t{3, 1, 0, 0, {}, false, {}, {}, 0});
    EXPECT_EQ(stream.reserved, 66u);
    EXPECT_EQ(stream.handed_back, 57u);
    EXPECT_EQ(bytes_t(stream.buffer.begin(), stream.buffer.begin() + 9), (bytes_t{3, 1, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(stream.entries.size(), 1u);
    EXPECT_EQ(stream.entries[0], std::make_tuple(std::int64_t{1234}, std::uint64_t{7}, std::size_t{9}));
}

// The lists go through packed, whose buffer is sized by the bound alone, so there is no spare
// room. Values such as ~0ull and INT64_MIN need ten bytes each at seven bits a byte.
TEST(capture_sample_record, the_widest_record_fits_its_bound)
{
    std::vector<capture_sample_register_t> registers(33, {~0ull, ~0ull, -2});
    std::vector<capture_sample_frame_t> frames(64, {~0ull >> 1, -2});
    std::vector<capture_sample_counter_value_t> counters(4, {0x7FFF'FFFF, ~0ull >> 1});
    const capture_sample_view_t record{0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF, ~0ull,    registers,
                                       true,        frames,      counters,    INT64_MIN};
    const bytes_t bytes = packed(record);
    capture_sample_record_t read;
    EXPECT_TRUE(read_capture_sample_record(bytes, read).empty());
    EXPECT_EQ(read.frames.size(), 64u);
    EXPECT_EQ(read.elapsed_time, INT64_MIN);
}

TEST(capture_sample_record, damaged_records_fail_before_any_large_allocation)
{
    const capture_sample_frame_t frames[] = {{0x1234, 2}};
    // The elapsed time of 7 is the last byte of this record, so the case that drops one byte loses
    // that whole field.
    const bytes_t good = packed({0, 0, 0, 0, {}, false, frames, {}, 7});
    struct case_t {
        const char* name;
        bytes_t bytes;
    };
    // A count of 2^40 where each list's count stands, and a record cut short.
    const bytes_t huge = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20};
    // Four zeros stand for cpu, class, state and abi, which puts the huge value where the register
    // count is read.
    bytes_t huge_registers = {0, 0, 0, 0};
    huge_registers.insert(huge_registers.end(), huge.begin(), huge.end());
    // Two more zeros, an empty register list and the 64-bit flag, move the huge value on to the
    // frame count.
    bytes_t huge_frames = {0, 0, 0, 0, 0, 0};
    huge_frames.insert(huge_frames.end(), huge.begin(), huge.end());
    // A seventh zero is an empty frame list, so the counter value count is the one that is huge.
    bytes_t huge_counters = {0, 0, 0, 0, 0, 0, 0};
    huge_counters.insert(huge_counters.end(), huge.begin(), huge.end());
    const case_t cases[] = {
        {"register count", huge_registers},
        {"frame count", huge_frames},
        {"counter value count", huge_counters},
        {"cut short", bytes_t(good.begin(), good.end() - 1)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // A new guard for each case, made before the read, ties the largest allocation to that
        // case. A reader that reserved room for 2^40 elements before checking the bytes left would
        // go over the bound.
        vantor::testing::allocation_guard_t guard;
        capture_sample_record_t read;
        EXPECT_EQ(assertion_text_of([&] { read_capture_sample_record(c.bytes, read); }),
                  "failed to unpack value; chunk too short");
        EXPECT_LT(guard.largest_allocation(), vantor::testing::allocation_guard_default_bound);
    }
}

} // namespace
} // namespace vantor::codec
