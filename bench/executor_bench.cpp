// Overhead of the executor: one task's submit-to-result round trip, and a
// burst of tiny tasks spread over the pool.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/executors/executor_future_task.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/simple_thread_executor.hpp"

namespace {

using vantor::executor_interface_t;
using vantor::percent_progress_monitor_factory_t;

constexpr std::int64_t tiny_task_count = 100'000;

std::uint64_t tiny_work(percent_progress_monitor_factory_t&, executor_interface_t&, std::uint64_t value)
{
    return value * 2 + 1;
}

// A task made and taken at once: the waiter usually finds it still pending
// and runs it itself, which is how the library's callers use tasks.
void task_round_trip(benchmark::State& state)
{
    vantor::quiet_progress_monitor_factory_t factory;
    vantor::simple_thread_executor_t executor(factory);
    std::uint64_t value = 0;
    for (auto _ : state) {
        auto handle = executor_interface_t::make_task_and_future(executor, nullptr, tiny_work, value);
        value = handle.wait_and_take();
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(task_round_trip)->UseRealTime();

// A bare item run by a worker and waited for by the submitter: the cost of
// the hand-over between threads.
void worker_round_trip(benchmark::State& state)
{
    // Declared before the executor: a worker may still be notifying when the
    // waiter has seen the count.
    std::atomic<std::uint64_t> completed = 0;
    vantor::quiet_progress_monitor_factory_t factory;
    vantor::simple_thread_executor_t executor(factory);
    std::uint64_t expected = 0;
    for (auto _ : state) {
        executor.submit(
            vantor::make_simple_executor_task([&](percent_progress_monitor_factory_t&, executor_interface_t&) {
                completed.fetch_add(1, std::memory_order_release);
                completed.notify_one();
            }));
        ++expected;
        for (std::uint64_t seen = completed.load(std::memory_order_acquire); seen != expected;
             seen = completed.load(std::memory_order_acquire)) {
            completed.wait(seen, std::memory_order_acquire);
        }
    }
}
BENCHMARK(worker_round_trip)->UseRealTime();

// 100,000 tasks made first, then taken in order; whatever the workers have not
// started by then the taking thread runs.
void tiny_tasks_across_pool(benchmark::State& state)
{
    vantor::quiet_progress_monitor_factory_t factory;
    vantor::simple_thread_executor_t executor(factory);
    using handle_t = vantor::executor_task_handle_t<std::uint64_t>;
    std::vector<handle_t> handles;
    handles.reserve(tiny_task_count);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < tiny_task_count; ++i) {
            handles.push_back(executor_interface_t::make_task_and_future(executor, nullptr, tiny_work,
                                                                         static_cast<std::uint64_t>(i)));
        }
        std::uint64_t sum = 0;
        for (handle_t& handle : handles) {
            sum += handle.wait_and_take();
        }
        handles.clear();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * tiny_task_count);
}
BENCHMARK(tiny_tasks_across_pool)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same burst as bare items counted down by the workers alone.
void tiny_items_across_pool(benchmark::State& state)
{
    std::atomic<std::int64_t> remaining = 0;
    vantor::quiet_progress_monitor_factory_t factory;
    vantor::simple_thread_executor_t executor(factory);
    for (auto _ : state) {
        remaining.store(tiny_task_count, std::memory_order_relaxed);
        for (std::int64_t i = 0; i < tiny_task_count; ++i) {
            executor.submit(vantor::make_simple_executor_task(
                [&remaining](percent_progress_monitor_factory_t&, executor_interface_t&) {
                    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                        remaining.notify_all();
                    }
                }));
        }
        for (std::int64_t left = remaining.load(std::memory_order_acquire); left != 0;
             left = remaining.load(std::memory_order_acquire)) {
            remaining.wait(left, std::memory_order_acquire);
        }
    }
    state.SetItemsProcessed(state.iterations() * tiny_task_count);
}
BENCHMARK(tiny_items_across_pool)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
