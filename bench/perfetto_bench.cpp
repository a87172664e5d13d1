// The "PERFETTO" channel's packet parser on 64 MiB of render-stage packets,
// fed whole and in 4 KiB chunks (packets/s, MB/s), beside protobuf's own
// one-shot Trace::ParseFromArray of the same bytes; the render-stage name
// classifiers (calls/s); and pass two's channel processor on timed render
// stages, its events and definitions written through the database writer
// into real files (packets/s).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data-source/perfetto/render_stage_names.hpp"
#include "data-source/perfetto/trace_packet_parser.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/external/estate_perfetto.hpp"
#include "pass_two_writer_fixture.hpp"
#include "protos/perfetto_trace.pb.h"
#include "testing/protobuf_writer.hpp"

namespace {

using vantor::ds::perfetto::trace_packet_parser_t;
using vantor::testing::protobuf_writer_t;

// Framed packets stored back to back, with their count. The count cannot be had from the byte
// size, as packets differ in length, and report() needs both.
struct render_stage_trace_t {
    std::vector<std::uint8_t> bytes;
    std::size_t packets = 0;
};

// Render stages as a GPU producer writes them: a sequence's interned
// references, handles, and a label on every fourth event.
const render_stage_trace_t& render_stage_trace()
{
    // Built once, on the first call, and then shared by the parser benchmarks and the protobuf
    // one, so they read identical bytes. Every value follows from the packet number, which makes
    // the trace the same in each run.
    static const render_stage_trace_t trace = [] {
        constexpr std::size_t size = std::size_t{64} << 20;
        render_stage_trace_t out;
        // The loop stops only after the size has been reached, so the last frame may run past it.
        // The 256 spare bytes take up that overshoot without a reallocation.
        out.bytes.reserve(size + 256);
        std::uint64_t time = 1'000'000'000;
        while (out.bytes.size() < size) {
            const std::uint64_t n = out.packets;
            // The step lies between 1000 and 1976, so timestamps strictly increase but are not
            // evenly spaced.
            time += 1000 + n % 977;
            protobuf_writer_t event;
            // The divisions and remainders make some values repeat and others change: n / 8 is the
            // same for eight packets in a row, while 1 + n % 3 runs through 1, 2, 3.
            event.varint(1, n).varint(2, 2000 + n % 5000).varint(5, 0xAB00000000001234).varint(10, n / 8);
            event.varint(11, 0).varint(13, 1 + n % 3).varint(14, 1 + n % 5).varint(8, 0x7F0000001000 + n % 64);
            event.varint(9, 0xFF00000000000000 | (n % 256)).varint(12, 0x7F0000200000 + n % 16);
            if (n % 4 == 0) {
                event.message(6, protobuf_writer_t().string(1, "Labels").string(2, "frame pass"));
            }
            const auto packet =
                protobuf_writer_t().varint(8, time).varint(10, 1 + n % 2).varint(13, 2).message(53, event).data();
            // Each packet is framed as one entry of a Trace message. Frames put end to end
            // therefore form a valid Trace themselves, which is what lets protobuf parse the whole
            // buffer in one call.
            const auto frame = vantor::testing::perfetto_packet_frame(packet);
            out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
            ++out.packets;
        }
        return out;
    }();
    return trace;
}

// Call it after the loop, when the iteration count is final. The totals cover all iterations, and
// the library turns them into rates.
void report(benchmark::State& state, const render_stage_trace_t& trace)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * trace.packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * trace.bytes.size()));
}

// Feeds the trace in pieces of chunk_size bytes, which must not be 0 or the outer loop would never
// advance. Chunk borders ignore packet borders, so one parser has to live through a whole pass to
// join a packet that is split over two chunks.
void parse_in_chunks(benchmark::State& state, std::size_t chunk_size)
{
    const auto& trace = render_stage_trace();
    for (auto _ : state) {
        trace_packet_parser_t parser;
        std::uint64_t sum = 0;
        for (std::size_t begin = 0; begin < trace.bytes.size(); begin += chunk_size) {
            // The last piece is cut to what is left, so the span never reaches past the buffer.
            std::span<const std::uint8_t> input(trace.bytes.data() + begin,
                                                std::min(chunk_size, trace.bytes.size() - begin));
            // One call hands back at most one packet together with the input it has not read, so a
            // chunk holding many packets takes many calls. When a chunk ends inside a packet, the
            // call returns no packet and the next chunk continues it.
            while (!input.empty()) {
                const auto result = parser.parse(input);
                if (result.packet) {
                    // Dereferenced without a test because the generator gives every packet a
                    // timestamp. A trace with packets lacking one would need a check here. The sum
                    // keeps the parsed result in use.
                    sum += *result.packet->timestamp;
                }
                input = result.rest;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    report(state, trace);
}

void perfetto_parser_whole(benchmark::State& state)
{
    // With the full size as the chunk the outer loop runs once. Asking for the size also builds
    // the trace before the timed loop begins.
    parse_in_chunks(state, render_stage_trace().bytes.size());
}
BENCHMARK(perfetto_parser_whole)->Unit(benchmark::kMillisecond);

void perfetto_parser_4k_chunks(benchmark::State& state)
{
    parse_in_chunks(state, 4096);
}
BENCHMARK(perfetto_parser_4k_chunks)->Unit(benchmark::kMillisecond);

// protobuf's runtime on the same bytes at once, every packet in one Trace.
void protobuf_trace_parse_from_array(benchmark::State& state)
{
    const auto& trace = render_stage_trace();
    for (auto _ : state) {
        // Created inside the loop, so allocating and freeing the message objects belongs to the
        // measured time.
        perfetto::protos::Trace parsed;
        // ParseFromArray takes its length as an int; 64 MiB is 67,108,864 bytes, far below the
        // limit of 2,147,483,647.
        if (!parsed.ParseFromArray(trace.bytes.data(), static_cast<int>(trace.bytes.size()))) {
            state.SkipWithError("the trace did not parse");
            return;
        }
        benchmark::DoNotOptimize(parsed.packet_size());
    }
    report(state, trace);
}
BENCHMARK(protobuf_trace_parse_from_array)->Unit(benchmark::kMillisecond);

void render_stage_name_classifiers(benchmark::State& state)
{
    // Literals early and late in the tables, capitals, and misses.
    const std::vector<std::string_view> names{"fragment",
                                              "Vertex",
                                              "non-fragment",
                                              "binning",
                                              "generate mipmap",
                                              "acceleration structure copy from memory",
                                              "acceleration structure update",
                                              "TRACE_RAYS",
                                              "fragment shader",
                                              "Mali fragment queue",
                                              ""};
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (const auto name : names) {
            sum += static_cast<std::int64_t>(vantor::ds::perfetto::classify_render_stage(name));
            sum += static_cast<std::int64_t>(vantor::ds::perfetto::classify_render_stage_command(name));
        }
        benchmark::DoNotOptimize(sum);
    }
    // Each name passes through both classifiers, so the 11 names count as 22 calls per iteration.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size() * 2));
}
BENCHMARK(render_stage_name_classifiers);

// Render stages as the processor takes them: each of two sequences clears
// its state and interns its contexts and queues once, then every packet is
// a render stage on MONOTONIC_RAW.
const render_stage_trace_t& timed_render_stage_trace()
{
    static const render_stage_trace_t trace = [] {
        // The limit of 1,048,576 includes the two interning packets, because add counts every
        // packet it frames.
        constexpr std::size_t packets = 1 << 20;
        render_stage_trace_t out;
        const auto add = [&](const std::vector<std::uint8_t>& packet) {
            const auto frame = vantor::testing::perfetto_packet_frame(packet);
            out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
            ++out.packets;
        };
        // These packets have to precede the render stages, which refer to the interned entries by
        // id. The sequence numbers 1 and 2 are the ones that 1 + n % 2 yields below; each sequence
        // needs its own copy of the entries.
        for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
            protobuf_writer_t interned;
            interned.message(23, protobuf_writer_t().varint(1, 0x1234).varint(2, 100).varint(3, 2));
            const char* names[] = {"vertex", "fragment", "compute"};
            // Ids start at 1 and the array at 0, hence names[iid - 1].
            for (std::uint64_t iid = 1; iid <= 3; ++iid) {
                interned.message(24, protobuf_writer_t().varint(1, iid).string(2, names[iid - 1]));
            }
            add(protobuf_writer_t().varint(10, sequence).varint(13, 3).message(12, interned).data());
        }
        std::uint64_t time = 1'000'000'000;
        while (out.packets < packets) {
            // Starts at 2, since the interning packets are already counted.
            const std::uint64_t n = out.packets;
            time += 1000 + n % 977;
            protobuf_writer_t event;
            // The references must stay within what was interned above: 0x1234 in field 5, and 1 +
            // n % 3 in fields 13 and 14, which gives only the ids 1 to 3. Here the time also rises
            // with every packet, as writer_sink_t requires.
            event.varint(1, n).varint(2, 2000 + n % 5000).varint(5, 0x1234).varint(10, n / 8);
            event.varint(11, n % 2).varint(13, 1 + n % 3).varint(14, 1 + n % 3).varint(8, 0x7F0000001000 + n % 64);
            event.varint(9, 0xFF00000000000000 | (n % 256)).varint(12, 0x7F0000200000 + n % 16);
            if (n % 4 == 0) {
                event.message(6, protobuf_writer_t().string(1, "Labels").string(2, "frame pass"));
            }
            add(protobuf_writer_t().varint(8, time).varint(58, 5).varint(10, 1 + n % 2).message(53, event).data());
        }
        return out;
    }();
    return trace;
}

// Pass two's sink without the time-ordered queue (the stream is in time
// order): events go straight to the dispatch and the database writer.
struct writer_sink_t {
    // Both members are borrowed, so the fixture that owns the dispatch and the writer has to
    // outlive the sink.
    vantor::ozqformat::pass_two::vm_sorted_event_consumer_t& dispatch;
    vantor::ozqformat::db::db_writer_event_consumer_t& database;

    // Passes the event on within the call, so the cost of dispatching and writing falls inside
    // consume() and finish(). Only the value of the timestamp is used, not its clock source, and
    // nothing is reordered: events have to arrive in time order.
    template <class event_t>
    void enqueue(const vantor::ozqformat::capture::timestamp_tuple_t& timestamp, event_t&& event)
    {
        dispatch(static_cast<std::int64_t>(timestamp.value), event);
    }
    void add_warning(std::string title, std::string text, vantor::warning_category_t category,
                     vantor::warning_severity_t severity)
    {
        database.add_warning({std::move(title), std::move(text), category, severity});
    }
    vantor::ozqformat::db::db_writer_event_consumer_t& writer() noexcept { return database; }
};

void perfetto_processor_into_the_writer(benchmark::State& state)
{
    using namespace vantor;
    const auto& trace = timed_render_stage_trace();
    // Offers the processor a fixed GPU generation in place of a full VM state. It is declared
    // outside the loop and so outlives each processor that is given it.
    struct vm_state_t {
        std::int32_t gpu_generation() const noexcept { return 3; }
    } vm_state;
    for (auto _ : state) {
        // Every iteration writes to new files in a new directory; creating them is kept out of the
        // time.
        state.PauseTiming();
        bench::pass_two_writer_fixture_t fixture;
        writer_sink_t sink{fixture.dispatch, *fixture.writer};
        ozqformat::external::estate_perfetto_t<vm_state_t, writer_sink_t> processor(vm_state, sink);
        state.ResumeTiming();
        // Feeds 4096 bytes at a time, so packets are split between calls and the processor must
        // keep the unfinished part.
        for (std::size_t begin = 0; begin < trace.bytes.size(); begin += 4096) {
            processor.consume(trace.bytes.data() + begin, std::min<std::size_t>(4096, trace.bytes.size() - begin));
        }
        // Ends the stream while the writer still exists; close() destroys the writer that the sink
        // refers to, so it has to come afterwards.
        processor.finish();
        // Completing the files is left out of the time. The clock is started again below because
        // the loop expects a running timer when an iteration ends.
        state.PauseTiming();
        fixture.close();
        state.ResumeTiming();
    }
    report(state, trace);
}
BENCHMARK(perfetto_processor_into_the_writer)->Unit(benchmark::kMillisecond);

} // namespace
