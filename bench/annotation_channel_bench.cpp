// The annotation channel: 100 k records (texts, counter values and CAM jobs
// with two dependencies, in turn) through the pass-two processor into a sink
// that counts the events, fed in chunks of 1 B, 4 KiB and 64 KiB
// (records/s, MB/s).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/warning.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/external/estate_annotate.hpp"

namespace {

using namespace vantor;
using bytes_t = std::vector<std::uint8_t>;

constexpr std::size_t record_count = 100'000;

struct counting_sink_t {
    std::uint64_t events = 0;
    std::uint64_t sum = 0;
    template <class event_t>
    void enqueue(const ozqformat::capture::timestamp_tuple_t& timestamp, event_t&&)
    {
        ++events;
        sum += timestamp.value;
    }
    void add_warning(const std::string&, const std::string&, warning_category_t, warning_severity_t) {}
};

struct no_state_t {};

void put_u32(bytes_t& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void put_packed(bytes_t& out, std::int64_t value)
{
    for (;;) {
        const auto byte = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        const bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
        out.push_back(done ? byte : static_cast<std::uint8_t>(byte | 0x80));
        if (done) {
            return;
        }
    }
}

void put_record(bytes_t& out, std::uint8_t type, const bytes_t& payload)
{
    out.push_back(type);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

const bytes_t& stream()
{
    static const bytes_t bytes = [] {
        bytes_t out;
        put_u32(out, 100);
        put_u32(out, 200);
        const std::string text = "frame rendered in 16.6 ms";
        for (std::size_t i = 0; i < record_count; ++i) {
            const auto t = static_cast<std::int64_t>(1'000'000'000 + 1000 * i);
            bytes_t payload;
            switch (i % 3) {
            case 0:
                put_packed(payload, t);
                put_packed(payload, 1);
                payload.insert(payload.end(), text.begin(), text.end());
                put_record(out, 1, payload);
                break;
            case 1:
                for (const std::int64_t value : {t, std::int64_t{0}, std::int64_t{7}, static_cast<std::int64_t>(i)}) {
                    put_packed(payload, value);
                }
                put_record(out, 9, payload);
                break;
            default:
                for (const std::int64_t value :
                     {std::int64_t{9}, static_cast<std::int64_t>(i), std::int64_t{2}, t, std::int64_t{500}}) {
                    put_packed(payload, value);
                }
                payload.insert(payload.end(), {0x11, 0x22, 0x33, 0x44});
                for (const std::int64_t value : {std::int64_t{-1}, std::int64_t{2}, static_cast<std::int64_t>(i - 1),
                                                 static_cast<std::int64_t>(i - 2)}) {
                    put_packed(payload, value);
                }
                payload.insert(payload.end(), {'j', 'o', 'b'});
                put_record(out, 12, payload);
                break;
            }
        }
        return out;
    }();
    return bytes;
}

void bm_annotation_records(benchmark::State& state)
{
    const bytes_t& bytes = stream();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        no_state_t vm;
        counting_sink_t sink;
        ozqformat::external::estate_annotate_t<no_state_t, counting_sink_t> processor(
            vm, sink, ozqformat::state::external_protocol_t::annotate_1);
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            processor.consume(bytes.data() + at, std::min(chunk, bytes.size() - at));
        }
        processor.finish();
        benchmark::DoNotOptimize(sink.sum);
        if (sink.events != record_count) {
            state.SkipWithError("records lost");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * record_count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(bm_annotation_records)->Arg(1)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

} // namespace
