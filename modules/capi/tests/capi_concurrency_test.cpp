#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capi-core/handles.hpp"
#include "capi-impl/mirrored_cancellation.hpp"
#include "core/executors/executor_interface.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "core/logging/logging.hpp"
#include "recording_log_sink.hpp"
#include "test_sync.hpp"

namespace vantor::capi {
namespace {

std::atomic<std::uint64_t> delivered{0};

void count_record(void*, std::int32_t, std::int64_t, const char*, std::uint64_t, const char*, std::uint64_t,
                  std::int32_t)
{
    delivered.fetch_add(1, std::memory_order_relaxed);
}

// S12-F1: opens and closes replace and free C sinks while other threads are
// inside them; each is freed only once no write is in progress (ASan, TSan).
TEST(capi_log_sink_concurrency, s12_f1_sinks_replaced_while_threads_log_are_freed_after_their_writes)
{
    const testing::recording_log_sink_t original;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
        writers.emplace_back([&] {
            const std::string text = "busy";
            while (!stop.load(std::memory_order_relaxed)) {
                logging::dispatch_log_record(logging::log_level_t::info, VANTOR_CURRENT_LOCATION(), text.data(),
                                             text.size());
            }
        });
    }
    for (int round = 0; round < 10; ++round) {
        zq_library_t* first = nullptr;
        zq_library_t* second = nullptr;
        ASSERT_EQ(zq_open({nullptr, count_record}, &first, ZQ_API_VERSION), ZQ_STATUS_OK);
        ASSERT_EQ(zq_open({nullptr, count_record}, &second, ZQ_API_VERSION), ZQ_STATUS_OK);
        zq_close(&second);
        zq_close(&first);
    }
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
    const std::string text = "done";
    const auto before = original.records().size();
    logging::dispatch_log_record(logging::log_level_t::info, VANTOR_CURRENT_LOCATION(), text.data(), text.size());
    EXPECT_EQ(original.records().size(), before + 1);
}

// One record of callbacks per monitor; monitors of parallel tasks live on
// different threads at the same time.
struct task_monitor_t {
    std::vector<std::string> events;
};

struct monitor_collector_t {
    std::mutex mutex;
    std::vector<std::unique_ptr<task_monitor_t>> monitors;

    static std::int32_t create(void* user_data, const char*, zq_progress_callbacks_t* callbacks,
                               void** monitor_user_data)
    {
        auto& self = *static_cast<monitor_collector_t*>(user_data);
        const std::lock_guard lock(self.mutex);
        self.monitors.push_back(std::make_unique<task_monitor_t>());
        *monitor_user_data = self.monitors.back().get();
        callbacks->set_percent = [](void* monitor, std::uint8_t percent) {
            static_cast<task_monitor_t*>(monitor)->events.push_back(std::to_string(percent));
        };
        callbacks->complete = [](void* monitor) {
            static_cast<task_monitor_t*>(monitor)->events.push_back("complete");
        };
        callbacks->destroy = [](void* monitor) { static_cast<task_monitor_t*>(monitor)->events.push_back("destroy"); };
        return 0;
    }
};

TEST(progress_monitor_factory_concurrency, tasks_on_worker_threads_each_get_their_own_monitor)
{
    monitor_collector_t collector;
    zq_progress_monitor_factory_t* handle = nullptr;
    ASSERT_EQ(zq_progress_monitor_factory_create(monitor_collector_t::create, &collector, &handle), ZQ_STATUS_OK);
    constexpr int task_count = 8;
    testing::event_counter_t finished;
    {
        simple_thread_executor_t executor(*from_handle(handle), 4);
        for (int i = 0; i < task_count; ++i) {
            executor.submit(make_simple_executor_task(
                [&finished](percent_progress_monitor_factory_t& factory, executor_interface_t&) {
                    {
                        auto monitor = factory.create("task");
                        for (std::uint8_t percent = 0; percent <= 100; percent += 50) {
                            monitor.set_percent(percent);
                        }
                    }
                    finished.add();
                }));
        }
        finished.wait_for(task_count);
    }
    zq_progress_monitor_factory_destroy(&handle);

    ASSERT_EQ(collector.monitors.size(), static_cast<std::size_t>(task_count));
    for (const auto& monitor : collector.monitors) {
        EXPECT_EQ(monitor->events, (std::vector<std::string>{"0", "50", "100", "complete", "destroy"}));
    }
}

// The call's flag follows the caller's handle, set from another thread,
// while a task's failure setting the call's flag leaves the handle alone.
TEST(mirrored_cancellation_concurrency, follows_the_callers_handle_and_never_sets_it)
{
    cancellation_predicate_t caller;
    {
        impl::mirrored_cancellation_t call(caller);
        call.flag().cancel();
        EXPECT_FALSE(caller.is_cancelled());
    }
    impl::mirrored_cancellation_t call(caller);
    EXPECT_FALSE(call.flag().is_cancelled());
    std::thread([&caller] { caller.cancel(); }).join();
    while (!call.flag().is_cancelled()) {
        std::this_thread::sleep_for(impl::mirrored_cancellation_t::poll_interval);
    }
    impl::mirrored_cancellation_t after(caller);
    EXPECT_TRUE(after.flag().is_cancelled()) << "a handle set before the call";
}

} // namespace
} // namespace vantor::capi
