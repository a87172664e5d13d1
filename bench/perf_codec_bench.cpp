// The perf record codec over a real recording packed as a capture stores it:
// words per second through the word reader; records per second through the
// trailer, the attribute lookup and the time cache (the work pass one does
// for every record), repeated to 10 M records; beside `perf script -D` on the
// same perf.data in the same run. Also the time mappers: timestamp tuples,
// and SPE timer counts moving forward or at random.
//
// The recording is made when the benchmarks start (`perf record` of a shell
// loop, as root); without perf the record benchmarks report an error.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "data-source/perf/codec/perf_record_parsers.hpp"
#include "data-source/perf/codec/sample_id_cache.hpp"
#include "data-source/perf/codec/sample_id_extractor.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/capture/timestamp_mapper.hpp"
#include "ozqformat/codec/frame_readers.hpp"
#include "ozqformat/state/perf_state_tracker.hpp"
#include "testing/perf_data_file.hpp"
#include "testing/perf_record_encoder.hpp"

namespace {

using namespace vantor;
using namespace vantor::ds::perf;
using ozqformat::codec::frame_iterator_t;

// A recording of a shell that starts 300 processes, sampled every 10 us of
// CPU time with callchains: about 25,000 records of every common kind.
struct recording_t {
    std::filesystem::path directory;
    std::filesystem::path data;
    std::string error;
    testing::perf_data_file_t file;
    std::vector<std::uint8_t> packed; // every record's words, packed, back to back
    ozqformat::state::perf_state_tracker_t tracker;
    std::size_t words = 0;

    recording_t()
    {
        char pattern[] = "/tmp/vantor-perf-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        directory = pattern;
        data = directory / "bench.data";
        const std::string command = "perf record -q -o " + data.string() +
                                    " -e cpu-clock -e task-clock -c 10000 -g --sample-cpu -- sh -c "
                                    "'i=0; while [ $i -lt 300 ]; do /bin/true; i=$((i+1)); done' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 || !std::filesystem::exists(data)) {
            error = "perf record failed (not installed, or perf_event_open refused)";
            return;
        }
        file = testing::read_perf_data(data);
        for (std::size_t i = 0; i < file.attributes.size(); ++i) {
            const auto key = static_cast<std::uint32_t>(i + 1);
            ozqformat::state::check_perf_attr_key(tracker, key, file.attributes[i].attr);
            for (const std::uint64_t id : file.attributes[i].ids) {
                tracker.key_for_id[id] = key;
            }
        }
        for (const auto& record : file.records) {
            const auto bytes = testing::pack_perf_record_bytes(record.bytes);
            packed.insert(packed.end(), bytes.begin(), bytes.end());
            words += record.bytes.size() / 8;
        }
    }
    recording_t(const recording_t&) = delete;
    recording_t& operator=(const recording_t&) = delete;
    ~recording_t()
    {
        if (!directory.empty()) {
            std::filesystem::remove_all(directory);
        }
    }
};

const recording_t& recording()
{
    static const recording_t instance;
    return instance;
}

// What pass one does with one record: find its attribute, CPU and time.
std::uint64_t scan_record(frame_iterator_t& it, const ozqformat::state::perf_state_tracker_t& tracker,
                          sample_id_cache_t& cache)
{
    const auto header = static_cast<std::uint64_t>(ozqformat::codec::read_packed_int(perf_record_value_label, it));
    const auto type = static_cast<perf_record_type_t>(static_cast<std::uint32_t>(header));
    perf_record_word_reader_t<frame_iterator_t> reader(it, ((header >> 48) + 7) / 8);
    const std::uint64_t common = tracker.id_bits;
    if (type == perf_record_type_t::sample) {
        // The common sample_type has ID after IP, TID and TIME.
        reader.read_word();
        const std::uint64_t pid_tid = reader.read_word();
        const std::uint64_t time = reader.read_word();
        const std::uint64_t id = (common & perf_sample_id) != 0 ? reader.read_word() : 0;
        const perf_event_attr_t* attribute = attribute_for_id(tracker, id);
        const std::uint64_t cpu =
            attribute != nullptr && (attribute->sample_type & perf_sample_cpu) != 0 ? reader.read_word() : 0;
        const auto stamp = cache.lookup_or_update_sample(static_cast<std::uint32_t>(cpu), time, attribute);
        reader.skip_rest();
        return stamp.value + pid_tid;
    }
    if (type == perf_record_type_t::comm || type == perf_record_type_t::mmap || type == perf_record_type_t::mmap2) {
        const std::size_t fixed = type == perf_record_type_t::comm ? 1 : (type == perf_record_type_t::mmap ? 4 : 8);
        for (std::size_t i = 0; i < fixed; ++i) {
            reader.read_word();
        }
        benchmark::DoNotOptimize(parse_packed_string(reader));
    }
    const perf_sample_id_t sample_id = extract_sample_id(common, tracker, reader);
    const std::uint32_t cpu = sample_id.attribute != nullptr ? sample_id.cpu : 0;
    return cache.lookup_or_update_sample(cpu, sample_id.time, sample_id.attribute).value;
}

void perf_record_words(benchmark::State& state)
{
    const recording_t& r = recording();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    for (auto _ : state) {
        frame_iterator_t it(r.packed);
        perf_record_word_reader_t<frame_iterator_t> reader(it, r.words + 1);
        std::uint64_t sum = 0;
        while (reader.has_word()) {
            sum += reader.read_word();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * r.words));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.packed.size()));
}
BENCHMARK(perf_record_words)->Unit(benchmark::kMillisecond);

constexpr std::size_t records_per_run = 10'000'000;

void perf_record_scan_10m(benchmark::State& state)
{
    const recording_t& r = recording();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const std::size_t passes = records_per_run / r.file.records.size() + 1;
    for (auto _ : state) {
        sample_id_cache_t cache;
        std::uint64_t sum = 0;
        for (std::size_t pass = 0; pass < passes; ++pass) {
            frame_iterator_t it(r.packed);
            while (it.remaining() > 0) {
                sum += scan_record(it, r.tracker, cache);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["records"] = static_cast<double>(passes * r.file.records.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * passes * r.file.records.size()));
}
BENCHMARK(perf_record_scan_10m)->Unit(benchmark::kMillisecond)->Iterations(1);

// One pass over the recording, to set beside perf's own reading of the file.
void perf_record_scan_recording(benchmark::State& state)
{
    const recording_t& r = recording();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    for (auto _ : state) {
        sample_id_cache_t cache;
        frame_iterator_t it(r.packed);
        std::uint64_t sum = 0;
        while (it.remaining() > 0) {
            sum += scan_record(it, r.tracker, cache);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * r.file.records.size()));
}
BENCHMARK(perf_record_scan_recording)->Unit(benchmark::kMillisecond);

// perf script -D on the same recording: perf reads, orders and prints every
// record (output to /dev/null), whole process included.
void perf_script_dump(benchmark::State& state)
{
    const recording_t& r = recording();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const std::string command = "perf script -D -i " + r.data.string() + " >/dev/null 2>&1";
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("perf script -D failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * r.file.records.size()));
}
BENCHMARK(perf_script_dump)->Unit(benchmark::kMillisecond)->UseManualTime();

void timestamp_mapper_map(benchmark::State& state)
{
    using namespace ozqformat::capture;
    timesync_info_t info;
    info.monotonic_base = 1'000'000'000;
    info.perf_clock_base = 5'000'000'000;
    info.earliest_monotonic_delta = 1000;
    const timestamp_mapper_t mapper(info);
    std::vector<timestamp_tuple_t> tuples;
    std::mt19937_64 random(7);
    const clock_source_t sources[] = {clock_source_t::perf, clock_source_t::monotonic, clock_source_t::delta,
                                      clock_source_t::daemon};
    for (int i = 0; i < 4096; ++i) {
        tuples.push_back({sources[random() % 4], 1'000'000'000 + random() % 10'000'000'000ull});
    }
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (const timestamp_tuple_t& tuple : tuples) {
            sum += static_cast<std::int64_t>(mapper.map(tuple));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tuples.size()));
}
BENCHMARK(timestamp_mapper_map);

// 1000 sync points 1 ms of a 24 MHz timer apart; counts forward through them
// or at random, each lookup from where the last one left the cursor.
void map_sync_count(benchmark::State& state)
{
    using namespace ozqformat::capture;
    spe_sync_mapping_t mapping;
    for (std::uint64_t i = 0; i < 1000; ++i) {
        mapping.sync_points.push_back({24'000 * i, 1'000'000 * i + (i % 7)});
    }
    mapping.ns_per_tick_num = 125;
    mapping.ns_per_tick_den = 3;
    std::vector<std::uint64_t> counts;
    std::mt19937_64 random(11);
    for (std::uint64_t i = 0; i < 65536; ++i) {
        counts.push_back(state.range(0) == 0 ? i * 366 : random() % 24'000'000);
    }
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const std::uint64_t count : counts) {
            sum += mapping.map_sync_count(count);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * counts.size()));
    state.SetLabel(state.range(0) == 0 ? "forward" : "random");
}
BENCHMARK(map_sync_count)->Arg(0)->Arg(1);

} // namespace
