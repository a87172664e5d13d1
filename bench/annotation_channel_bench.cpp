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
#include "testing/annotation_writer.hpp"

namespace {

using namespace vantor;
using bytes_t = std::vector<std::uint8_t>;

// Also the number of events expected in the sink, since each record must yield exactly one.
constexpr std::size_t record_count = 100'000;

// Drops the payloads and keeps a count, which exposes lost records, and a timestamp sum, which
// gives the optimizer a result it must keep. Warnings are ignored, so a rejected record shows up
// just as a missing event.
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

// Built on the first call and then shared by all chunk sizes, outside the timed loop.
const bytes_t& stream()
{
    static const bytes_t bytes = [] {
        testing::annotation_writer_t out(100, 200);
        for (std::size_t i = 0; i < record_count; ++i) {
            const auto t = static_cast<std::int64_t>(1'000'000'000 + 1000 * i);
            const auto n = static_cast<std::int64_t>(i);
            switch (i % 3) {
            case 0:
                out.record(1).number(t).number(1).text("frame rendered in 16.6 ms");
                break;
            case 1:
                out.record(9).number(t).number(0).number(7).number(n);
                break;
            default:
                // Jobs fall on i = 2, 5, 8 and so on. The 2 before the last two numbers is the
                // dependency count: i = 5 depends on 4 and 3, and the smallest, i = 2, on 1 and 0,
                // so no id goes negative.
                out.record(12).number(9).number(n).number(2).number(t).number(500).raw({0x11, 0x22, 0x33, 0x44});
                out.number(-1).number(2).number(n - 1).number(n - 2).text("job");
                break;
            }
        }
        return out.bytes();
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
        // Created anew per pass, so no parse state carries over from the previous one.
        ozqformat::external::estate_annotate_t<no_state_t, counting_sink_t> processor(
            vm, sink, ozqformat::state::external_protocol_t::annotate_1);
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            // The last chunk may be shorter. With a chunk of 1, every longer field is split across
            // calls, so the processor has to keep partial records between them.
            processor.consume(bytes.data() + at, std::min(chunk, bytes.size() - at));
        }
        // Must come before the count is checked, so that the stream has been ended.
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
