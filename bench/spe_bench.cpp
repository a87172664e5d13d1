// SPE aux data: the packet decoder over one aux range fed whole, in 4 KiB
// spans and one byte per span (packets/s, records/s), beside perf's own
// arm_spe packet dumper (`perf report -D`) on the same aux data in a
// perf.data file; and SPE thread-stream records written into a capture
// database.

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

    aux_data_t()
    {
        spe_writer::spe_writer_t writer;
        for (auto& sample : spe_writer::random_spe_samples(2024, 200000)) {
            // Only kinds that perf's dumper knows, so both read the same packets.
            sample.skipped_packets = std::min<std::size_t>(sample.skipped_packets, 3);
            writer.sample(sample);
        }
        while (writer.bytes().size() % 8 != 0) {
            writer.padding();
        }
        bytes = writer.bytes();
        packets = writer.packets().size();
        spe_writer::span_list_t whole{std::span<const std::uint8_t>(bytes)};
        ds::spe::spe_range_decoder_t decoder(whole);
        while (decoder.next() != nullptr) {
            ++records;
        }
    }
};

const aux_data_t& aux_data()
{
    static const aux_data_t data;
    return data;
}

void decode(benchmark::State& state, std::size_t span_size)
{
    const auto& aux = aux_data();
    const auto spans = span_size == 0 ? spe_writer::span_list_t{std::span<const std::uint8_t>(aux.bytes)}
                                      : spe_writer::pieces_of(aux.bytes, span_size);
    for (auto _ : state) {
        ds::spe::spe_range_decoder_t decoder(spans);
        std::uint64_t pcs = 0;
        while (const ds::spe::spe_record_t* record = decoder.next()) {
            pcs += record->pc;
        }
        benchmark::DoNotOptimize(pcs);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(aux.bytes.size()));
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
    decode(state, 1);
}
BENCHMARK(BM_spe_decode_1_byte_spans)->Unit(benchmark::kMillisecond);

// perf reads the same aux data from a perf.data file and prints every
// packet; its output goes to /dev/null.
void BM_perf_report_dump(benchmark::State& state)
{
    if (std::system("perf version >/dev/null 2>&1") != 0) {
        state.SkipWithError("perf is not installed");
        return;
    }
    const auto& aux = aux_data();
    testing::temporary_directory_t dir;
    const auto file = dir.path() / "spe.data";
    {
        const auto data = spe_writer::arm_spe_perf_data({aux.bytes});
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const std::string command = "perf report -D -i " + file.string() + " >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("perf report -D failed");
            return;
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(aux.bytes.size()));
    state.counters["packets/s"] =
        benchmark::Counter(iterations * static_cast<double>(aux.packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_perf_report_dump)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1 M SPE records into 16 thread streams of a capture database on disk,
// each with three counters, half with a delta.
void BM_spe_thread_records_written(benchmark::State& state)
{
    constexpr std::int64_t record_count = 1000000;
    constexpr int thread_count = 16;
    codec::spe_sample_payload_t payload;
    payload.counters = {{0, 120}, {1, 20}, {2, 9}};
    payload.events = 0x42;
    payload.data_source = 0x10;
    payload.operation_type = {1, 0x2};
    payload.present_fields = 7;
    for (auto _ : state) {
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
            const analysis::db::write::spe_thread_record_header_t header{static_cast<std::uint32_t>(i & 7),
                                                                         0x400000 + (i & 0xFFFF) * 4, 57, 0};
            const std::optional<std::int64_t> delta =
                (i & 1) ? std::optional<std::int64_t>(1000 + (i & 255)) : std::nullopt;
            analysis::db::write::write_spe_thread_record(*streams[static_cast<std::size_t>(i % thread_count)], i * 100,
                                                         static_cast<std::uint64_t>(i), header, payload, delta);
        }
        for (auto& stream : streams) {
            stream->close();
        }
        root->close();
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * record_count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_spe_thread_records_written)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
