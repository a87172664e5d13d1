/*
 * Checks where chunk streams place data in a file, what becomes of unused reserved space, how
 * buffered records get their offsets, and when staged bytes are written. The streams write to a
 * memory sink whose state outlives them, so the bytes can be examined even after the stream is
 * destroyed. With the single-threaded strategy a chunk stream writes at once, with the
 * multi-threaded one it stages small ranges; the tests themselves use one thread throughout.
 * Expected reservations are pairs of offset and size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ios>
#include <random>
#include <vector>

#include "db/write/db_chunk_stream.hpp"
#include "db_test_support.hpp"

namespace vantor::db::write {
namespace {

using chunk_stream_t = db_chunk_stream_t<single_threaded_writer_strategy_t, test::memory_sink_t>;
using buffered_t = db_buffered_chunk_stream_t<single_threaded_writer_strategy_t, chunk_stream_t>;
using metadata_t = db_metadata_file_t<single_threaded_writer_strategy_t, chunk_stream_t>;

std::shared_ptr<chunk_stream_t> make_chunks(std::uint64_t alignment = 64)
{
    return std::make_shared<chunk_stream_t>(std::make_unique<test::memory_sink_t>(), alignment);
}

// The default fill is not zero, so written bytes can be told from places in the file that still
// read as zero.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value = 0xAB)
{
    return std::vector<std::uint8_t>(n, value);
}

TEST(db_chunk_stream, chunks_are_appended_at_aligned_offsets)
{
    auto chunks = make_chunks();
    // Sizes are rounded up to the alignment: 10 bytes take 64. The two parts of the next chunk are
    // placed as one, 40 + 60 = 100 bytes taking 128, which puts the end at 64 + 128 = 192.
    EXPECT_EQ(chunks->write_chunk(filled(10)), (chunk_reservation_t{0, 64}));
    EXPECT_EQ(chunks->write_chunk(filled(40), filled(60)), (chunk_reservation_t{64, 128}));
    EXPECT_EQ(chunks->end_offset(), 192u);
    // Needing 0 bytes reserves nothing, whatever size is preferred, and leaves the end where it
    // was.
    EXPECT_EQ(chunks->reserve(0, 4096), (chunk_reservation_t{0, 0}));
    EXPECT_EQ(chunks->end_offset(), 192u);
    // Padding is never written: the file ends with the last chunk's bytes.
    EXPECT_EQ(chunks->sink().state()->bytes.size(), 164u);
}

TEST(db_chunk_stream, the_metadata_file_starts_its_entries_after_the_header)
{
    metadata_t metadata(no_features_policy(), std::make_unique<test::memory_sink_t>());
    const std::uint8_t entry[] = {1, 0, 12, 0, 2};
    // The first entry lies right behind the 24 header bytes, and its size stays 5 because entries
    // are not padded.
    EXPECT_EQ(metadata.append_entry(entry), (chunk_reservation_t{24, 5}));
}

TEST(db_chunk_stream, an_unfilled_tail_goes_back_to_the_file_end_or_becomes_a_free_gap)
{
    constexpr std::uint64_t block = 65536;
    {
        auto chunks = make_chunks();
        const auto reservation = chunks->reserve(100, block);
        // 100 bytes round up to 128. Nothing lies behind the reservation, so its tail is given
        // back and the end falls from 65536 to 128.
        EXPECT_EQ(chunks->write_reserved(reservation, {filled(100)}), (chunk_reservation_t{0, 128}));
        EXPECT_EQ(chunks->end_offset(), 128u);
        EXPECT_EQ(chunks->free_gap_count(), 0u);
    }
    {
        auto chunks = make_chunks();
        const auto reservation = chunks->reserve(100, block);
        // This chunk lands behind the reservation, so the tail can no longer go back to the file
        // end and is kept as a gap of 65536 - 128 = 65408 bytes.
        chunks->write_chunk(filled(10));
        chunks->write_reserved(reservation, {filled(100)});
        EXPECT_EQ(chunks->free_gap_count(), 1u);
        // Only 1000 bytes are needed, but the preferred size is larger than the gap, so all of it
        // is taken.
        EXPECT_EQ(chunks->reserve(1000, block), (chunk_reservation_t{128, 65408})) << "the gap is handed out whole";
        EXPECT_EQ(chunks->free_gap_count(), 0u);
    }
    // With alignment 1 the tails are exactly 1000 and 1024 bytes. The shorter one is not tracked
    // as a gap and the longer one is, which pins the smallest gap worth keeping between the two.
    for (const auto& [preferred, gaps] : {std::pair{1100u, 0u}, std::pair{1124u, 1u}}) {
        auto chunks = make_chunks(1);
        const auto reservation = chunks->reserve(100, preferred);
        chunks->write_chunk(filled(10));
        chunks->write_reserved(reservation, {filled(100)});
        EXPECT_EQ(chunks->free_gap_count(), gaps) << "tail of " << preferred - 100 << " bytes";
    }
}

TEST(db_chunk_stream, the_gap_table_is_trimmed_at_its_cap)
{
    // Reservations of 2112 bytes that each receive 64 leave 2048-byte tails
    // behind a later chunk.
    const auto leave_gaps = [](chunk_stream_t& chunks, int count) {
        std::vector<chunk_reservation_t> reservations;
        for (int i = 0; i < count; ++i) {
            reservations.push_back(chunks.reserve(64, 2112));
        }
        // All reservations are made before this chunk and filled after it, so no tail touches the
        // file end and each becomes a gap.
        chunks.write_chunk(filled(1));
        for (const auto& r : reservations) {
            chunks.write_reserved(r, {filled(64)});
        }
    };

    auto chunks = make_chunks();
    // Reserved before the others but filled last: its tail of 4160 - 64 = 4096 bytes then meets a
    // table that is already full.
    const auto big = chunks->reserve(64, 4160);
    leave_gaps(*chunks, 4096);
    EXPECT_EQ(chunks->free_gap_count(), 4096u);
    chunks->write_reserved(big, {filled(64)});
    // 4096 - 411 + 1 = 3686, which is nine tenths of the cap, rounded down.
    EXPECT_EQ(chunks->free_gap_count(), 3686u) << "411 small gaps dropped, the new one kept";
    // The 2048-byte gaps are too small for 3000 bytes, so only the tail of the big reservation can
    // serve this.
    EXPECT_EQ(chunks->reserve(3000, 65536), (chunk_reservation_t{big.offset + 64, 4096}));

    // When every tracked gap is at least as large, the new one is forgotten.
    auto same = make_chunks();
    // One tail more than the table holds, all of the same size, so nothing smaller can make way
    // for the last.
    leave_gaps(*same, 4097);
    EXPECT_EQ(same->free_gap_count(), 4096u);
}

TEST(db_chunk_stream, misuse_is_reported_with_the_failed_condition)
{
    EXPECT_EQ(test::assertion_text([] { make_chunks(3); }), "alignment_size must be a power of two");
    // Zero has a message of its own, apart from that for sizes that are no power of two.
    EXPECT_EQ(test::assertion_text([] { make_chunks(0); }), "alignment_size > 0");
    EXPECT_EQ(test::assertion_text([] {
                  auto sink = std::make_unique<test::memory_sink_t>();
                  // One byte already written moves the sink off position 0, where a chunk stream
                  // has to start.
                  sink->write("x", 1);
                  chunk_stream_t chunks(std::move(sink), 64);
              }),
              "this->output.tellp() == 0");
    auto chunks = make_chunks();
    const auto small = chunks->reserve(10, 64);
    // The reservation is 64 bytes long; 65 bytes round up to 128 and no longer fit.
    EXPECT_EQ(test::assertion_text([&] { chunks->write_reserved(small, {filled(65)}); }),
              "total_alignment_size <= reservation.size");

    buffered_t buffer(chunks, 0);
    buffer.allocate(8);
    // Only one record can be open at a time: allocate opens it and commit closes it.
    EXPECT_EQ(test::assertion_text([&] { buffer.allocate(8); }), "allocate_length == 0");
    // The argument of commit counts the unused bytes at the record's end, so this keeps nothing
    // but still closes the record. The commit after it therefore finds none open.
    buffer.commit(8);
    EXPECT_EQ(test::assertion_text([&] { buffer.commit(0); }), "allocate_length > 0");
    buffer.allocate(8);
    EXPECT_EQ(test::assertion_text([&] { buffer.commit(9); }), "allocate_length >= n");
}

TEST(db_chunk_stream, buffered_records_get_their_file_offsets_when_committed)
{
    auto chunks = make_chunks();
    buffered_t buffer(chunks, stream_buffered_block_size);

    auto first = buffer.allocate(10);
    std::fill(first.begin(), first.end(), 0x11);
    // Of the 10 bytes allocated 3 go back, leaving 7, so the next record starts at offset 7 and
    // takes 1 + 4 = 5.
    EXPECT_EQ(buffer.commit(3), (chunk_reservation_t{0, 7}));
    const std::uint8_t prefix[] = {0xEE};
    auto second = buffer.allocate(prefix, 4);
    std::fill(second.begin(), second.end(), 0x22);
    EXPECT_EQ(buffer.commit(0), (chunk_reservation_t{7, 5})) << "the prefix belongs to the record";
    ASSERT_NE(buffer.reservation(), nullptr);
    // The offsets are known this early because a whole block of the file is reserved for the
    // buffer before it is written.
    EXPECT_EQ(*buffer.reservation(), (chunk_reservation_t{0, 65536}));
    EXPECT_TRUE(chunks->sink().state()->bytes.empty()) << "nothing reaches the file before the block is full";

    // A record that keeps nothing in an empty buffer has no place.
    buffered_t fresh(chunks, stream_buffered_block_size);
    fresh.allocate(5);
    EXPECT_EQ(fresh.commit(5), (chunk_reservation_t{0, 0}));
    // No block was reserved for it either, so the {0, 0} above is not a position in the file.
    EXPECT_EQ(fresh.reservation(), nullptr);
}


// A stream per thread, most holding a record or two: the memory a stream
// keeps follows what it holds, and the file is the same whatever the buffer
// held on the way.
TEST(db_chunk_stream, a_buffered_stream_keeps_memory_for_what_it_holds_up_to_its_block)
{
    // The upper bound on the buffer's capacity is tested after each record, the lower one once,
    // after the last record and before close.
    struct case_t {
        std::size_t records;
        std::size_t record_size;
        std::uint64_t at_least;
        std::uint64_t at_most;
    };
    const case_t cases[] = {
        {1, 16, 16, 256},
        {8, 100, 800, 2048},
        {400, 100, 40000, 65536},
        // Past one block the buffer is written out and starts again, never
        // growing past the block for records that fit it.
        {2000, 100, 4000, 65536},
    };
    for (const case_t& c : cases) {
        auto chunks = make_chunks();
        buffered_t buffer(chunks, stream_buffered_block_size);
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 0; i < c.records; ++i) {
            auto record = buffer.allocate(c.record_size);
            // Neighbouring records get different bytes, repeating only after 256, so a lost or
            // misplaced record shows in the comparison.
            std::fill(record.begin(), record.end(), static_cast<std::uint8_t>(i));
            buffer.commit(0);
            expected.insert(expected.end(), record.begin(), record.end());
            EXPECT_LE(buffer.buffer_capacity(), c.at_most) << c.records << " records, after " << i + 1;
        }
        EXPECT_GE(buffer.buffer_capacity(), c.at_least) << c.records << " records";
        // Writes out the last, partly filled block; before this the sink lacks those records.
        buffer.close();
        // Whole blocks lie back to back; the last one ends with its records.
        const std::vector<std::uint8_t>& written = chunks->sink().state()->bytes;
        std::vector<std::uint8_t> records;
        // Records do not straddle blocks. For 100-byte records 65536 / 100 * 100 = 65500, so the
        // last 36 bytes of each whole block are padding and are left out.
        const std::size_t per_block = stream_buffered_block_size / c.record_size * c.record_size;
        for (std::size_t at = 0; at < written.size(); at += stream_buffered_block_size) {
            // The last block is cut to what was written, as no padding follows its records.
            const std::size_t length = std::min(per_block, written.size() - at);
            records.insert(records.end(), written.begin() + static_cast<std::ptrdiff_t>(at),
                           written.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        EXPECT_EQ(records, expected) << c.records << " records";
    }
}
// The same placements through a chunk stream that writes at once and one
// that stages small ranges: the same ranges, and the same file byte for
// byte, with reserved ranges filled out of file order, large ones written at
// once, windows taken out and reused dirty, and tails given back.
TEST(db_chunk_stream, staging_writes_the_same_file_as_writing_at_once)
{
    using staged_t = db_chunk_stream_t<multi_threaded_writer_strategy_t, test::memory_sink_t>;
    // A case's largest_chunk bounds both chunks and needed reservation sizes. In the second case
    // it is 5 / 4 of a window, 327680 bytes, so some ranges cannot be staged; 16 operations keep
    // the file small enough.
    struct case_t {
        const char* name;
        std::uint64_t alignment;
        std::uint32_t seed;
        int operations;
        std::size_t largest_chunk;
    };
    const case_t cases[] = {
        {"data file, small chunks and stream reservations", 64, 1, 3000, 3000},
        {"data file, chunks and reservations beyond a window", 64, 2, 16, 5 * staging_window_size / 4},
        {"index file, unaligned entries", 1, 3, 3000, 4000},
    };
    for (const auto& c : cases) {
        auto direct = make_chunks(c.alignment);
        auto staged_sink = std::make_unique<test::memory_sink_t>();
        // Taken before the sink moves into the stream, as the handle for reading the file at the
        // end.
        const auto staged_file = staged_sink->state();
        staged_t staged(std::move(staged_sink), c.alignment);

        // The seed is fixed and this generator's sequence is set by the standard, so a failing
        // operation number can be reproduced.
        std::mt19937 random(c.seed);
        std::vector<chunk_reservation_t> open;
        std::uint8_t fill = 0;
        // Each part gets the next byte value, wrapping after 255, so ranges written to the wrong
        // place are likely to differ from their neighbours.
        const auto bytes = [&](std::size_t n) { return std::vector<std::uint8_t>(n, ++fill); };
        for (int i = 0; i < c.operations; ++i) {
            // Of the eight values, 0 to 3 write a chunk, 4 and 5 reserve, and 6 and 7 fill an open
            // reservation. With none open, the last two reserve instead.
            const auto choice = random() % 8;
            if (choice < 4) {
                // Payload and prefix may each come out empty, so chunks of no bytes are covered
                // too.
                const auto payload = bytes(random() % (c.largest_chunk + 1));
                const auto prefix = bytes(random() % 3);
                ASSERT_EQ(direct->write_chunk(prefix, payload), staged.write_chunk(prefix, payload)) << c.name;
            } else if (choice < 6 || open.empty()) {
                const auto needed = 1 + random() % c.largest_chunk;
                // Half the reservations prefer just what they need; the others ask for at least
                // 65536 bytes and so tend to leave tails.
                const auto preferred = random() % 2 ? needed : std::max<std::uint64_t>(needed, 65536);
                const auto reservation = direct->reserve(needed, preferred);
                ASSERT_EQ(reservation, staged.reserve(needed, preferred)) << c.name << ", operation " << i;
                open.push_back(reservation);
            } else {
                // A random pick, not the oldest, is what makes the ranges fill out of file order.
                const auto which = random() % open.size();
                const auto reservation = open[which];
                // Removed from the list because a reservation is written only once.
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(which));
                // Some reservations are filled, some keep a tail of each kind.
                const auto length = 1 + random() % reservation.size;
                const auto first = bytes(length / 2);
                const auto second = bytes(length - length / 2);
                ASSERT_EQ(direct->write_reserved(reservation, {first, second}),
                          staged.write_reserved(reservation, {first, second}))
                    << c.name << ", operation " << i;
            }
            ASSERT_EQ(direct->end_offset(), staged.end_offset()) << c.name << ", operation " << i;
        }
        // Fills what is still open, so that both files are complete. A third plus one byte always
        // fits: size 1 gives 1, size 300 gives 101.
        for (const auto& reservation : open) {
            const auto payload = bytes(reservation.size / 3 + 1);
            direct->write_reserved(reservation, {payload});
            staged.write_reserved(reservation, {payload});
        }
        // Both are closed before the comparison, since staged bytes may still be waiting in a
        // window.
        direct->close();
        staged.close();
        const auto& expected = direct->sink().state()->bytes;
        EXPECT_EQ(staged_file->bytes.size(), expected.size()) << c.name;
        EXPECT_TRUE(staged_file->bytes == expected) << c.name;
    }
}

// Small chunks wait in the window until it cannot take the next one, or
// until close or destruction; a large range goes to the file at once.
TEST(db_chunk_stream, staged_bytes_reach_the_file_with_a_full_window_close_or_destruction)
{
    using staged_t = db_chunk_stream_t<multi_threaded_writer_strategy_t, test::memory_sink_t>;
    // Just below the size that is written at once, and a multiple of 64 so that these chunks need
    // no padding.
    constexpr std::size_t small = direct_write_size - 64;
    static_assert(small % 64 == 0);
    // The first chunk's 1000 bytes take 1024 with padding; this is how many small chunks fit in
    // the rest of the window.
    constexpr std::size_t fitting = (staging_window_size - 1024) / small;
    auto sink = std::make_unique<test::memory_sink_t>();
    const auto file = sink->state();
    auto chunks = std::make_unique<staged_t>(std::move(sink), 64);
    chunks->write_chunk(filled(1000));
    for (std::size_t i = 0; i < fitting; ++i) {
        chunks->write_chunk(filled(small));
    }
    EXPECT_TRUE(file->bytes.empty()) << "the window is full, not overfull";
    const auto large = chunks->write_chunk(filled(direct_write_size));
    // The sink grows to the end of the large chunk although the bytes before it are still staged;
    // until the window is written they read as zero.
    EXPECT_EQ(file->bytes.size(), large.offset + direct_write_size) << "a large chunk is written at once";
    EXPECT_TRUE(std::all_of(file->bytes.begin(), file->bytes.begin() + 1024, [](auto b) { return b == 0; }))
        << "the window still waits";
    // What is left of the window is less than one small chunk, so this one forces it out and then
    // waits in turn.
    chunks->write_chunk(filled(small));
    EXPECT_EQ(file->bytes[0], 0xAB) << "the full window went out as the next small chunk came";
    EXPECT_EQ(file->bytes[1000], 0) << "with the padding between its chunks";
    // The size is unchanged because the newest chunk is staged and not yet in the file.
    EXPECT_EQ(file->bytes.size(), large.offset + direct_write_size);
    // Destroyed without close; the separate handle keeps the sink's state readable.
    chunks.reset();
    EXPECT_EQ(file->bytes.size(), large.offset + direct_write_size + small)
        << "destruction writes what close would have";
}

// A failed write may reach a thread other than the one that closes the
// file: close() reports it once more, whether a window, a large range or
// the last window at close failed.
TEST(db_chunk_stream, a_failed_write_is_reported_by_close_too)
{
    using staged_t = db_chunk_stream_t<multi_threaded_writer_strategy_t, test::memory_sink_t>;
    const auto fill_window = [](staged_t& chunks) {
        // The <= makes one chunk more than fits: 256 chunks of 1024 fill the window, and the 257th
        // causes the write that fails.
        for (std::size_t written = 0; written <= staging_window_size; written += 1024) {
            chunks.write_chunk(filled(1024));
        }
    };
    struct case_t {
        const char* name;
        std::function<void(staged_t&)> failing_write;
    };
    const case_t cases[] = {
        {"a full window", fill_window},
        {"a large range", [](staged_t& chunks) { chunks.write_chunk(filled(direct_write_size)); }},
    };
    for (const auto& c : cases) {
        auto sink = std::make_unique<test::memory_sink_t>();
        // Small enough that the sink refuses the write each case brings about.
        sink->state()->write_budget = 100;
        staged_t chunks(std::move(sink), 64);
        EXPECT_THROW(c.failing_write(chunks), std::ios_base::failure) << c.name;
        // The error was already thrown to the writer above; close has to throw it again rather
        // than end as if the file were complete.
        EXPECT_THROW(chunks.close(), std::ios_base::failure) << c.name;
    }

    auto late = std::make_unique<test::memory_sink_t>();
    late->state()->write_budget = 100;
    staged_t at_close(std::move(late), 64);
    // Does not throw in spite of the budget, as the bytes are only staged; the sink first sees
    // them at close.
    at_close.write_chunk(filled(1000));
    EXPECT_THROW(at_close.close(), std::ios_base::failure);
    EXPECT_THROW(at_close.write_chunk(filled(10)), std::ios_base::failure) << "after close, writes fail";
}

} // namespace
} // namespace vantor::db::write
