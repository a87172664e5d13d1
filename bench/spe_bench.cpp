// SPE aux data: the packet decoder over one aux range fed whole, in 4 KiB
// spans and one byte per span (packets/s, records/s), beside perf's own
// arm_spe packet dumper (`perf report -D`) on the same aux data in a
// perf.data file; the SPE data processor of pass two over mapped aux chunks
// of 8 CPUs; and SPE thread-stream records written into a capture database.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analysis/db/codec/spe_sample_payload.hpp"
#include "analysis/db/write/spe/spe_thread_record.hpp"
#include "core/binary_file_sink.hpp"
#include "data-source/spe/spe_range_decoder.hpp"
#include "db/write/db_structure_base.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/pass_two/spe_data_processor.hpp"
#include "temporary_directory.hpp"
#include "testing/spe_writer.hpp"

namespace {

using namespace vantor;
namespace spe_writer = vantor::testing::spe;

// 200 k records of every shape, about 6 MB: one CPU's aux data over a few
// seconds of sampling.
struct aux_data_t {
    spe_writer::bytes_t bytes;
    std::size_t packets = 0;
    std::size_t records = 0;

    // Generates the stream from a fixed seed, then decodes it once to count its records, so the
    // counts used for the rates belong to exactly these bytes.
    aux_data_t()
    {
        spe_writer::spe_writer_t writer;
        for (auto& sample : spe_writer::random_spe_samples(2024, 200000)) {
            // Only kinds that perf's dumper knows, so both read the same packets.
            sample.skipped_packets = std::min<std::size_t>(sample.skipped_packets, 3);
            writer.sample(sample);
        }
        // Padding is added until the size is a multiple of 8. bytes and packets are read after
        // this loop, so both describe the finished stream.
        while (writer.bytes().size() % 8 != 0) {
            writer.padding();
        }
        bytes = writer.bytes();
        packets = writer.packets().size();
        // A list of one span over all the bytes. next returns null at the end of the data, which
        // ends the count.
        spe_writer::span_list_t whole{std::span<const std::uint8_t>(bytes)};
        ds::spe::spe_range_decoder_t decoder(whole);
        while (decoder.next() != nullptr) {
            ++records;
        }
    }
};

// Built on the first call and shared by the decoder and perf benchmarks. They call it before their
// timed loops, so generating the data is not measured.
const aux_data_t& aux_data()
{
    static const aux_data_t data;
    return data;
}

// A span_size of 0 stands for one span over everything; other values cut the same bytes into
// pieces of that size. The span list is made once, outside the timed loop, and refers to the
// static data, which outlives it.
void decode(benchmark::State& state, std::size_t span_size)
{
    const auto& aux = aux_data();
    const auto spans = span_size == 0 ? spe_writer::span_list_t{std::span<const std::uint8_t>(aux.bytes)}
                                      : spe_writer::pieces_of(aux.bytes, span_size);
    for (auto _ : state) {
        // A decoder is used up once next has returned null, so each iteration makes its own.
        ds::spe::spe_range_decoder_t decoder(spans);
        // Summing the program counters and passing the sum to DoNotOptimize keeps the compiler
        // from dropping the decoding as unused work.
        std::uint64_t pcs = 0;
        while (const ds::spe::spe_record_t* record = decoder.next()) {
            pcs += record->pc;
        }
        benchmark::DoNotOptimize(pcs);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(aux.bytes.size()));
    // Ten iterations over 200,000 records in 2 seconds would show as 1,000,000 records/s; packets
    // are scaled the same way.
    state.counters["packets/s"] =
        benchmark::Counter(iterations * static_cast<double>(aux.packets), benchmark::Counter::kIsRate);
    state.counters["records/s"] =
        benchmark::Counter(iterations * static_cast<double>(aux.records), benchmark::Counter::kIsRate);
}

void BM_spe_decode_whole(benchmark::State& state)
{
    decode(state, 0);
}
BENCHMARK(BM_spe_decode_whole)->Unit(benchmark::kMillisecond);

void BM_spe_decode_4k_spans(benchmark::State& state)
{
    decode(state, 4096);
}
BENCHMARK(BM_spe_decode_4k_spans)->Unit(benchmark::kMillisecond);

void BM_spe_decode_1_byte_spans(benchmark::State& state)
{
    // With one byte per span, each packet longer than a byte crosses a span boundary, which makes
    // this the hardest split for the decoder.
    decode(state, 1);
}
BENCHMARK(BM_spe_decode_1_byte_spans)->Unit(benchmark::kMillisecond);

// perf reads the same aux data from a perf.data file and prints every
// packet; its output goes to /dev/null.
void BM_perf_report_dump(benchmark::State& state)
{
    // The shell returns a non-zero status when it cannot run perf. Checking first skips the
    // benchmark before any data is generated or written.
    if (std::system("perf version >/dev/null 2>&1") != 0) {
        state.SkipWithError("perf is not installed");
        return;
    }
    const auto& aux = aux_data();
    testing::temporary_directory_t dir;
    const auto file = dir.path() / "spe.data";
    {
        // The inner block destroys the stream at its end, so the file is flushed and closed before
        // perf opens it.
        const auto data = spe_writer::arm_spe_perf_data({aux.bytes});
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const std::string command = "perf report -D -i " + file.string() + " >/dev/null 2>&1";
    for (auto _ : state) {
        // The time includes starting a shell and perf in each iteration, not just the dumping of
        // packets.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("perf report -D failed");
            return;
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    // Counts the aux bytes alone, not the rest of the perf.data file, so the figure compares with
    // that of the decoder.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(aux.bytes.size()));
    state.counters["packets/s"] =
        benchmark::Counter(iterations * static_cast<double>(aux.packets), benchmark::Counter::kIsRate);
}
// perf runs in a child process, whose CPU time is not counted for this one, so wall time is used.
BENCHMARK(BM_perf_report_dump)->Unit(benchmark::kMillisecond)->UseRealTime();

// The processor of pass two over 8 CPUs of 25 k records each, mapped in
// place from a data file in spe_aux chunks of 64 KiB: every record loaded,
// decoded, timed between its AUX records, given its task (a switch every
// 100 records) and handed to an output that only counts. The replay flushes
// it every millisecond of capture time.
class counting_output_t final : public ozqformat::pass_two::spe_event_output_t {
public:
    // Reads just the program counter from the event. The count is later compared with the number
    // of records written, and the sum keeps the work from being optimised away.
    void record(std::int64_t, ozqformat::events::spe_record_event_t&& event) override
    {
        ++records;
        pcs += event.pc;
    }
    // Bookmarks and warnings are dropped without a count, so a run that raises warnings still
    // passes if its record count is right.
    void bookmark(std::int64_t, ozqformat::events::annotation_bookmark_event_t&&) override {}
    void warning(std::int64_t, ozqformat::events::warning_event_t<std::optional<task_id_t>>&&) override {}

    std::uint64_t records = 0;
    std::uint64_t pcs = 0;
};

void BM_spe_processor_8_cpus(benchmark::State& state)
{
    using namespace ozqformat;
    constexpr std::uint32_t cpu_count = 8;
    constexpr std::size_t records_per_cpu = 25000;
    constexpr std::uint64_t chunk_size = 64 * 1024;
    constexpr std::uint64_t range_size = 256 * 1024;
    constexpr std::int64_t record_spacing_ns = 1000;

    testing::temporary_directory_t dir;
    capture::data_mapping_set_t files(dir.path());
    capture::detail::aux_data_loader_t::chunks_by_cpu_t chunks;
    pass_two::spe_data_processor_t::aux_ranges_t ranges;
    pass_two::spe_data_processor_t::event_indexes_t markers;
    // Switch times per CPU, in rising order, which lets the replay walk them with one index per
    // CPU.
    std::vector<std::vector<std::int64_t>> switch_times(cpu_count);
    std::uint64_t record_total = 0;
    {
        spe_writer::bytes_t file;
        for (std::uint32_t cpu = 0; cpu < cpu_count; ++cpu) {
            spe_writer::spe_writer_t writer;
            std::vector<std::uint64_t> record_ends;
            auto samples = spe_writer::random_spe_samples(cpu + 1, records_per_cpu);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i].pc = 0x400000 + i * 4;
                samples[i].timestamp = 1'000'000 + i * record_spacing_ns;
                // The samples carry no context of their own, so the switches appended during the
                // replay are what names the tasks here.
                samples[i].context.reset();
                writer.sample(samples[i]);
                record_ends.push_back(writer.bytes().size());
                if (i % 100 == 0) {
                    // One nanosecond before the record, so that the record itself already falls
                    // under the new task: record 100 has time 1,100,000 and its switch 1,099,999.
                    switch_times[cpu].push_back(static_cast<std::int64_t>(*samples[i].timestamp) - 1);
                }
            }
            record_total += samples.size();
            const spe_writer::bytes_t& bytes = writer.bytes();
            // file.size() is still the size before this CPU's bytes are appended, so it is where
            // they will start in the file; at is the offset within the CPU's own data. The last
            // chunk may be short: 150,000 bytes give chunks of 65,536, 65,536 and 18,928.
            for (std::uint64_t at = 0; at < bytes.size(); at += chunk_size) {
                const std::uint64_t n = std::min<std::uint64_t>(chunk_size, bytes.size() - at);
                chunks[cpu].push_back({0, file.size() + at, n, at, n});
            }
            // Ranges of about 256 KiB end at record boundaries, each reported
            // by an AUX record stamped just after its last record.
            std::uint64_t range_start = 0;
            // A range closes at the first record end that brings it to 256 KiB or more, so it can
            // exceed that by part of a record. The last record closes whatever remains, however
            // short.
            for (std::size_t i = 0; i < record_ends.size(); ++i) {
                if (record_ends[i] - range_start >= range_size || i + 1 == record_ends.size()) {
                    ranges[cpu].push_back({range_start, record_ends[i] - range_start});
                    // The time is one spacing after the range's last record: a range ending with
                    // record 999, at 1,999,000, gets 2,000,000. The end offset matches the end of
                    // the range pushed above.
                    markers[cpu].push_back(
                        {1'000'000 + static_cast<std::int64_t>(i + 1) * record_spacing_ns, record_ends[i], 0});
                    range_start = record_ends[i];
                }
            }
            // Must come after the chunk loop, which takes the file's size as this CPU's start.
            file.insert(file.end(), bytes.begin(), bytes.end());
        }
        std::ofstream out(files.file_path(0), std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    // Record timestamps, AUX times and switch times are all written on one scale, so a mapping
    // that shifted the records would put them under other tasks.
    capture::timesync_info_t timesync;
    timesync.spe_timestamp_mapper = capture::spe_sync_mapping_t{{{0, 0}}, 1, 1, 0};
    const capture::spe_timestamp_mapper_t mapper(timesync);
    const std::int64_t end = 1'000'000 + static_cast<std::int64_t>(records_per_cpu) * record_spacing_ns;

    std::uint64_t emitted = 0;
    for (auto _ : state) {
        // Every iteration replays capture time from the start, so the cursor left at the end by
        // the previous one is set back.
        timesync.spe_timestamp_mapper->cursor = 0;
        counting_output_t output;
        pass_two::spe_data_processor_t processor(capture::detail::aux_data_loader_t(files, chunks), ranges, markers,
                                                 mapper, output);
        std::vector<std::size_t> next_switch(cpu_count, 0);
        // Switches up to a millisecond past until are appended before the flush to until, so the
        // processor knows the tasks ahead of the records it emits. The round at 1,000,000 appends
        // the switches from 1,099,999 to 1,999,999, ten per CPU.
        for (std::int64_t until = 0; until <= end; until += 1'000'000) {
            for (std::uint32_t cpu = 0; cpu < cpu_count; ++cpu) {
                auto& times = switch_times[cpu];
                for (; next_switch[cpu] < times.size() && times[next_switch[cpu]] < until + 1'000'000;
                     ++next_switch[cpu]) {
                    if (times[next_switch[cpu]] >= until) {
                        // The second number cycles through seven values: on CPU 3, switch 7 gives
                        // 103 and 100, as switch 0 did.
                        processor.append_spe_context(
                            cpu, times[next_switch[cpu]],
                            task_id_t{100 + cpu, static_cast<std::uint32_t>(100 + next_switch[cpu] % 7)});
                    }
                }
            }
            processor.flush(until);
        }
        // Emits what is still held back after the last regular flush, at 26,000,000.
        processor.flush(INT64_MAX);
        emitted = output.records;
        benchmark::DoNotOptimize(output.pcs);
    }
    // Lost records would make the processor look faster than it is, so a wrong count in the last
    // iteration fails the benchmark instead of giving a rate.
    if (emitted != record_total) {
        state.SkipWithError("not every record was emitted");
        return;
    }
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(record_total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_spe_processor_8_cpus)->Unit(benchmark::kMillisecond);

// 1 M SPE records into 16 thread streams of a capture database on disk,
// each with three counters, half with a delta.
void BM_spe_thread_records_written(benchmark::State& state)
{
    constexpr std::int64_t record_count = 1000000;
    constexpr int thread_count = 16;
    // One payload serves all records, so building it is not part of the timed loop.
    codec::spe_sample_payload_t payload;
    payload.counters = {{0, 120}, {1, 20}, {2, 9}};
    payload.events = 0x42;
    payload.data_source = 0x10;
    payload.operation_type = {1, 0x2};
    payload.present_fields = 7;
    for (auto _ : state) {
        // Declared before the root and the streams, so it is destroyed after them. Creating and
        // removing the directory falls within the timed iteration.
        testing::temporary_directory_t dir;
        using root_t = db::write::capture_db_root_t<>;
        auto root = std::make_unique<root_t>(
            db::all_features_policy(), std::make_unique<binary_file_sink_t>(dir.path() / "index.db"),
            std::make_unique<binary_file_sink_t>(dir.path() / "data.db"), db::db_data_chunk_alignment);
        const auto top = root->get_or_add_directory(db::db_root_type_key_t::spe);
        const auto vm = root->get_or_add_directory(top, 0);
        std::vector<std::unique_ptr<root_t::stream_writer_type>> streams;
        for (int t = 0; t < thread_count; ++t) {
            streams.push_back(root->create_stream(vm, static_cast<std::uint64_t>(t + 1)));
        }
        for (std::int64_t i = 0; i < record_count; ++i) {
            // Addresses repeat after 65,536 records. As 8 divides the 16 streams, the first field
            // is constant within a stream: streams 3 and 11 always write 3.
            const analysis::db::write::spe_thread_record_header_t header{static_cast<std::uint32_t>(i & 7),
                                                                         0x400000 + (i & 0xFFFF) * 4, 57, 0};
            // Odd records have a delta, and the stream number has the same parity as the record,
            // so odd streams have one throughout and even streams none. Record 19 goes to stream 3
            // at time 1900 with a delta of 1019.
            const std::optional<std::int64_t> delta =
                (i & 1) ? std::optional<std::int64_t>(1000 + (i & 255)) : std::nullopt;
            analysis::db::write::write_spe_thread_record(*streams[static_cast<std::size_t>(i % thread_count)], i * 100,
                                                         static_cast<std::uint64_t>(i), header, payload, delta);
        }
        // Closing is timed too, streams before their root, so the rate covers finishing the
        // database and not just filling it.
        for (auto& stream : streams) {
            stream->close();
        }
        root->close();
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * record_count, benchmark::Counter::kIsRate);
}
// Wall time includes waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_spe_thread_records_written)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
