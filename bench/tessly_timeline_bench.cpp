// The "DULRA_GPU_TIMELINE" channel's records: 16 MiB of framed records of a
// render loop (submissions, render passes, dispatches, transfers) decoded
// into a visitor that keeps nothing, fed whole and in 4 KiB chunks
// (records/s, MB/s).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "data-source/tessly_timeline/timeline_record_parser.hpp"
#include "testing/protobuf_writer.hpp"

namespace {

namespace tessly = vantor::ds::tessly_timeline;
using vantor::testing::protobuf_writer_t;

// Adds one number from each decoded record, and the sizes of a label or an attachment list where
// there is one, to a running sum. The sum has no meaning and may wrap; the benchmark hands it to
// DoNotOptimize so that the decoding cannot be optimised away.
class null_visitor_t final : public tessly::timeline_record_visitor_t {
public:
    std::uint64_t sum = 0;
    void visit(const tessly::acceleration_structure_transfer_t& m) override { sum += m.tag_id; }
    void visit(const tessly::acceleration_structure_build_t& m) override { sum += m.tag_id; }
    void visit(const tessly::buffer_transfer_t& m) override { sum += m.tag_id; }
    void visit(const tessly::image_transfer_t& m) override { sum += m.tag_id; }
    void visit(const tessly::trace_rays_t& m) override { sum += m.tag_id; }
    void visit(const tessly::dispatch_t& m) override { sum += m.tag_id + m.debug_label.size(); }
    void visit(const tessly::continue_renderpass_t& m) override { sum += m.tag_id; }
    void visit(const tessly::begin_renderpass_t& m) override { sum += m.tag_id + m.attachments.size(); }
    void visit(const tessly::submit_t& m) override { sum += m.timestamp; }
    void visit(const tessly::frame_t& m) override { sum += m.timestamp; }
    void visit(const tessly::device_metadata_t& m) override { sum += m.value_1; }
    void visit(const tessly::header_t& m) override { sum += static_cast<std::uint64_t>(m.version); }
};

// Framed records back to back, with their number, which the items-per-second figure needs because
// the bytes alone do not show it.
struct record_stream_t {
    std::vector<std::uint8_t> bytes;
    std::size_t records = 0;
};

const record_stream_t& record_stream()
{
    // Built at the first call and shared by both benchmarks, so they decode the same bytes.
    static const record_stream_t stream = [] {
        constexpr std::size_t size = std::size_t{16} << 20;
        record_stream_t out;
        // Puts each message into its frame and counts it. All records must go through here, or the
        // count no longer matches the bytes.
        const auto add = [&out](const protobuf_writer_t& record) {
            const auto frame = vantor::testing::tessly_record_frame(record.data());
            out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
            ++out.records;
        };
        // One record with an empty message in field 1 opens the stream, before the loop and not
        // repeated.
        add(protobuf_writer_t().message(1, protobuf_writer_t()));
        std::uint64_t time = 1'000'000;
        // The size is tested between rounds, so the last round is always whole and the stream ends
        // a little above 16 MiB. Each round adds five records, so the total is five times the
        // rounds plus one.
        for (std::uint64_t n = 0; out.bytes.size() < size; ++n) {
            // Rounds are 16'000 apart and the last record of a round is stamped 15'000 after its
            // start, so times never go back: 1'016'000, 1'031'000, then 1'032'000.
            time += 16'000;
            add(protobuf_writer_t().message(4, protobuf_writer_t().varint(1, time).varint(2, 1).varint(3, n)));
            const auto attachment = protobuf_writer_t().varint(1, 1).varint(2, 0).varint(3, 1).varint(5, 1);
            // Tags are 4n, 4n + 1 and 4n + 2 within a round, so they stay unique over the stream;
            // round 2 uses 8, 9 and 10. Field 7 is written twice, as protobuf does for a repeated
            // field, the second time with a single field set.
            add(protobuf_writer_t().message(5, protobuf_writer_t()
                                                   .varint(1, 4 * n)
                                                   .varint(2, 1920)
                                                   .varint(3, 1080)
                                                   .varint(4, 12)
                                                   .varint(5, 1)
                                                   .string(6, "main pass")
                                                   .message(7, attachment)
                                                   .message(7, protobuf_writer_t().varint(1, 2))));
            add(protobuf_writer_t().message(
                7,
                protobuf_writer_t().varint(1, 4 * n + 1).varint(2, 64).varint(3, 32).varint(4, 1).string(5, "cull")));
            add(protobuf_writer_t().message(9, protobuf_writer_t().varint(1, 4 * n + 2).varint(2, 4096).varint(3, 1)));
            add(protobuf_writer_t().message(3, protobuf_writer_t().varint(1, n).varint(2, 1).varint(3, time + 15'000)));
        }
        return out;
    }();
    return stream;
}

// Decodes the whole stream once per iteration. chunk_size must not be zero, or the inner loop
// would never advance.
void decode_in_chunks(benchmark::State& state, std::size_t chunk_size)
{
    const auto& stream = record_stream();
    for (auto _ : state) {
        // One parser serves all chunks of a pass, because a chunk may end in the middle of a
        // record and the rest comes with the next call. A new one per pass starts without
        // leftovers.
        tessly::timeline_record_parser_t parser;
        null_visitor_t visitor;
        for (std::size_t begin = 0; begin < stream.bytes.size(); begin += chunk_size) {
            // The last chunk is cut to what remains: 10'000 bytes in chunks of 4096 go in as 4096,
            // 4096 and 1808.
            parser.parse({stream.bytes.data() + begin, std::min(chunk_size, stream.bytes.size() - begin)}, visitor);
        }
        benchmark::DoNotOptimize(visitor.sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stream.records));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
}

void tessly_records_whole(benchmark::State& state)
{
    // A chunk as long as the stream means a single parse call, which is the baseline for the
    // chunked run.
    decode_in_chunks(state, record_stream().bytes.size());
}
BENCHMARK(tessly_records_whole)->Unit(benchmark::kMillisecond);

void tessly_records_4k_chunks(benchmark::State& state)
{
    // Frames are not aligned to 4096 bytes, so this adds the cost of records split between calls.
    decode_in_chunks(state, 4096);
}
BENCHMARK(tessly_records_4k_chunks)->Unit(benchmark::kMillisecond);

} // namespace
