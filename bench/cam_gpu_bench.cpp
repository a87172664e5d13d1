// The CAM and GPU timeline streams of pass two: records per second of each
// CAM alternative that matters (a job with 8 dependencies and two 32-byte
// texts; a job stop), of GPU layer timeline records (a render pass with two
// labels and two attachments; a dispatch) and of render stages, written into
// a capture database whose files go nowhere; (view, process) pair lookups
// per second over 10,000 pairs; and, through the writer event consumer with
// its task lookup into files of a temporary directory, job stops and frames.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "analysis/db/codec/cam_capture_record.hpp"
#include "analysis/db/write/cam/db_cam_event_streams.hpp"
#include "analysis/db/write/gpu/gpu_timeline_event_streams.hpp"
#include "db/db_feature_flags.hpp"
#include "db/write/db_structure_base.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"
#include "ozqformat/pass_two/vm_sorted_event_consumer.hpp"
#include "pass_two_writer_fixture.hpp"
#include "testing/null_file_sink.hpp"

namespace {

using namespace vantor;
using namespace vantor::db::codec;

using null_sink_t = vantor::testing::null_file_sink_t;

using root_t = vantor::db::write::capture_db_root_t<null_sink_t>;

// Every thread is its own process.
struct flat_tracker_t {
    unique_thread_id_t get_process_utid(unique_thread_id_t utid) const noexcept { return utid; }
};

using cam_streams_t = analysis::db::write::db_cam_event_streams_t<flat_tracker_t, root_t>;

constexpr std::int64_t records_per_pass = 200000;
constexpr std::int64_t event_spacing = 1000;

std::unique_ptr<root_t> null_root()
{
    return std::make_unique<root_t>(vantor::db::all_features_policy(), std::make_unique<null_sink_t>(),
                                    std::make_unique<null_sink_t>(), 64);
}

// One stream set for the whole run, as in pass two, with events a
// microsecond apart: L1 blocks go out as the keys span their range.
void bm_cam_records(benchmark::State& state, const cam_capture_record_t& record)
{
    const auto root = null_root();
    const flat_tracker_t tracker;
    cam_streams_t streams(*root, vm_uid_t{1}, tracker);
    std::int64_t time = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < records_per_pass; ++i) {
            streams.write(time += event_spacing, 9999, static_cast<unique_thread_id_t>(7), record);
        }
    }
    state.SetItemsProcessed(state.iterations() * records_per_pass);
}

const std::string text_32(32, 't');

void bm_cam_job_with_8_dependencies(benchmark::State& state)
{
    bm_cam_records(state, cam_job_record_t{1, 2, 5000, 3, cam_invalid_uid, {1, 2, 3, 4, 5, 6, 7, 8}, text_32, text_32});
}
BENCHMARK(bm_cam_job_with_8_dependencies)->Unit(benchmark::kMillisecond);

void bm_cam_job_stop(benchmark::State& state)
{
    bm_cam_records(state, cam_job_stop_record_t{12345});
}
BENCHMARK(bm_cam_job_stop)->Unit(benchmark::kMillisecond);

template <class write_t>
void bm_gpu_records(benchmark::State& state, write_t&& write)
{
    const auto root = null_root();
    analysis::db::write::tessly_timeline_event_streams_t<root_t> layer(*root, vm_uid_t{1});
    analysis::db::write::perfetto_trace_event_streams_t<root_t> stages(*root, vm_uid_t{1});
    std::int64_t time = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < records_per_pass; ++i) {
            write(layer, stages, time += event_spacing);
        }
    }
    state.SetItemsProcessed(state.iterations() * records_per_pass);
}

const std::vector<std::string> two_labels{"vkCmdBeginRenderPass", "shadow map"};

void bm_gpu_render_pass(benchmark::State& state)
{
    const std::vector<ozqformat::events::render_pass_attachment_t> attachments{{4, {1, 0, 1}}, {5, {0, 1, 0}}};
    const std::array<std::uint32_t, 4> values{1920, 1080, 1, 2};
    bm_gpu_records(state, [&](auto& layer, auto&, std::int64_t i) {
        layer.write(i, 2, std::tie(i, values[0], values[1], values[2], values[3], two_labels, attachments));
    });
}
BENCHMARK(bm_gpu_render_pass)->Unit(benchmark::kMillisecond);

void bm_gpu_dispatch(benchmark::State& state)
{
    const std::int64_t x = 64, y = 64, z = 1;
    const std::vector<std::string> label{"compute"};
    bm_gpu_records(state, [&](auto& layer, auto&, std::int64_t i) { layer.write(i, 3, std::tie(i, x, y, z, label)); });
}
BENCHMARK(bm_gpu_dispatch)->Unit(benchmark::kMillisecond);

void bm_gpu_render_stage(benchmark::State& state)
{
    const std::int64_t duration = 15000, queue = 3, submission = 77, sequence = 2;
    const std::optional<std::int64_t> target = 0x1000, pass = 0x2000, buffer;
    const std::vector<std::string> label{"fragment"};
    const std::optional<std::uint32_t> kind = 1;
    bm_gpu_records(state, [&](auto&, auto& stages, std::int64_t i) {
        stages.write_timeline_hw(i,
                                 std::tie(duration, queue, submission, sequence, i, target, pass, buffer, label, kind));
    });
}
BENCHMARK(bm_gpu_render_stage)->Unit(benchmark::kMillisecond);

// 100 views by 100 processes, looked up in random order.
void bm_cam_pair_lookups(benchmark::State& state)
{
    const auto root = null_root();
    const flat_tracker_t tracker;
    cam_streams_t streams(*root, vm_uid_t{1}, tracker);
    std::vector<std::pair<std::uint32_t, unique_thread_id_t>> pairs;
    for (std::uint32_t view = 0; view < 100; ++view) {
        for (std::uint64_t process = 1; process <= 100; ++process) {
            pairs.emplace_back(20000000 + view, static_cast<unique_thread_id_t>(process));
            streams.pair_writer(pairs.back().first, pairs.back().second);
        }
    }
    std::mt19937_64 random(42);
    std::vector<std::uint32_t> order(1 << 20);
    for (auto& index : order) {
        index = static_cast<std::uint32_t>(random() % pairs.size());
    }
    for (auto _ : state) {
        for (const auto index : order) {
            benchmark::DoNotOptimize(&streams.pair_writer(pairs[index].first, pairs[index].second));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(order.size()));
    state.counters["pairs"] = static_cast<double>(streams.pair_count());
}
BENCHMARK(bm_cam_pair_lookups)->Unit(benchmark::kMillisecond);

// The whole per-event path of pass two: the dispatch, the task lookup, the
// switch, the family, the stream set, into real files.
template <class event_factory_t>
void bm_through_the_consumer(benchmark::State& state, event_factory_t&& make_event)
{
    for (auto _ : state) {
        state.PauseTiming();
        vantor::bench::pass_two_writer_fixture_t fixture;
        state.ResumeTiming();
        for (std::int64_t i = 0; i < records_per_pass; ++i) {
            auto event = make_event(i);
            fixture.dispatch(i * event_spacing, event);
        }
        state.PauseTiming();
        fixture.close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * records_per_pass);
}

void bm_consumer_cam_job_stop(benchmark::State& state)
{
    bm_through_the_consumer(state, [](std::int64_t i) {
        const auto thread = static_cast<std::uint32_t>(100 + i % 16);
        return ozqformat::events::cam_job_stop_event_t{9999, static_cast<std::uint32_t>(i), task_id_t{100, thread}};
    });
}
BENCHMARK(bm_consumer_cam_job_stop)->Unit(benchmark::kMillisecond);

void bm_consumer_gpu_frame(benchmark::State& state)
{
    bm_through_the_consumer(state, [](std::int64_t i) { return ozqformat::events::frame_event_t{i, 1, i * 3}; });
}
BENCHMARK(bm_consumer_gpu_frame)->Unit(benchmark::kMillisecond);

} // namespace
