// The ftrace channels' decoding: trace lines of the "FTRACE 1" text channel
// in lines per second, and ring-buffer pages of the "FTRACE 2" channel in
// pages and records per second, each through the channel's processor into a
// sink that only keeps the times, as pass one does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "data-source/ftrace/tracepoint_format.hpp"
#include "ozqformat/external/estate_ftrace_v1.hpp"
#include "ozqformat/external/estate_ftrace_v2.hpp"
#include "testing/ftrace_page_writer.hpp"

namespace {

using namespace vantor::ozqformat;

struct no_state_t {};

// Keeps the latest time of what it is handed.
struct time_sink_t {
    std::uint64_t records = 0;
    std::uint64_t latest = 0;
    void observe_timestamp(const capture::timestamp_tuple_t& t)
    {
        ++records;
        latest = t.value;
    }
    void add_warning(const std::string&, const std::string&, vantor::warning_category_t, vantor::warning_severity_t) {}
};

// A kernel trace of scheduler switches, idle changes and markers, as the
// trace pipe prints them.
std::string trace_text(std::size_t lines)
{
    static const char* const bodies[] = {
        "sched_switch: prev_comm=kworker/u16:3 prev_pid=2231 prev_prio=120 prev_state=I ==> next_comm=swapper/3 "
        "next_pid=0 next_prio=120",
        "cpu_idle: state=1 cpu_id=3",
        "cpu_idle: state=4294967295 cpu_id=3",
        "tracing_mark_write: B|4242|Choreographer#doFrame 1234567",
    };
    std::string text;
    std::uint64_t micros = 12'345'000'000;
    for (std::size_t i = 0; i < lines; ++i) {
        micros += 37;
        text += "     kworker/u16:3-2231    [003] d..2.  " + std::to_string(micros / 1'000'000) + "." +
                std::to_string(1'000'000 + micros % 1'000'000).substr(1) + ": " + bodies[i % 4] + "\n";
    }
    return text;
}

void text_lines(benchmark::State& state)
{
    constexpr std::size_t lines = 10'000;
    const std::string text = trace_text(lines);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (auto _ : state) {
        no_state_t none;
        time_sink_t sink;
        external::estate_ftrace_v1_t<no_state_t, time_sink_t> channel(none, sink);
        // The daemon's frames cut lines anywhere.
        for (std::size_t at = 0; at < text.size(); at += 4000) {
            channel.consume(bytes + at, std::min<std::size_t>(4000, text.size() - at));
        }
        benchmark::DoNotOptimize(sink.latest);
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(text_lines)->Unit(benchmark::kMillisecond);

// Full kernel pages of sched_switch-sized records (64 bytes, type_len 16)
// and idle records (16 bytes), with a time extension now and then.
std::vector<std::uint8_t> trace_pages(std::size_t pages, std::uint64_t& records)
{
    constexpr std::size_t data_size = 4080;
    std::vector<std::uint8_t> out;
    records = 0;
    for (std::size_t p = 0; p < pages; ++p) {
        vantor::testing::ftrace_page_writer_t page(1'000'000'000 + p * 1'000'000);
        for (std::size_t i = 0;; ++i) {
            const std::size_t payload = i % 3 == 0 ? 64 : 16;
            const bool extend = i % 17 == 16;
            if (page.event_bytes() + 4 + payload + (extend ? 8 : 0) > data_size) {
                break;
            }
            if (extend) {
                page.extend(5, 1);
            }
            page.data(250, std::vector<std::uint8_t>(payload, 0x5A));
            ++records;
        }
        const std::vector<std::uint8_t> bytes = page.bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

void page_walk(benchmark::State& state)
{
    constexpr std::size_t pages = 1'000;
    std::uint64_t records = 0;
    const std::vector<std::uint8_t> bytes = trace_pages(pages, records);
    const external::ftrace_v2_page_layout_t layout = external::check_ftrace_v2_header(
        vantor::ds::ftrace::parse_header_page(vantor::testing::ftrace_header_page_text),
        vantor::ds::ftrace::parse_header_event(vantor::testing::ftrace_header_event_text));
    for (auto _ : state) {
        no_state_t none;
        time_sink_t sink;
        external::estate_ftrace_v2_t<no_state_t, time_sink_t> channel(none, sink, layout, 3);
        // Frames of the daemon's size, not aligned to pages.
        for (std::size_t at = 0; at < bytes.size(); at += 65'000) {
            channel.consume(bytes.data() + at, std::min<std::size_t>(65'000, bytes.size() - at));
        }
        benchmark::DoNotOptimize(sink.latest);
    }
    state.counters["pages/s"] =
        benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(page_walk)->Unit(benchmark::kMillisecond);

} // namespace
