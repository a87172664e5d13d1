/*
 * Checks how the thread pool grows, reuses workers, orders its queue, logs exceptions, stops and
 * runs items inline. The tests hold items at gates and wait on counters, so worker counts are read
 * at known moments without timed sleeps. The executor's destructor joins its workers. Whatever an
 * item refers to is therefore declared before the executor, and blocked items must be released
 * before the executor goes out of scope.
 */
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

#include "core/assertion_failure.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "core/logging/logging.hpp"
#include "recording_log_sink.hpp"
#include "test_sync.hpp"

namespace vantor {
namespace {

using factory_t = percent_progress_monitor_factory_t;
using testing::event_counter_t;
using testing::gate_t;

TEST(executor, pool_size_follows_the_hardware_but_is_at_least_four)
{
    // The larger of 4 and the hardware count is expected. The 0 matters because
    // hardware_concurrency returns it when the number is unknown.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{0, 4}, {2, 4}, {4, 4}, {5, 5}, {16, 16}};
    for (const auto& [hardware, pool] : cases) {
        EXPECT_EQ(simple_thread_executor_t::default_pool_size(hardware), pool) << hardware;
    }
    quiet_progress_monitor_factory_t factory;
    const simple_thread_executor_t executor(factory);
    EXPECT_EQ(executor.pool_size(), simple_thread_executor_t::default_pool_size(std::thread::hardware_concurrency()));
    // Construction alone starts no thread; workers come with submitted items.
    EXPECT_EQ(executor.worker_count(), 0U);
}

// An item that marks its start and then blocks until it is released.
class blocking_items_t {
public:
    // One gate per item, so an index passed to item or release must be below `count`.
    explicit blocking_items_t(std::size_t count) : releases_(count) {}

    std::unique_ptr<executor_task_t> item(std::size_t index)
    {
        // The item holds a pointer to this object, which must therefore outlive the executor that
        // runs it.
        return make_simple_executor_task([this, index](factory_t&, executor_interface_t&) {
            {
                // The start is noted before the counter is raised, so after wait_started(n) at
                // least n entries are in the list. The lock ends before the wait below; holding it
                // would keep other items from starting.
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

    std::vector<std::size_t> started()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    std::size_t thread_count()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

    // Before the executor goes: it joins workers still blocked in items.
    void release_all()
    {
        // Some gates may already be open, since tests release single items first; opening one
        // again has to be harmless.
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

TEST(executor, starts_a_worker_only_when_none_is_idle)
{
    blocking_items_t items(4);
    quiet_progress_monitor_factory_t factory;
    // Room for four workers, so a count that stays at three later on comes from reuse and not from
    // the limit.
    simple_thread_executor_t executor(factory, 4);
    for (std::size_t i = 0; i < 3; ++i) {
        executor.submit(items.item(i));
    }
    items.wait_started(3);
    EXPECT_EQ(executor.worker_count(), 3U);
    EXPECT_EQ(items.thread_count(), 3U);

    items.release(0);
    items.wait_finished(1);
    // The finished count rises while the worker is still inside the item, so it may not be idle
    // yet. Submitting before it is would start a fourth worker.
    while (executor.idle_worker_count() != 1) {
        std::this_thread::yield();
    }
    executor.submit(items.item(3));
    items.wait_started(4);
    EXPECT_EQ(executor.worker_count(), 3U);
    EXPECT_EQ(items.thread_count(), 3U);
    items.release_all();
}

// A burst of items finds one idle worker: the first item claims it, and each
// later one starts a worker instead of queueing behind a busy one.
TEST(executor, a_burst_of_items_claims_each_idle_worker_once)
{
    blocking_items_t items(4);
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 4);
    executor.submit(items.item(0));
    items.release(0);
    items.wait_finished(1);
    while (executor.idle_worker_count() != 1) {
        std::this_thread::yield();
    }
    for (std::size_t i = 1; i < 4; ++i) {
        executor.submit(items.item(i));
    }
    // Workers start inside submit: the pool has grown before any item runs.
    const std::uint64_t workers = executor.worker_count();
    EXPECT_EQ(workers, 3U);
    // With fewer workers the wait for four starts could hang. A plain `if` is used because an
    // early return would skip release_all, and the executor would then join workers that stay
    // blocked.
    if (workers == 3) {
        // All three run at once: none waits for another to be released.
        items.wait_started(4);
        EXPECT_EQ(items.thread_count(), 3U);
    }
    items.release_all();
}

TEST(executor, runs_at_most_pool_size_items_at_once_in_submission_order)
{
    constexpr std::size_t item_count = 8;
    blocking_items_t items(item_count);
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 4);
    for (std::size_t i = 0; i < item_count; ++i) {
        executor.submit(items.item(i));
    }
    items.wait_started(4);
    // The first four run on different threads, so the order in which they note their start is
    // open.
    EXPECT_THAT(items.started(), ::testing::UnorderedElementsAre(0, 1, 2, 3));
    // Each release frees one worker, which must take the oldest queued item.
    for (std::size_t i = 0; i + 4 < item_count; ++i) {
        // Releasing item 0 lets item 4 start as the fifth, and so on up to item 3 and item 7. Only
        // one worker is free at a time, which makes the last entry certain.
        items.release(i);
        items.wait_started(i + 5);
        EXPECT_EQ(items.started().back(), i + 4);
    }
    EXPECT_EQ(executor.worker_count(), 4U);
    items.release_all();
}

TEST(executor, an_item_that_throws_is_logged_and_the_worker_goes_on)
{
    // The expected record ends in the third argument, 17, and not in 22.
    const source_location_t where("modules/core/src/x.cpp", 22, 17);
    struct throw_case_t {
        std::function<void()> thrower;
        std::string record;
    };
    const std::vector<throw_case_t> cases = {
        {[] { throw std::runtime_error("boom"); }, "EXECUTOR EXCEPTION: boom"},
        {[&] { throw assertion_failure_t("n <= size", where); },
         "EXECUTOR EXCEPTION: n <= size @ modules/core/src/x.cpp:17"},
        {[] { throw 7; }, "EXECUTOR EXCEPTION: <unknown>"},
    };
    gate_t next_ran;
    testing::recording_log_sink_t sink;
    quiet_progress_monitor_factory_t factory;
    // One worker: the item after each thrower runs on the same thread.
    simple_thread_executor_t executor(factory, 1);
    for (const throw_case_t& c : cases) {
        // The item refers to an entry of `cases`, which is declared before the executor and so
        // outlives it.
        executor.submit(make_simple_executor_task([&c](factory_t&, executor_interface_t&) { c.thrower(); }));
    }
    executor.submit(make_simple_executor_task([&](factory_t&, executor_interface_t&) { next_ran.open(); }));
    // With a single worker this item runs after all the throwers, so once the gate opens their
    // records are in the sink.
    next_ran.wait();
    std::vector<std::pair<logging::log_level_t, std::string>> expected;
    for (const throw_case_t& c : cases) {
        expected.emplace_back(logging::log_level_t::error, c.record);
    }
    std::vector<std::pair<logging::log_level_t, std::string>> logged;
    for (const testing::log_record_t& record : sink.records()) {
        logged.emplace_back(record.level, record.text);
    }
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(executor.worker_count(), 1U);
}

// The pool as a worker sees it: through its own executor on the shared state.
simple_thread_executor_t& pool_of(executor_interface_t& worker)
{
    // Casting to a reference throws std::bad_cast if an item is ever given another kind of
    // executor.
    return dynamic_cast<simple_thread_executor_t&>(worker);
}

// An item that counts its runs and holds `alive` until it is destroyed.
std::unique_ptr<executor_task_t> counted_item(std::atomic<int>& runs, const std::shared_ptr<int>& alive)
{
    // The lambda holds its own copy of `alive`, so a use count back at 1 proves that all such
    // items were destroyed, whether they ran or not.
    return make_simple_executor_task([&runs, alive](factory_t&, executor_interface_t&) { ++runs; });
}

TEST(executor, destroying_the_executor_runs_no_queued_item)
{
    gate_t started;
    std::atomic<bool> current_finished = false;
    std::atomic<int> runs = 0;
    const auto alive = std::make_shared<int>();
    {
        quiet_progress_monitor_factory_t factory;
        simple_thread_executor_t executor(factory, 1);
        executor.submit(make_simple_executor_task([&](factory_t&, executor_interface_t& worker) {
            started.open();
            // The owner hands the worker list to its joining destructor as it
            // sets the stop flag: from then on, the queue is not served.
            while (pool_of(worker).worker_count() != 0) {
                std::this_thread::yield();
            }
            current_finished = true;
        }));
        for (int i = 0; i < 3; ++i) {
            executor.submit(counted_item(runs, alive));
        }
        // The first item must be running before the executor goes. Left in the queue, it would be
        // dropped like the others and never set current_finished.
        started.wait();
    }
    // The destructor joined the worker, so the running item was allowed to end, while the three
    // behind it were destroyed without a run.
    EXPECT_TRUE(current_finished);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(alive.use_count(), 1);
}

TEST(executor, an_item_submitted_while_stopping_starts_no_worker)
{
    gate_t started;
    std::atomic<int> runs = 0;
    const auto alive = std::make_shared<int>();
    {
        quiet_progress_monitor_factory_t factory;
        // Two workers are allowed, so when no second one starts, the limit is not the reason.
        simple_thread_executor_t executor(factory, 2);
        executor.submit(make_simple_executor_task([&](factory_t&, executor_interface_t& worker) {
            started.open();
            while (pool_of(worker).worker_count() != 0) {
                std::this_thread::yield();
            }
            // A worker started now would belong to no one: nothing would join it.
            worker.submit(counted_item(runs, alive));
            EXPECT_EQ(pool_of(worker).worker_count(), 0U);
        }));
        started.wait();
    }
    EXPECT_EQ(runs, 0);
    // The late item was not kept either: its copy of the pointer is gone along with the executor.
    EXPECT_EQ(alive.use_count(), 1);
}

TEST(executor, run_inline_inside_an_item_runs_at_once_on_the_same_thread)
{
    gate_t done;
    // The steps need no lock: both items write on one thread, and the test reads them only after
    // the gate has opened.
    std::vector<std::string> steps;
    std::thread::id outer_thread;
    std::thread::id inner_thread;
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory);
    executor.submit(make_simple_executor_task([&](factory_t&, executor_interface_t& worker) {
        outer_thread = std::this_thread::get_id();
        steps.emplace_back("outer");
        worker.run_inline(make_simple_executor_task([&](factory_t&, executor_interface_t&) {
            inner_thread = std::this_thread::get_id();
            steps.emplace_back("inner");
        }));
        // Comes third only if run_inline returns after the inner item has ended; a queued item
        // could run later or on another thread.
        steps.emplace_back("outer again");
        done.open();
    }));
    done.wait();
    EXPECT_THAT(steps, ::testing::ElementsAre("outer", "inner", "outer again"));
    EXPECT_EQ(inner_thread, outer_thread);
    EXPECT_NE(outer_thread, std::this_thread::get_id());
}

TEST(executor, run_inline_destroys_the_item_and_passes_its_exception_on)
{
    const auto alive = std::make_shared<int>();
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory);
    // Called from the test's own thread, outside any worker. The exception reaches the caller
    // here, whereas one from a submitted item ends up in the log.
    EXPECT_THROW(executor.run_inline(make_simple_executor_task(
                     [alive](factory_t&, executor_interface_t&) { throw std::logic_error("inline failure"); })),
                 std::logic_error);
    EXPECT_EQ(alive.use_count(), 1);
    // Running inline starts no worker, even in a pool that has none yet.
    EXPECT_EQ(executor.worker_count(), 0U);
}

} // namespace
} // namespace vantor
