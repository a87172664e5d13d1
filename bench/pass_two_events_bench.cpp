// The engine of pass two: the time-ordered queue of one VM on in-order
// input, on input with 1 % late events, and with one unsorted bucket far in
// the future that holds every release back until more than a million events
// wait; and the dispatch of released events through the task-state tracker
// into a writer whose families write nothing, over 10,000 threads.
//
// Peak RSS is the process's high-water mark over one benchmark, reset
// before it through /proc/self/clear_refs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/db_feature_flags.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"
#include "ozqformat/pass_two/vm_event_queue.hpp"
#include "ozqformat/pass_two/vm_sorted_event_consumer.hpp"
#include "temporary_directory.hpp"

namespace {

using namespace vantor;
using namespace vantor::ozqformat;

void reset_peak_rss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double peak_rss_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

struct null_consumer_t {
    std::uint64_t count = 0;

    template <class event_t>
    void operator()(std::int64_t, event_t& event)
    {
        benchmark::DoNotOptimize(&event);
        ++count;
    }
};

using queue_t = pass_two::vm_event_queue_t<events::event_variant_t, null_consumer_t, 1000000, 1000000>;

constexpr std::int64_t event_count = 2'000'000;

// Times of a replay: 0 to 20 us apart; with late_percent, that share of the
// events arrives up to 1 ms late (never below what was released).
std::vector<std::int64_t> make_times(int late_percent)
{
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::int64_t> step(0, 20000);
    std::uniform_int_distribution<std::int64_t> lateness(0, 1000000);
    std::uniform_int_distribution<int> percent(0, 99);
    std::vector<std::int64_t> times;
    times.reserve(event_count);
    std::int64_t latest = 0;
    std::int64_t released = -1;
    for (std::int64_t i = 0; i < event_count; ++i) {
        latest += step(random);
        std::int64_t t = latest;
        if (percent(random) < late_percent) {
            t = std::max(released, latest - lateness(random));
        }
        times.push_back(t);
        if ((i + 1) % 1000 == 0) {
            released = std::max(released, latest - 1000000);
        }
    }
    return times;
}

void run_queue(benchmark::State& state, const std::vector<std::int64_t>& times, bool far_unsorted_bucket)
{
    double peak = 0;
    for (auto _ : state) {
        reset_peak_rss();
        null_consumer_t consumer;
        queue_t queue(consumer);
        if (far_unsorted_bucket) {
            queue.enqueue(std::int64_t{1} << 50, events::idle_event_t{});
            queue.enqueue((std::int64_t{1} << 50) - 1, events::idle_event_t{});
        }
        std::int64_t latest = 0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            latest = std::max(latest, times[i]);
            events::counter_event_t event;
            event.value = static_cast<std::int64_t>(i);
            queue.enqueue(times[i], std::move(event));
            if ((i + 1) % 1000 == 0) {
                queue.release_until(latest - 1000000);
            }
        }
        queue.drain();
        benchmark::DoNotOptimize(consumer.count);
        peak = std::max(peak, peak_rss_mib());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(times.size()));
    state.counters["peak_rss_MiB"] = peak;
}

void BM_queue_in_order(benchmark::State& state)
{
    static const auto times = make_times(0);
    run_queue(state, times, false);
}
BENCHMARK(BM_queue_in_order)->Unit(benchmark::kMillisecond);

void BM_queue_one_percent_late(benchmark::State& state)
{
    static const auto times = make_times(1);
    run_queue(state, times, false);
}
BENCHMARK(BM_queue_one_percent_late)->Unit(benchmark::kMillisecond);

void BM_queue_far_future_unsorted_bucket(benchmark::State& state)
{
    static const auto times = make_times(0);
    run_queue(state, times, true);
}
BENCHMARK(BM_queue_far_future_unsorted_bucket)->Unit(benchmark::kMillisecond);

// Counter events of 10,000 threads in 100 processes, each looked up in the
// tracker and marked referenced, into a writer whose families are empty.
void BM_dispatch_through_tracker(benchmark::State& state)
{
    constexpr std::uint32_t thread_count = 10000;
    constexpr std::uint32_t process_count = 100;
    constexpr std::int64_t dispatched = 1'000'000;

    testing::temporary_directory_t directory;
    const vantor::db::dbgen_feature_flags_t flags(true, true, true, true, true);
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> pick(0, thread_count - 1);
    std::vector<std::uint32_t> order(dispatched);
    for (auto& tid : order) {
        tid = pick(random);
    }

    for (auto _ : state) {
        state.PauseTiming();
        auto root = std::make_unique<ozqformat::db::capture_root_t>(
            flags, std::make_unique<binary_file_sink_t>(directory.path() / "index.db"),
            std::make_unique<binary_file_sink_t>(directory.path() / "data.db"), 64);
        capture::detail::unique_thread_id_allocator_t allocator;
        analysis::db::write::executable_path_pool_t pool;
        pass_two::referenced_executable_paths_t referenced;
        pass_two::linux_task_state_tracker_t tracker(vm_uid_t{0}, allocator, pool, referenced, {});
        ozqformat::db::db_writer_event_consumer_t writer(flags, vm_uid_t{0}, *root, tracker, false, false, {}, nullptr);
        pass_two::vm_sorted_event_consumer_t dispatch(tracker, writer);
        state.ResumeTiming();

        std::int64_t t = 0;
        for (const std::uint32_t index : order) {
            events::counter_event_t event;
            event.task = task_id_t{1000 + index % process_count, 1000 + index};
            event.key = 5;
            event.key_kind = events::counter_key_kind_t::static_counter;
            dispatch(t++, event);
        }
        benchmark::DoNotOptimize(writer.last_timestamp());
    }
    state.SetItemsProcessed(state.iterations() * dispatched);
}
BENCHMARK(BM_dispatch_through_tracker)->Unit(benchmark::kMillisecond);

} // namespace
