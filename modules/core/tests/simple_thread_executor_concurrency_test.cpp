#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/assertion.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "core/logging/log.hpp"
#include "test_sync.hpp"

namespace vantor {
namespace {

using factory_t = percent_progress_monitor_factory_t;
using testing::event_counter_t;
using testing::gate_t;

TEST(executor, pool_size_follows_the_hardware_but_is_at_least_four) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{0, 4}, {2, 4}, {4, 4}, {5, 5}, {16, 16}};
    for (const auto& [hardware, pool] : cases) {
        EXPECT_EQ(simple_thread_executor_t::default_pool_size(hardware), pool) << hardware;
    }
    quiet_progress_monitor_factory_t factory;
    const simple_thread_executor_t executor(factory);
    EXPECT_EQ(executor.pool_size(), simple_thread_executor_t::default_pool_size(std::thread::hardware_concurrency()));
    EXPECT_EQ(executor.worker_count(), 0U);
}

// An item that marks its start and then blocks until it is released.
class blocking_items_t {
public:
    explicit blocking_items_t(std::size_t count) : releases_(count) {}

    std::unique_ptr<executor_task_t> item(std::size_t index) {
        return make_simple_executor_task([this, index](factory_t&, executor_interface_t&) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                started_.push_back(index);
                threads_.insert(std::this_thread::get_id());
            }
            started_count_.add();
            releases_[index].wait();
            finished_count_.add();
        });
    }

    void release(std::size_t index) { releases_[index].open(); }
    void wait_started(std::uint64_t count) { started_count_.wait_for(count); }
    void wait_finished(std::uint64_t count) { finished_count_.wait_for(count); }

    std::vector<std::size_t> started() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    std::size_t thread_count() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

    ~blocking_items_t() {
        for (gate_t& release : releases_) {
            release.open();
        }
    }

private:
    std::vector<gate_t> releases_;
    std::mutex mutex_;
    std::vector<std::size_t> started_;
    std::set<std::thread::id> threads_;
    event_counter_t started_count_;
    event_counter_t finished_count_;
};

TEST(executor, starts_a_worker_only_when_none_is_idle) {
    blocking_items_t items(4);
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 4);
    for (std::size_t i = 0; i < 3; ++i) {
        executor.submit(items.item(i));
    }
    items.wait_started(3);
    EXPECT_EQ(executor.worker_count(), 3U);
    EXPECT_EQ(items.thread_count(), 3U);

    items.release(0);
    items.wait_finished(1);
    while (executor.idle_worker_count() != 1) {
        std::this_thread::yield();
    }
    executor.submit(items.item(3));
    items.wait_started(4);
    EXPECT_EQ(executor.worker_count(), 3U);
    EXPECT_EQ(items.thread_count(), 3U);
}

TEST(executor, runs_at_most_pool_size_items_at_once_in_submission_order) {
    constexpr std::size_t item_count = 8;
    blocking_items_t items(item_count);
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 4);
    for (std::size_t i = 0; i < item_count; ++i) {
        executor.submit(items.item(i));
    }
    items.wait_started(4);
    EXPECT_THAT(items.started(), ::testing::UnorderedElementsAre(0, 1, 2, 3));
    // Each release frees one worker, which must take the oldest queued item.
    for (std::size_t i = 0; i + 4 < item_count; ++i) {
        items.release(i);
        items.wait_started(i + 5);
        EXPECT_EQ(items.started().back(), i + 4);
    }
    EXPECT_EQ(executor.worker_count(), 4U);
}
