// Backtrace post-processing of a synthetic capture database: 64 thread
// streams of samples with 32 frames each over 10 k symbols in 20 images,
// mapped into a report database by 1, 2, 4 and 8 worker threads. Reports
// samples and frames per second, the bytes per report record in data.db and
// in index.db, and the bytes per L1 entry.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/images/const_image_map.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/images/jitted_code_map_wrapper.hpp"
#include "analysis/profile/backtrace_postprocess_operation.hpp"
#include "core/warning_tracker.hpp"
#include "core/binary_file_sink.hpp"
#include "core/codec/packed_int.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/mapped_file.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_structure_base.hpp"
#include "entry_fixture.hpp"
#include "temporary_directory.hpp"

namespace {

using namespace vantor;
using namespace vantor::analysis;
using namespace vantor::analysis::profile;

// Builds a capture database once, then maps its samples into a fresh report as the timed work. The
// constructor of capture_t writes the images and loads them into a map, packs the samples into one
// stream per thread, closes the database and opens it again through a reader. Each call of
// post_process hands the thread streams to workers that share the reader, the paths and the image
// map, and closes the report once they have joined. The benchmark then takes the file sizes from
// the report its last run left behind.
constexpr int image_count = 20;
constexpr int symbols_per_image = 500;
// Symbols lie end to end: symbol s starts at 0x1000 + s * 0x100 and the next one follows at once.
// Symbol 499 ends at 0x20400, which is exactly the image size set in the capture.
constexpr std::uint64_t symbol_size = 0x100;
constexpr int thread_count = 64;
constexpr int frames_per_sample = 32;
// The same id as child directory 0 of the backtraces, which the capture writes and later looks up;
// change them together.
constexpr vm_uid_t vm{0};

// The scratch buffer has room for the longest encoding, and the packer's return value says how
// many of its bytes to append, so records vary in length with their values.
void put(std::vector<std::uint8_t>& out, std::int64_t value)
{
    std::uint8_t buffer[codec::max_packed_int_size];
    out.insert(out.end(), buffer, buffer + codec::pack_packed_int(value, std::span<std::uint8_t>(buffer)));
}

class capture_t {
public:
    explicit capture_t(std::int64_t samples)
    {
        // Holds the interned path of each image at the image's number, so that a random image
        // index can be turned into the id a frame stores.
        std::vector<const analysis::db::executable_path_t*> images;
        for (int i = 0; i < image_count; ++i) {
            // Built piece by piece: GCC 12 warns -Wrestrict on a literal
            // joined to std::to_string at -O2, wrongly.
            std::string name = "lib";
            name += std::to_string(i);
            name += ".so";
            images::testing::test_entry_t entry;
            entry.header.image_size = symbols_per_image * symbol_size + 0x1000;
            for (int s = 0; s < symbols_per_image; ++s) {
                const std::uint64_t offset = 0x1000 + static_cast<std::uint64_t>(s) * symbol_size;
                entry.symbols.push_back(
                    images::testing::a64_symbol(std::string(1, 'f') += std::to_string(s), offset, symbol_size, offset));
            }
            root_.write(name, entry);
            images.push_back(paths_.intern("/usr/lib/" + name, {}));
        }
        const cancellation_predicate_t cancellation;
        // Has to follow the loop above, since it reads the images that the loop wrote to root_'s
        // directory.
        const_map_ =
            images::load_image_map(capture_directory_t{root_.directory.path()}, {}, {}, warnings_, cancellation);

        using root_t = ::vantor::db::write::capture_db_root_t<>;
        root_t root(::vantor::db::all_features_policy(), std::make_unique<binary_file_sink_t>(dir_ / "index.db"),
                    std::make_unique<binary_file_sink_t>(dir_ / "data.db"), ::vantor::db::db_data_chunk_alignment);
        auto threads = root.root_directory<std::uint64_t>(::vantor::db::db_root_type_key_t::backtraces)
                           .get_or_add_child_directory<std::uint64_t>(0);
        std::vector<std::unique_ptr<root_t::stream_writer_type>> streams;
        for (int t = 0; t < thread_count; ++t) {
            // Stream keys run from 1 to 64. post_process asks for its threads by the same t + 1,
            // so the two must agree.
            streams.push_back(threads.open_stream(static_cast<std::uint64_t>(t + 1)));
        }
        // The fixed seed gives the same call stacks in every run, which keeps results comparable.
        std::mt19937_64 random(7);
        std::vector<std::uint8_t> record;
        for (std::int64_t i = 0; i < samples; ++i) {
            record.clear();
            put(record, i);
            put(record, 0);
            put(record, 0);
            put(record, 0);
            put(record, 0);
            // A raw byte, unlike the packed integers around it. The order and kind of these fields
            // are what the post-processing task parses.
            record.push_back(1);
            put(record, frames_per_sample);
            for (int f = 0; f < frames_per_sample; ++f) {
                // Skewed towards few symbols, as real call stacks are.
                const auto symbol =
                    static_cast<std::uint64_t>(random() % 64 == 0 ? random() % symbols_per_image : random() % 16);
                const auto image = static_cast<std::size_t>(random() % image_count);
                // The random part is at most 63 * 4 = 252, below the symbol size, so the address
                // stays inside the chosen symbol. Symbol 3 with a draw of 10 gives 0x1000 + 0x300
                // + 0x28 = 0x1328.
                put(record, static_cast<std::int64_t>(0x1000 + symbol * symbol_size + (random() % 64) * 4));
                put(record, static_cast<std::int64_t>(images[image]->id));
            }
            put(record, 0);
            put(record, 0);
            // Samples go round the streams in turn: stream 1 gets samples 1, 65, 129 and so on, at
            // times 1000, 65000 and 129000, so times rise within each stream.
            auto& stream = *streams[static_cast<std::size_t>(i % thread_count)];
            const auto out = stream.allocate(record.size());
            std::copy(record.begin(), record.end(), out.begin());
            // commit runs first, as an argument, and its result goes into the L1 entry; the record
            // must have been copied in by then.
            stream.add_l1_entry(i * 1000, 0, stream.commit(0));
        }
        // The streams are closed before their root, and the root before the files are mapped
        // below, so the reader opens finished files.
        for (auto& stream : streams) {
            stream->close();
        }
        root.close();
        const mapped_file_t index(dir_ / "index.db");
        reader_ = ::vantor::db::read::open_db_root<::vantor::db::db_root_type_key_t>(
            ::vantor::db::read::open_db_page_file(mapped_file_t(dir_ / "data.db")),
            ::vantor::db::read::parse_db_metadata_file(::vantor::db::all_features_policy(), index.span()));
        // Found once here and passed to every task, which keeps the search out of the timed work.
        vm_directory_ = ::vantor::db::read::find_child(
            reader_->contents().directories, reader_->child_directory_id(::vantor::db::db_root_type_key_t::backtraces),
            0);
    }

    // Runs every thread's task on `workers` threads into a new report.
    void post_process(const std::filesystem::path& report_dir, int workers)
    {
        // The mapper, the symbol state and the image pool are local, so each run starts with new
        // ones; the image map, the paths and the reader are kept between runs.
        const analysis::db::read::counters_metadata_t counters;
        const analysis::db::read::kernel_symbols_metadata_t kernel_symbols;
        const backtrace_sample_mapper_t::vm_records_t vms{{vm, {}}};
        jitdump::jitted_code_map_t jit_map;
        model::generic_process_model_t processes;
        const images::jitted_code_map_wrapper_t wrapper(jit_map, processes, vms);
        jitted_symbol_resolver_t resolver(wrapper);
        backtrace_sample_mapper_t mapper(counters, kernel_symbols, vms, resolver);
        global_symbol_tracker_t::shared_state_t symbols;
        images::image_map_pool_t pool(warnings_, const_map_, images::make_image_map_mutable_state());
        const cancellation_predicate_t cancellation;
        std::atomic<std::uint64_t> done{0};
        // New files every run: a truncated file of the last run would be
        // written out by the file system at close, which is not ours to
        // measure.
        std::filesystem::remove(report_dir / "index.db");
        std::filesystem::remove(report_dir / "data.db");
        report_root_t root(std::make_unique<binary_file_sink_t>(report_dir / "index.db"),
                           std::make_unique<binary_file_sink_t>(report_dir / "data.db"));
        report_node_writer_t<report_root_t> node(
            root, root.get_or_add_directory(::vantor::db::report_root_type_key_t::samples));
        // next++ gives each stream number to one worker, so no stream is processed twice and a
        // worker that finishes early takes another. With 8 workers the counter ends at 72, as each
        // draws one number past the last.
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < workers; ++w) {
            // The lambda refers to the locals above, so they must live until the joins. The
            // progress monitor is each worker's own, while node, pool, mapper and symbols are
            // shared.
            threads.emplace_back([&] {
                quiet_progress_monitor_t progress;
                for (int t = next++; t < thread_count; t = next++) {
                    postprocess_backtrace_task({node, paths_, pool, mapper, symbols, cancellation, vm,
                                                unique_thread_id_t{static_cast<std::uint64_t>(t + 1)}, *reader_,
                                                vm_directory_, done, progress});
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Closed after the joins, when no task can still write through node.
        root.close();
    }

private:
    // Members are destroyed in reverse order, so reader_, which holds the mapped data.db, goes
    // before dir_.
    images::testing::entry_root_t root_;
    vantor::testing::temporary_directory_t dir_;
    warning_tracker_t warnings_;
    analysis::db::executable_path_pool_storage_t paths_;
    std::shared_ptr<const images::const_image_map_t> const_map_;
    std::unique_ptr<capture_db_reader_t> reader_;
    std::uint64_t vm_directory_ = 0;
};

void postprocess(benchmark::State& state)
{
    const std::int64_t samples = state.range(0);
    const int workers = static_cast<int>(state.range(1));
    // Built by the first call, ahead of the timed loop, and kept for later ones, whose sample
    // count no longer affects it. All Args rows must therefore name the same count, or the figures
    // per record would be wrong.
    static capture_t capture(samples);
    vantor::testing::temporary_directory_t report;
    for (auto _ : state) {
        capture.post_process(report.path(), workers);
    }
    const auto records = static_cast<double>(samples);
    // kIsRate divides by the elapsed time: one run of 1,000,000 samples in 2 seconds gives 500,000
    // samples/s and, at 32 frames each, 16,000,000 frames/s.
    state.counters["samples_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * records, benchmark::Counter::kIsRate);
    state.counters["frames_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * records * frames_per_sample, benchmark::Counter::kIsRate);
    // Each run replaces the report files, so the sizes are those of one run and need no division
    // by the iterations.
    state.counters["data_bytes_per_record"] =
        static_cast<double>(std::filesystem::file_size(report.path() / "data.db")) / records;
    state.counters["index_bytes_per_record"] =
        static_cast<double>(std::filesystem::file_size(report.path() / "index.db")) / records;
    // Every sample has a call path, so every one has an L1 entry.
    const mapped_file_t index(report.path() / "index.db");
    // The L0 index lists L1 blocks by stream; their sizes are summed over all streams. A total of
    // 16,000,000 bytes for 1,000,000 samples would be 16 bytes an entry.
    std::uint64_t l1_bytes = 0;
    for (const auto& [stream, blocks] :
         ::vantor::db::read::parse_db_metadata_file(::vantor::db::no_features_policy(), index.span()).l0_index) {
        for (const auto& block : blocks) {
            l1_bytes += block.l1_offset.size;
        }
    }
    state.counters["bytes_per_l1_entry"] = static_cast<double>(l1_bytes) / records;
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
// Rates use wall time because the mapping runs on worker threads, whose CPU time is not counted
// for the thread that runs the benchmark.
BENCHMARK(postprocess)
    ->ArgNames({"samples", "workers"})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 2})
    ->Args({1'000'000, 4})
    ->Args({1'000'000, 8})
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
