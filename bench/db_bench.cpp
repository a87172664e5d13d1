// Analysis database throughput: capture-root writing, reading streams back in
// index order, and report-root writing from several threads.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/binary_file_sink.hpp"
#include "core/mapped_file.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_structure_base.hpp"

namespace {

using namespace vantor;
using namespace vantor::db;

// The shape of a counter value record: device, thread, duration, value.
using counter_value_record_t = std::tuple<std::uint32_t, std::uint64_t, std::int64_t, std::int64_t>;

// Ties a fresh temporary directory to a scope. Each benchmark declares it before the databases it
// puts there, so their files are closed before the destructor removes the whole tree.
class bench_dir_t {
public:
    bench_dir_t()
    {
        // mkdtemp overwrites the six X characters in place with a unique ending, so it needs a
        // writable string, and the path can be stored only after the call has succeeded.
        std::string pattern = (std::filesystem::temp_directory_path() / "vantor-db-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path_ = pattern;
    }
    ~bench_dir_t() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The index sink comes first and the data sink second. Both have the same type, so swapping them
// would still compile and would put each part in the other's file.
template <class root_t>
std::unique_ptr<root_t> make_capture_root(const std::filesystem::path& dir)
{
    return std::make_unique<root_t>(all_features_policy(), std::make_unique<binary_file_sink_t>(dir / "index.db"),
                                    std::make_unique<binary_file_sink_t>(dir / "data.db"), db_data_chunk_alignment);
}

// Records over streams, in key order per stream unless shuffled: keys are
// timestamps 1 µs apart on each stream, shuffled ones drawn over the same
// range.
void write_capture_database(const std::filesystem::path& dir, std::int64_t records, int streams, bool in_order)
{
    using root_t = write::capture_db_root_t<>;
    auto root = make_capture_root<root_t>(dir);
    auto directory = root->root_directory<std::uint64_t>(db_root_type_key_t::counter_values);
    std::vector<std::unique_ptr<root_t::stream_writer_type>> writers;
    for (int s = 0; s < streams; ++s) {
        writers.push_back(directory.open_stream(static_cast<std::uint64_t>(s)));
    }
    std::mt19937_64 random(42);
    // The range for shuffled keys. Shuffled writing needs at least as many records as streams,
    // since the remainder below is taken by this number.
    const auto per_stream = records / streams;
    for (std::int64_t i = 0; i < records; ++i) {
        // Records are dealt round the streams, and n is the position within a stream. With 16
        // streams, record 35 goes to stream 3 with n = 2 and, in order, gets key 2000.
        const auto s = static_cast<int>(i % streams);
        const auto n = i / streams;
        // Shuffled keys are drawn independently, so a stream can hold the same key twice and miss
        // others. With 1,000,000 records over 16 streams they are multiples of 1000 below
        // 62,500,000.
        const auto key =
            in_order ? n * 1000 : static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(per_stream)) * 1000;
        writers[s]->write_record(key, static_cast<std::uint64_t>(n),
                                 counter_value_record_t(static_cast<std::uint32_t>(s % 8), 1000 + s, 1000, n * 7));
    }
    // Every stream is closed before the root, so that what the writers still hold reaches the
    // database before its files are completed.
    for (auto& writer : writers) {
        writer->close();
    }
    root->close();
}

// The whole life of a database is timed: making the files, opening the streams, writing and
// closing. Both argument sets give 62,500 records per stream, so the second adds more streams, not
// longer ones.
void capture_root_write(benchmark::State& state)
{
    const auto records = state.range(0);
    const auto streams = static_cast<int>(state.range(1));
    bench_dir_t dir;
    for (auto _ : state) {
        write_capture_database(dir.path(), records, streams, true);
    }
    state.SetItemsProcessed(state.iterations() * records);
    // Read from the files the last pass left on disk. Each pass writes the same records, so one
    // pass stands for all.
    state.counters["index_bytes_per_record"] =
        static_cast<double>(std::filesystem::file_size(dir.path() / "index.db")) / static_cast<double>(records);
    state.counters["data_bytes_per_record"] =
        static_cast<double>(std::filesystem::file_size(dir.path() / "data.db")) / static_cast<double>(records);
}
// Wall time is used because writing files can wait on the system without using the thread's
// processor time.
BENCHMARK(capture_root_write)
    ->ArgNames({"records", "streams"})
    ->Args({1'000'000, 16})
    ->Args({4'000'000, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Opens the database and walks every stream in index order, decoding each
// record in place.
void reader(benchmark::State& state)
{
    const auto records = state.range(0);
    const bool in_order = state.range(1) != 0;
    bench_dir_t dir;
    // The database is written once, outside the timed loop. Each pass then opens and parses it
    // again, so the time covers opening as well as walking the records.
    write_capture_database(dir.path(), records, 16, in_order);
    for (auto _ : state) {
        // The root is built from this mapping's bytes. Being declared first, the mapping outlives
        // the root, whereas the mapping of the data file is handed over to the page file.
        const mapped_file_t index(dir.path() / "index.db");
        const auto root =
            read::open_db_root<db_root_type_key_t>(read::open_db_page_file(mapped_file_t(dir.path() / "data.db")),
                                                   read::parse_db_metadata_file(all_features_policy(), index.span()));
        std::int64_t sum = 0;
        std::int64_t count = 0;
        for (const auto& [parent, streams] : root->contents().streams) {
            for (const auto& [key, id] : streams) {
                for (auto cursors = root->read_stream(id); cursors.has_current(); cursors.advance()) {
                    counter_value_record_t record;
                    vantor::db::codec::read_field(root->read(cursors.current().offset, cursors.current().size), record);
                    // Adding up the value field makes each decoded record matter, so the decoding
                    // cannot be optimized away once the sum is kept below.
                    sum += std::get<3>(record);
                    ++count;
                }
            }
        }
        benchmark::DoNotOptimize(sum);
        // A walk that loses or repeats records would otherwise show up as a change in speed, so a
        // wrong count fails the benchmark.
        if (count != records) {
            state.SkipWithError("records lost");
        }
    }
    state.SetItemsProcessed(state.iterations() * records);
}
// The second argument compares streams written in key order (1) with shuffled ones (0).
BENCHMARK(reader)
    ->ArgNames({"records", "in_order"})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->Unit(benchmark::kMillisecond);

using report_root_t = write::report_db_root_t<>;

// New files every time: truncating the last run's makes the file system
// write them out at close, which is not ours to measure.
void remove_report_files(const std::filesystem::path& dir, const std::string& suffix = {})
{
    // Removing a file that does not exist is not an error for this call, so the first pass, with
    // an empty directory, needs no special case.
    std::filesystem::remove(dir / ("index.db" + suffix));
    std::filesystem::remove(dir / ("data.db" + suffix));
}

std::unique_ptr<report_root_t> make_report_root(const std::filesystem::path& dir, const std::string& suffix = {})
{
    return std::make_unique<report_root_t>(std::make_unique<binary_file_sink_t>(dir / ("index.db" + suffix)),
                                           std::make_unique<binary_file_sink_t>(dir / ("data.db" + suffix)));
}

// The share per thread is fixed, so the total grows with the threads: 8 threads write 4,000,000
// records. Perfect scaling shows as the same time per pass and items per second growing with the
// threads.
constexpr std::int64_t report_records_per_thread = 500'000;

// One thread's share of a report: a group directory of eight streams, the
// records dealt round the streams.
void write_report_group(report_root_t& root, std::uint64_t group_key)
{
    constexpr int streams = 8;
    // Threads sharing a root all ask for this one directory, and whichever comes first adds it.
    // The group below it differs by thread, so after this point no two threads write to the same
    // stream.
    const auto samples = root.get_or_add_directory(report_root_type_key_t::samples);
    auto group = root.directory<std::uint64_t>(samples).get_or_add_child_directory<std::uint64_t>(group_key);
    std::vector<std::unique_ptr<report_root_t::stream_writer_type>> writers;
    for (int s = 0; s < streams; ++s) {
        writers.push_back(group.open_stream(static_cast<std::uint64_t>(s)));
    }
    // Stream s gets records s, s + 8, s + 16 and so on, so its keys rise in steps of 8000 and
    // every stream is written in key order.
    for (std::int64_t i = 0; i < report_records_per_thread; ++i) {
        writers[i % streams]->write_record(i * 1000, static_cast<std::uint64_t>(i),
                                           counter_value_record_t(1, 2, 1000, i));
    }
    for (auto& writer : writers) {
        writer->close();
    }
}

// Threads each write their own streams of one report database.
void report_root_scaling(benchmark::State& state)
{
    const auto threads = static_cast<int>(state.range(0));
    bench_dir_t dir;
    for (auto _ : state) {
        state.PauseTiming();
        remove_report_files(dir.path());
        state.ResumeTiming();
        auto root = make_report_root(dir.path());
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // The thread number is captured by value because the loop changes it while workers
            // start; the rest is captured by reference and outlives the threads, which are joined
            // below.
            workers.emplace_back([&, t] { write_report_group(*root, static_cast<std::uint64_t>(t)); });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        // Closing comes after all the joins, as the workers write through this root until they
        // end. It runs on one thread and is inside the timed part, so it limits the scaling that
        // can be seen.
        root->close();
    }
    state.SetItemsProcessed(state.iterations() * threads * report_records_per_thread);
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
// Wall time is needed here: the records are written on other threads, and the main thread's
// processor time would hardly show them.
BENCHMARK(report_root_scaling)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same work with a database per thread, which shares nothing: how far
// the machine lets this work scale, the mark for report_root_scaling.
void independent_report_roots(benchmark::State& state)
{
    const auto threads = static_cast<int>(state.range(0));
    bench_dir_t dir;
    for (auto _ : state) {
        state.PauseTiming();
        for (int t = 0; t < threads; ++t) {
            remove_report_files(dir.path(), std::to_string(t));
        }
        state.ResumeTiming();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                // The root is made and closed within the worker, so those steps run in parallel
                // too, unlike in report_root_scaling. The thread number as suffix keeps the files
                // apart: thread 3 writes index.db3 and data.db3.
                const auto root = make_report_root(dir.path(), std::to_string(t));
                write_report_group(*root, static_cast<std::uint64_t>(t));
                root->close();
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
    }
    state.SetItemsProcessed(state.iterations() * threads * report_records_per_thread);
}
BENCHMARK(independent_report_roots)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
