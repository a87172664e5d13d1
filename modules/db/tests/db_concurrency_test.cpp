#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <map>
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

TEST(db_concurrency, chunks_written_by_several_threads_get_disjoint_aligned_ranges)
{
    using chunk_stream_t = db_chunk_stream_t<multi_threaded_writer_strategy_t, memory_sink_t>;
    auto sink = std::make_unique<memory_sink_t>();
    const auto file = sink->state();
    chunk_stream_t chunks(std::move(sink), 64);

    constexpr int thread_count = 8;
    constexpr int chunks_per_thread = 10000;
    std::vector<std::vector<chunk_reservation_t>> placed(thread_count);
    std::barrier start(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            // Sizes vary so that chunks of different lengths interleave.
            std::vector<std::uint8_t> payload(1 + t * 13, static_cast<std::uint8_t>(t + 1));
            start.arrive_and_wait();
            for (int i = 0; i < chunks_per_thread; ++i) {
                placed[t].push_back(chunks.write_chunk(payload));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    chunks.close();

    std::vector<chunk_reservation_t> all;
    for (int t = 0; t < thread_count; ++t) {
        for (const auto& range : placed[t]) {
            EXPECT_EQ(range.offset % 64, 0u);
            const auto bytes = std::span(file->bytes).subspan(range.offset, 1 + t * 13);
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](auto b) { return b == t + 1; }))
                << "chunk at " << range.offset << " was overwritten";
            all.push_back(range);
        }
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < all.size(); ++i) {
        ASSERT_LE(all[i - 1].offset + all[i - 1].size, all[i].offset);
    }
}

// Threads create directories, streams and keyed records of one report
// database at once; every record reads back from its own stream. In memory,
// and through real files, whose windows go out with positional writes.
template <class sink_t>
void write_report_database_from_threads(std::unique_ptr<sink_t> index_sink, std::unique_ptr<sink_t> data_sink,
                                        const std::function<read::db_metadata_contents_t()>& index_bytes,
                                        const std::function<std::shared_ptr<const read::db_page_mmap_file_t>()>& data)
{
    using root_t = report_db_root_t<sink_t>;
    root_t root(std::move(index_sink), std::move(data_sink));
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
    auto index_sink = std::make_unique<memory_sink_t>();
    auto data_sink = std::make_unique<memory_sink_t>();
    const auto index = index_sink->state();
    const auto data = data_sink->state();
    test::temp_dir_t dir;
    write_report_database_from_threads<memory_sink_t>(
        std::move(index_sink), std::move(data_sink),
        [&] { return read::parse_db_metadata_file(no_features_policy(), index->bytes); },
        [&] { return test::page_file_of(dir, data->bytes); });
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
