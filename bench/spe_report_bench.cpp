// The SPE report over a synthetic capture: a million SPE samples on 8
// threads over 10 k symbols in 20 images, on 12 CPUs in 3 clusters.
// Generation end to end (post-processing, metadata, reload) on 1 and 8
// workers; loads of group 3 and of group 4 (3 clusters), plain and with code
// annotated, on 1, 2, 4 and 8 workers (records/s and the bytes the result
// holds: rows, call-path nodes, annotations); and the cost of one cell of
// each of the 158 columns.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "analysis/analysis_options.hpp"
#include "analysis/db/write/metadata/db_applications_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_devices_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.hpp"
#include "analysis/db/write/metadata/executable_path_pool.hpp"
#include "analysis/db/write/spe/spe_thread_record.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/images/const_image_map.hpp"
#include "analysis/images/jitted_code_map_wrapper.hpp"
#include "analysis/report/samples_data.hpp"
#include "analysis/report/spe_report_generator.hpp"
#include "core/binary_file_sink.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "core/mapped_file.hpp"
#include "core/warning_tracker.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_structure_base.hpp"
#include "entry_fixture.hpp"

namespace {

using namespace vantor;
using namespace vantor::analysis;

// Samples lie sample_interval time units apart, so the capture spans 1'000'000 * 1000 units. The
// constructor of capture_t gives the virtual machine that same product as its end, so the last
// sample, at 999'999'000, falls inside it.
constexpr std::int64_t sample_count = 1'000'000;
constexpr int image_count = 20;
constexpr int symbols_per_image = 500;
// 0x100 bytes are 64 instructions of four bytes. The sample addresses below rely on this when they
// pick one of 64 instructions in a symbol.
constexpr std::uint64_t symbol_size = 0x100;
constexpr int thread_count = 8;
// Must stay at three times four, because a CPU's cluster is its number divided by 4 and just three
// clusters are named.
constexpr std::uint32_t cpu_count = 12;
constexpr std::int64_t sample_interval = 1000;

// Takes every progress call and does nothing, so that no reporting cost enters the measured times.
struct quiet_steps_t final : progress_monitor_t<simple_progress_step_t> {
    void set_step(simple_progress_step_t, std::uint64_t, std::uint64_t) override {}
    void set_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void warning(std::string_view) override {}
};

// Samples of every class: loads and stores over every source, branches,
// other operations, with latencies now and then saturated.
codec::spe_sample_payload_t random_payload(std::mt19937_64& random)
{
    codec::spe_sample_payload_t p;
    p.counters.emplace(0, static_cast<std::uint16_t>(random() % 600));
    p.counters.emplace(1, static_cast<std::uint16_t>(random() % 100));
    // The third counter is present in about half of the samples, so the report meets both records
    // with it and records without it.
    if (random() % 2 == 0) {
        p.counters.emplace(2, static_cast<std::uint16_t>(random() % 100));
    }
    // Anding two random words leaves each bit set with a chance of one in four, which gives
    // sparser event sets than one random word would.
    p.events = random() & random();
    const std::uint16_t sources[] = {0, 8, 9, 10, 11, 12, 13, 14};
    p.data_source = sources[random() % std::size(sources)];
    // The class is 0, 1 or 2; the second byte is the low byte of a random word and takes any
    // value.
    p.operation_type = {static_cast<std::uint8_t>(random() % 3), static_cast<std::uint8_t>(random())};
    p.present_fields = 7;
    return p;
}

// Writes a whole capture to disk in its constructor (images, metadata, then sample streams), reads
// it back through the normal readers, and then makes reports from it on demand. The ids handed out
// while writing metadata are the ones the samples use, so the steps cannot be reordered freely.
class capture_t {
public:
    capture_t()
    {
        const capture_directory_t directory{root_.directory.path()};
        const auto db = directory.db_directory();
        std::filesystem::create_directories(db);
        analysis::db::write::executable_path_pool_t pool;
        analysis::db::write::executable_paths_metadata_writer_t paths(build_id_t{});
        // Path ids by image index. The samples name their image by such an id, so they can be
        // written only after all paths were interned.
        std::vector<std::int64_t> ids;
        for (int i = 0; i < image_count; ++i) {
            std::string name = "lib";
            name += std::to_string(i);
            name += ".so";
            images::testing::test_entry_t entry;
            // The symbols fill the image exactly: 500 * 0x100 + 0x1000 is 0x20400, and the last
            // symbol starts at 0x20300 and ends there.
            entry.header.image_size = symbols_per_image * symbol_size + 0x1000;
            for (int s = 0; s < symbols_per_image; ++s) {
                // Symbols follow each other without gaps from 0x1000 on; symbol 3 starts at
                // 0x1300.
                const std::uint64_t offset = 0x1000 + static_cast<std::uint64_t>(s) * symbol_size;
                std::string symbol = "f";
                symbol += std::to_string(s);
                entry.symbols.push_back(images::testing::a64_symbol(symbol, offset, symbol_size, offset));
            }
            root_.write(name, entry);
            std::string path_name = "/usr/lib/";
            path_name += name;
            const auto* path = pool.intern(path_name, {});
            paths.add_path(*path, true);
            ids.push_back(static_cast<std::int64_t>(path->id));
        }
        paths.save(db);
        // Saved with nothing added: the capture has no kernel symbols.
        analysis::db::write::kernel_symbols_metadata_writer_t().save(db);
        analysis::db::cluster_names_t clusters{
            {cluster_no_t{0}, "little"}, {cluster_no_t{1}, "middle"}, {cluster_no_t{2}, "big"}};
        analysis::db::device_cpus_t cpus;
        for (std::uint32_t cpu = 0; cpu < cpu_count; ++cpu) {
            // CPUs 0 to 3 go to cluster 0, 4 to 7 to cluster 1 and 8 to 11 to cluster 2.
            cpus[vm_uid_t{0}][cpu].cluster = cluster_no_t{cpu / 4};
        }
        analysis::db::write::device_metadata_writer_t(clusters, cpus).save(db);
        model::generic_process_model_t processes;
        // The process takes unique id 1, so the threads start at 2. Their system ids run from 100
        // to 107, and the first equals the process id, as for a main thread.
        processes.add_process(unique_process_id_t{1}, vm_uid_t{0}, 100, std::nullopt, "app");
        for (int t = 0; t < thread_count; ++t) {
            // The same ids are kept for the load filters, which name the threads to include.
            threads_.insert(unique_thread_id_t{static_cast<std::uint64_t>(t + 2)});
            processes.add_thread(unique_process_id_t{1}, unique_thread_id_t{static_cast<std::uint64_t>(t + 2)},
                                 static_cast<std::uint32_t>(100 + t), false, false, false, "t", 0, 1);
        }
        analysis::db::write::applications_metadata_writer_t(processes).save(db);
        analysis::db::write::virtual_machines_metadata_writer_t vms;
        vms.add_vm(vm_uid_t{0}, ozqformat::capture::delta_timestamp_t{0}, 0, 0, sample_count * sample_interval,
                   std::nullopt, false);
        vms.save(db);

        using root_t = ::vantor::db::write::capture_db_root_t<>;
        {
            // The writer lives in its own block, so it is closed and destroyed before the two
            // files are mapped for reading below.
            root_t root(
                ::vantor::db::all_features_policy(), std::make_unique<binary_file_sink_t>(directory.index_db_path()),
                std::make_unique<binary_file_sink_t>(directory.data_db_path()), ::vantor::db::db_data_chunk_alignment);
            auto vm = root.root_directory<std::uint64_t>(::vantor::db::db_root_type_key_t::spe)
                          .get_or_add_child_directory<std::uint64_t>(0);
            std::vector<std::unique_ptr<root_t::stream_writer_type>> streams;
            for (int t = 0; t < thread_count; ++t) {
                // The stream's key is the unique thread id, 2 to 9, and has to agree with the ids
                // given to the process model above.
                streams.push_back(vm.open_stream(static_cast<std::uint64_t>(t + 2)));
            }
            // The fixed seed yields the same capture in each run, so results can be compared.
            // Adding, removing or reordering a draw changes all the samples after it.
            std::mt19937_64 random(36);
            for (std::int64_t i = 0; i < sample_count; ++i) {
                // Skewed towards few symbols, as real profiles are.
                const auto symbol =
                    static_cast<std::uint64_t>(random() % 64 == 0 ? random() % symbols_per_image : random() % 16);
                // The CPU is drawn independently of the thread, so each thread's samples spread
                // over all three clusters. The address is an offset in the image: symbol 3 and
                // instruction 5 give 0x1000 + 0x300 + 0x14 = 0x1314.
                const analysis::db::write::spe_thread_record_header_t header{
                    static_cast<std::uint32_t>(random() % cpu_count),
                    static_cast<std::int64_t>(0x1000 + symbol * symbol_size + (random() % 64) * 4),
                    ids[static_cast<std::size_t>(random() % image_count)], 0};
                // Samples go to the threads in turn, 125'000 to each, and times rise within each
                // stream. Sample 9 goes to the second stream, thread id 3, at time 9000.
                analysis::db::write::write_spe_thread_record(*streams[static_cast<std::size_t>(i % thread_count)],
                                                             i * sample_interval, static_cast<std::uint64_t>(i), header,
                                                             random_payload(random), sample_interval);
            }
            // The streams are closed before the root they were opened from.
            for (auto& stream : streams) {
                stream->close();
            }
            root.close();
        }
        const mapped_file_t index(directory.index_db_path());
        capture_ = ::vantor::db::read::open_db_root<::vantor::db::db_root_type_key_t>(
            ::vantor::db::read::open_db_page_file(mapped_file_t(directory.data_db_path())),
            ::vantor::db::read::parse_db_metadata_file(::vantor::db::all_features_policy(), index.span()));
        const cancellation_predicate_t cancellation;
        // Loaded once here and shared by all later reports, so reading the images is not part of
        // the generation time.
        const_map_ = images::load_image_map(directory, {}, {}, warnings_, cancellation);
        result_ = make_db_generation_result(
            directory, analysis::db::state_metadata_t{"c", "e", 1, 2, false, false, true}, {}, {}, {}, false);
    }

    // Makes a report with an executor of its own and hands it to the caller. With regenerate set
    // the report is requested anew, which the generation benchmark needs to do the full work in
    // each iteration.
    std::unique_ptr<report::spe_report_t> generate(int workers, bool regenerate)
    {
        quiet_progress_monitor_factory_t factory;
        simple_thread_executor_t executor(factory, static_cast<std::uint64_t>(workers));
        cancellation_predicate_t cancellation;
        analysis_options_t options{};
        options.regenerate_reports = regenerate;
        return report::spe_report_generator_t::generate_report(factory, executor, cancellation, options, *result_,
                                                               *capture_, const_map_, wrapper_);
    }

    const std::set<unique_thread_id_t>& threads() const noexcept { return threads_; }

private:
    // Declared first and therefore destroyed last, after the reader that maps a file beneath it.
    images::testing::entry_root_t root_;
    warning_tracker_t warnings_;
    std::set<unique_thread_id_t> threads_;
    std::unique_ptr<profile::capture_db_reader_t> capture_;
    std::shared_ptr<const images::const_image_map_t> const_map_;
    std::unique_ptr<db_generation_result_t> result_;
    jitdump::jitted_code_map_t jit_map_;
    model::generic_process_model_t processes_;
    images::jitted_code_map_wrapper_t::vm_records_t vms_;
    // Built from the three members above, which must stay declared before it because members are
    // initialised in that order.
    images::jitted_code_map_wrapper_t wrapper_{jit_map_, processes_, vms_};
};

// Builds the capture at the first call and keeps it until exit. The benchmarks call it before
// their loops, so its cost is never timed.
capture_t& shared_capture()
{
    static capture_t capture;
    return capture;
}

const report::spe_report_t& loaded_report()
{
    // Initialising this completes the capture first, so at exit the report is destroyed before the
    // capture it was made from.
    static const auto loaded = shared_capture().generate(8, false);
    return *loaded;
}

void generate(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    auto& capture = shared_capture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(capture.generate(workers, true));
    }
    // Samples per second of wall time, since the benchmark is registered with UseRealTime; the
    // main thread's CPU time would miss the work of the others.
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * sample_count), benchmark::Counter::kIsRate);
}
BENCHMARK(generate)->ArgName("workers")->Arg(1)->Arg(8)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void load(benchmark::State& state)
{
    const auto group_key = profile::profiling_report_group_t{static_cast<std::uint64_t>(state.range(0))};
    const bool annotated = state.range(1) != 0;
    const int workers = static_cast<int>(state.range(2));
    const auto& report = loaded_report();
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, static_cast<std::uint64_t>(workers));
    cancellation_predicate_t cancellation;
    quiet_steps_t progress;
    // Names all eight threads, so no sample is left out because of its thread.
    report::time_and_thread_filter_t filter{shared_capture().threads()};
    report::load_options_t options;
    options.annotate_code = annotated;
    const auto* group = report.get_report_group(group_key);
    std::size_t result_bytes = 0;
    for (auto _ : state) {
        // The previous iteration's data is already freed here, as it goes out of scope at the end
        // of the loop body.
        const auto before = mallinfo2().uordblks;
        auto data = group->load_sample_data(executor, progress, cancellation, filter, {false, false, true}, options);
        // Read while data is still alive: the growth of the allocated bytes is what the result
        // holds. The value of the last iteration is the one reported.
        result_bytes = mallinfo2().uordblks - before;
        benchmark::DoNotOptimize(data);
    }
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * sample_count), benchmark::Counter::kIsRate);
    state.counters["result_MiB"] = static_cast<double>(result_bytes) / (1024.0 * 1024.0);
}
// The product gives 2 * 2 * 4 = 16 runs.
BENCHMARK(load)
    ->ArgNames({"group", "annotated", "workers"})
    ->ArgsProduct({{3, 4}, {0, 1}, {1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Every column of group 3 over every row of a load: the cost of one cell.
void cells(benchmark::State& state)
{
    const auto& report = loaded_report();
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 8);
    cancellation_predicate_t cancellation;
    quiet_steps_t progress;
    const auto* group = report.get_report_group(profile::profiling_report_group_t{3});
    // Loaded once, outside the loop, so that the cell reads alone are timed.
    const auto data = group->load_sample_data(executor, progress, cancellation, {shared_capture().threads()},
                                              {false, false, false}, {});
    const std::size_t columns = group->get_num_columns();
    std::size_t count = 0;
    for (auto _ : state) {
        for (const auto& [uid, row] : data->columns.rows) {
            for (std::size_t c = 0; c < columns; ++c) {
                // The value is used nowhere else; without DoNotOptimize the compiler could drop
                // the work.
                benchmark::DoNotOptimize(group->get_cell_value(c, data->columns.totals, row));
            }
        }
        // Counted per pass rather than per cell, to keep the inner loop free of bookkeeping. With
        // 1000 rows and 158 columns a pass adds 158'000.
        count += data->columns.rows.size() * columns;
    }
    state.counters["cells"] = static_cast<double>(columns);
    // A rate turned upside down, so seconds per cell: 100 million cells in 2 seconds show as 20
    // ns.
    state.counters["time_per_cell"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(cells)->Unit(benchmark::kMillisecond);

} // namespace
