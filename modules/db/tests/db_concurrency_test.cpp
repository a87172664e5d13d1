#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <ios>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/binary_file_sink.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_structure_base.hpp"
#include "db_test_support.hpp"

namespace vantor::db::write {
namespace {

using test::memory_sink_t;

using staged_chunks_t = db_chunk_stream_t<multi_threaded_writer_strategy_t, memory_sink_t>;

// Two threads place zero-byte chunks in strict turns until the stream gives
// each writing thread a lane. Zeros are empty entries in index.db and
// unreferenced bytes in data.db.
void take_turns_until_lanes(staged_chunks_t& chunks)
{
    std::atomic<std::uint64_t> turn{0};
    const auto play = [&](std::uint64_t me) {
        for (std::uint64_t i = 0; i < lane_mode_placer_changes; ++i) {
            while (turn.load() % 2 != me) {
                std::this_thread::yield();
            }
            const std::uint8_t zero = 0;
            chunks.write_chunk(std::span(&zero, 1));
            ++turn;
        }
    };
    std::thread other(play, 1);
    play(0);
    other.join();
}

// What the file must hold: every chunk's bytes at its offset.
struct placed_bytes_t {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
};

void expect_file_holds(const memory_sink_t::state_t& file, const std::vector<placed_bytes_t>& placed,
                       const std::string& context)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& [offset, bytes] : placed) {
        ASSERT_LE(offset + bytes.size(), file.bytes.size()) << context;
        ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), file.bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
            << context << ": the chunk at " << offset << " was overwritten";
        ranges.emplace_back(offset, offset + bytes.size());
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        ASSERT_LE(ranges[i - 1].second, ranges[i].first) << context << ": ranges overlap";
    }
}

TEST(db_concurrency, threads_taking_turns_switch_a_stream_to_lanes_and_one_writing_thread_never_does)
{
    staged_chunks_t alone(std::make_unique<memory_sink_t>(), 64);
    alone.write_chunk(std::vector<std::uint8_t>(10, 1));
    std::thread([&] {
        for (int i = 0; i < 1000; ++i) {
            alone.reserve(10, 4096);
            alone.write_chunk(std::vector<std::uint8_t>(10, 2));
        }
    }).join();
    alone.write_chunk(std::vector<std::uint8_t>(10, 3));
    EXPECT_FALSE(alone.uses_lanes()) << "a database made on one thread and written by another";

    staged_chunks_t shared(std::make_unique<memory_sink_t>(), 64);
    take_turns_until_lanes(shared);
    EXPECT_TRUE(shared.uses_lanes());
}

// After the switch, the test thread writes through its lane alone, except
// where another thread claims an extent in between.
TEST(db_concurrency, a_lane_places_back_to_back_moves_on_when_another_thread_claims_and_takes_back_its_tails)
{
    constexpr std::uint64_t extent = 4096;
    auto sink = std::make_unique<memory_sink_t>();
    const auto file = sink->state();
    staged_chunks_t chunks(std::move(sink), 64, extent);
    take_turns_until_lanes(chunks);
    ASSERT_TRUE(chunks.uses_lanes());

    std::vector<placed_bytes_t> placed;
    std::uint8_t fill = 0;
    const auto chunk = [&](std::size_t n) {
        std::vector<std::uint8_t> bytes(n, ++fill);
        const auto range = chunks.write_chunk(bytes);
        placed.push_back({range.offset, std::move(bytes)});
        return range;
    };

    // A chunk as long as an extent makes the lane claim one at the end of
    // the file; alone there, it grows in place past its extent.
    chunk(extent);
    auto last = chunk(100);
    for (int i = 0; i < 100; ++i) {
        const auto next = chunk(100);
        ASSERT_EQ(next.offset, last.offset + 128) << "chunk " << i;
        last = next;
    }
    EXPECT_EQ(chunks.end_offset(), last.offset + 128);

    // With the free gaps filled (the lane left one when it moved to the end),
    // a reservation comes from the lane, and its unfilled tail goes back.
    while (chunks.free_gap_count() > 0) {
        const auto gap = chunks.reserve(1, 1);
        std::vector<std::uint8_t> bytes(gap.size, ++fill);
        chunks.write_reserved(gap, {bytes});
        placed.push_back({gap.offset, std::move(bytes)});
    }
    const auto reservation = chunks.reserve(100, 1024);
    EXPECT_EQ(reservation.offset, last.offset + 128);
    std::vector<std::uint8_t> reserved(100, ++fill);
    EXPECT_EQ(chunks.write_reserved(reservation, {reserved}), (chunk_reservation_t{reservation.offset, 128}));
    placed.push_back({reservation.offset, reserved});
    last = chunk(100);
    EXPECT_EQ(last.offset, reservation.offset + 128);

    // Another thread claims the next extent: the lane fills its own, then
    // moves past the other's, and what it leaves becomes a free gap.
    std::thread([&] {
        std::vector<std::uint8_t> bytes(10, 0xEE);
        placed.push_back({chunks.write_chunk(bytes).offset, bytes});
    }).join();
    const auto other = placed.back().offset;
    std::uint64_t left_at = 0;
    for (int i = 0; i < 4 && left_at == 0; ++i) {
        const auto next = chunk(2000);
        if (next.offset != last.offset + last.size) {
            EXPECT_GT(next.offset, other) << "the lane moved past the other thread's extent";
            left_at = last.offset + last.size;
        }
        last = next;
    }
    ASSERT_NE(left_at, 0u) << "two 2 KiB chunks fill a 4 KiB extent";
    EXPECT_GE(chunks.free_gap_count(), 1u);
    const auto gap = chunks.reserve(100, 65536);
    EXPECT_EQ(gap.offset, left_at) << "the remainder is handed out again";
    std::vector<std::uint8_t> in_gap(100, ++fill);
    chunks.write_reserved(gap, {in_gap});
    placed.push_back({gap.offset, in_gap});

    // A large chunk is written at once, from the lane as from the window.
    chunk(direct_write_size + 10);
    chunks.close();
    expect_file_holds(*file, placed, "one lane");
}

// Chunks and reservations from eight threads never overlap, whether the
// threads fell into lanes by themselves or were put there first.
TEST(db_concurrency, chunks_written_by_several_threads_get_disjoint_aligned_ranges)
{
    for (const bool lanes_first : {false, true}) {
        auto sink = std::make_unique<memory_sink_t>();
        const auto file = sink->state();
        staged_chunks_t chunks(std::move(sink), 64);
        if (lanes_first) {
            take_turns_until_lanes(chunks);
        }

        constexpr int thread_count = 8;
        constexpr int operations_per_thread = 5000;
        std::vector<std::vector<placed_bytes_t>> placed(thread_count);
        std::barrier start(thread_count);
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(static_cast<std::uint32_t>(t));
                const auto value = static_cast<std::uint8_t>(t + 1);
                start.arrive_and_wait();
                for (int i = 0; i < operations_per_thread; ++i) {
                    // Sizes vary so that chunks of different lengths
                    // interleave; some reservations keep tails.
                    std::vector<std::uint8_t> bytes(1 + random() % 3000, value);
                    if (random() % 4 == 0) {
                        const auto reservation = chunks.reserve(bytes.size(), 8192);
                        chunks.write_reserved(reservation, {bytes});
                        placed[t].push_back({reservation.offset, std::move(bytes)});
                    } else {
                        const auto range = chunks.write_chunk(bytes);
                        EXPECT_EQ(range.offset % 64, 0u);
                        placed[t].push_back({range.offset, std::move(bytes)});
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        chunks.close();

        std::vector<placed_bytes_t> all;
        for (auto& of_thread : placed) {
            std::move(of_thread.begin(), of_thread.end(), std::back_inserter(all));
        }
        expect_file_holds(*file, all, lanes_first ? "lanes first" : "as the threads came");
    }
}

// A lane's window that cannot be written fails its write and close().
TEST(db_concurrency, a_failed_write_from_a_lane_is_reported_by_close_too)
{
    auto sink = std::make_unique<memory_sink_t>();
    const auto file = sink->state();
    staged_chunks_t chunks(std::move(sink), 64);
    take_turns_until_lanes(chunks);
    file->write_budget = 100;
    const std::vector<std::uint8_t> bytes(1024, 1);
    EXPECT_THROW(
        {
            for (std::size_t written = 0; written <= staging_window_size; written += bytes.size()) {
                chunks.write_chunk(bytes);
            }
        },
        std::ios_base::failure);
    EXPECT_THROW(chunks.close(), std::ios_base::failure);
}

// Threads create directories, streams and keyed records of one report
// database at once; every record reads back from its own stream. In memory,
// and through real files, whose windows go out with positional writes.
template <class sink_t>
void write_report_database_from_threads(std::unique_ptr<sink_t> index_sink, std::unique_ptr<sink_t> data_sink,
                                        const std::function<read::db_metadata_contents_t()>& index_bytes,
                                        const std::function<std::shared_ptr<const read::db_page_mmap_file_t>()>& data,
                                        const std::function<void(report_db_root_t<sink_t>&)>& before = {})
{
    using root_t = report_db_root_t<sink_t>;
    root_t root(std::move(index_sink), std::move(data_sink));
    if (before) {
        before(root);
    }
    const auto samples = root.get_or_add_directory(report_root_type_key_t::samples);

    constexpr int thread_count = 8;
    constexpr int streams_per_thread = 4;
    constexpr int records_per_stream = 3000;
    std::barrier start(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Every thread asks for the same group directories: one must win.
            auto group =
                root.template directory<std::uint64_t>(samples).template get_or_add_child_directory<std::uint64_t>(t %
                                                                                                                   2);
            for (int s = 0; s < streams_per_thread; ++s) {
                auto stream = group.open_stream(static_cast<std::uint64_t>(t * streams_per_thread + s));
                for (int i = 0; i < records_per_stream; ++i) {
                    // Keys a millisecond apart: an L1 block every few records.
                    stream->write_record(i * 100000, 0,
                                         std::uint64_t(t) << 32 | std::uint64_t(s) << 16 | std::uint64_t(i));
                }
                stream->close();
            }
            root.write_keyed_record(samples, t, std::uint64_t(t));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    root.close();

    const auto read_root = read::open_db_root<report_root_type_key_t>(data(), index_bytes());
    ASSERT_TRUE(read_root->has_child(report_root_type_key_t::samples));
    EXPECT_EQ(read_root->find_keyed_records(samples).size(), std::size_t(thread_count));
    int streams_read = 0;
    for (std::uint64_t group_key = 0; group_key < 2; ++group_key) {
        const auto group = read::find_child(read_root->contents().directories, samples, group_key);
        for (const auto& [stream_key, stream_id] : read_root->contents().streams.at(group)) {
            ++streams_read;
            const auto t = stream_key / streams_per_thread;
            const auto s = stream_key % streams_per_thread;
            EXPECT_EQ(t % 2, group_key);
            auto records = read_root->read_stream(stream_id);
            for (int i = 0; i < records_per_stream; ++i, records.advance()) {
                ASSERT_TRUE(records.has_current());
                std::uint64_t value = 0;
                codec::read_field(read_root->read(records.current().offset, records.current().size), value);
                ASSERT_EQ(value, t << 32 | s << 16 | std::uint64_t(i));
            }
            EXPECT_FALSE(records.has_current());
        }
    }
    EXPECT_EQ(streams_read, thread_count * streams_per_thread);
}

TEST(db_concurrency, a_report_database_written_by_several_threads_reads_back_whole)
{
    // Put in lanes first, index.db has holes of zeros between the threads'
    // extents: they read as empty entries.
    for (const bool lanes_first : {false, true}) {
        auto index_sink = std::make_unique<memory_sink_t>();
        auto data_sink = std::make_unique<memory_sink_t>();
        const auto index = index_sink->state();
        const auto data = data_sink->state();
        test::temp_dir_t dir;
        write_report_database_from_threads<memory_sink_t>(
            std::move(index_sink), std::move(data_sink),
            [&] { return read::parse_db_metadata_file(no_features_policy(), index->bytes); },
            [&] { return test::page_file_of(dir, data->bytes); },
            [&](report_db_root_t<memory_sink_t>& root) {
                if (lanes_first) {
                    take_turns_until_lanes(root.metadata_file()->chunk_stream());
                    take_turns_until_lanes(*root.data_chunk_stream());
                }
            });
        if (lanes_first) {
            EXPECT_NE(std::count(index->bytes.begin(), index->bytes.end(), 0), 0);
        }
    }
}

TEST(db_concurrency, a_report_database_written_to_files_by_several_threads_reads_back_whole)
{
    test::temp_dir_t dir;
    write_report_database_from_threads<binary_file_sink_t>(
        std::make_unique<binary_file_sink_t>(dir / "index.db"), std::make_unique<binary_file_sink_t>(dir / "data.db"),
        [&] { return read::parse_db_metadata_file(no_features_policy(), test::read_file(dir / "index.db")); },
        [&] { return read::open_db_page_file(mapped_file_t(dir / "data.db")); });
}

} // namespace
} // namespace vantor::db::write
