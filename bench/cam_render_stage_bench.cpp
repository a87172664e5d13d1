// The render-stage half of the CAM analysis: events per second of a VM's
// Perfetto stream turned into jobs of a CAM report stream (files in a
// temporary directory), once with every event naming a tessly dispatch that
// is found and once with no tag at all (each job then labelled by its own
// texts); against it, in the same run, a plain walk over the same records
// that decodes each one and nothing more. Peak RSS is reported as a counter.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/cam/cam_report_job_output.hpp"
#include "analysis/cam/render_stage_stream.hpp"
#include "core/binary_file_sink.hpp"
#include "db/codec/codec.hpp"
#include "temporary_directory.hpp"

namespace {

using namespace vantor;
using namespace vantor::analysis::cam;

constexpr std::int64_t event_count = 200000;
constexpr std::int64_t event_spacing = 1000;
constexpr std::int64_t events_per_frame = 64;
constexpr std::int64_t queue_count = 4;

template <class... fields_t>
void append_record(std::vector<std::uint8_t>& bytes, std::vector<std::size_t>& ends, const fields_t&... fields)
{
    const std::size_t at = bytes.size();
    bytes.resize(at + 512);
    const auto rest = vantor::db::codec::write_packed_fields(std::span<std::uint8_t>(bytes).subspan(at), fields...);
    bytes.resize(bytes.size() - rest.size());
    ends.push_back(bytes.size());
}

// Records back to back in one buffer, each at its timestamp.
struct stored_stream_t {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> ends;
    std::vector<std::int64_t> timestamps;
};

class buffer_cursor_t final : public stored_record_cursor_t {
public:
    explicit buffer_cursor_t(const stored_stream_t& stream) : stream_(&stream) {}

    bool has_current() const override { return next_ < stream_->ends.size(); }
    stored_record_t take_current() override
    {
        const std::size_t begin = next_ == 0 ? 0 : stream_->ends[next_ - 1];
        const std::size_t end = stream_->ends[next_];
        return {{stream_->timestamps[next_], next_, begin, end - begin},
                std::span<const std::uint8_t>(stream_->bytes).subspan(begin, end - begin)};
    }
    void advance() override { ++next_; }

private:
    const stored_stream_t* stream_;
    std::size_t next_ = 0;
};

struct render_stage_input_t {
    std::vector<std::vector<std::uint8_t>> definition_bytes;
    std::vector<hw_metadata_record_t> definitions;
    stored_stream_t events;
    stored_stream_t tessly;
};

// One device, one Vulkan context, four queues; stages of 800 ns every
// microsecond, round robin over the queues, in submissions of 16.
render_stage_input_t make_input(bool tagged)
{
    render_stage_input_t input;
    auto definition = [&](std::uint64_t token, auto... fields) {
        std::vector<std::size_t> ends;
        input.definition_bytes.emplace_back();
        append_record(input.definition_bytes.back(), ends, fields...);
        input.definitions.push_back({token, {}});
    };
    definition(0, std::int64_t{1}, std::int64_t{0}, std::int32_t{1});
    definition(1, std::int64_t{1}, std::int64_t{1}, std::int32_t{100}, std::int64_t{0x20}, std::int32_t{2});
    for (std::int64_t q = 1; q <= queue_count; ++q) {
        definition(2, q, std::int64_t{1}, q, static_cast<std::int32_t>(q % 7), std::string("queue"));
    }
    for (std::size_t i = 0; i < input.definitions.size(); ++i) {
        input.definitions[i].bytes = input.definition_bytes[i];
    }

    const std::optional<std::int64_t> none;
    for (std::int64_t i = 0; i < event_count; ++i) {
        const std::int64_t timestamp = i * event_spacing;
        std::vector<std::string> labels;
        if (tagged) {
            // Appended, not joined: GCC 12 wrongly warns about the join at -O3.
            std::string label(1, 't');
            label.append(std::to_string(i));
            labels.push_back(std::move(label));
            if (i % events_per_frame == 0) {
                append_record(input.tessly.bytes, input.tessly.ends, std::uint8_t{0}, i / events_per_frame,
                              std::int64_t{0}, std::int64_t{0});
                input.tessly.timestamps.push_back(timestamp);
            }
            append_record(input.tessly.bytes, input.tessly.ends, std::uint8_t{3}, i, std::int64_t{1}, std::int64_t{2},
                          std::int64_t{3}, std::vector<std::string>{"dispatch"});
            input.tessly.timestamps.push_back(timestamp);
        }
        append_record(input.events.bytes, input.events.ends, std::uint8_t{0}, std::int64_t{800}, 1 + i % queue_count,
                      i / 16, std::int64_t{1}, i, none, std::optional<std::int64_t>(i % 8), none, labels,
                      std::optional<std::uint32_t>(static_cast<std::uint32_t>(i % 3)));
        input.events.timestamps.push_back(timestamp);
    }
    return input;
}

double peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss);
}

void run_render_stages(benchmark::State& state, bool tagged)
{
    const render_stage_input_t input = make_input(tagged);
    for (auto _ : state) {
        state.PauseTiming();
        vantor::testing::temporary_directory_t directory;
        auto root =
            std::make_unique<report_db_root_t>(std::make_unique<binary_file_sink_t>(directory.path() / "index.db"),
                                               std::make_unique<binary_file_sink_t>(directory.path() / "data.db"));
        auto cam = root->root_directory<cam_stream_counter_t>(vantor::db::report_root_type_key_t::cam);
        warning_tracker_t warnings;
        cancellation_predicate_t cancellation;
        buffer_cursor_t events(input.events);
        buffer_cursor_t tessly(input.tessly);
        state.ResumeTiming();
        {
            auto writer = open_report_stream(cam, 0);
            cam_report_job_output_t output(*writer);
            const bool finished = process_render_stage_stream(*writer, output, vm_uid_t{0}, input.definitions, events,
                                                              tagged ? &tessly : nullptr, warnings, cancellation);
            benchmark::DoNotOptimize(finished);
            writer->close();
        }
        state.PauseTiming();
        root->close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * event_count);
    state.counters["peak_rss_kib"] = peak_rss_kib();
}

void bm_render_stages_all_tags_matched(benchmark::State& state)
{
    run_render_stages(state, true);
}

void bm_render_stages_no_tags(benchmark::State& state)
{
    run_render_stages(state, false);
}

// The floor: the same records walked and decoded, nothing placed or written.
void bm_plain_walk_with_decoding(benchmark::State& state)
{
    const render_stage_input_t input = make_input(true);
    for (auto _ : state) {
        buffer_cursor_t events(input.events);
        std::uint64_t sum = 0;
        while (events.has_current()) {
            const hw_event_record_t event = decode_hw_event(events.take_current().bytes);
            sum += event.event_id + event.labels.size();
            events.advance();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * event_count);
}

BENCHMARK(bm_render_stages_all_tags_matched)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_render_stages_no_tags)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_plain_walk_with_decoding)->Unit(benchmark::kMillisecond);

} // namespace
