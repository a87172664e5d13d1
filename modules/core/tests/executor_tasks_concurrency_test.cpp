/*
 * Checks how tasks behave when they are waited for, fail, or lose their handle. A waiter does not
 * merely block: if its task is still pending, the waiting thread runs it, and the worker later
 * passes over the queued item. This is what lets nested waits finish on a single thread and lets a
 * waiter succeed while the workers are held. The tests steer the interleaving with gates that
 * tasks open and wait on, not with sleeps, and compare thread ids to learn who ran a task.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_future_task.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "recording_progress_monitor.hpp"
#include "test_sync.hpp"

namespace vantor {
namespace {

using factory_t = percent_progress_monitor_factory_t;
using testing::event_counter_t;
using testing::gate_t;

// Keeps the single worker of a one-thread pool busy until released, so that
// tasks made meanwhile stay pending.
class busy_pool_t {
public:
    // Submits an item that blocks, then waits until the worker is inside it. From then on the only
    // worker is held, and whatever is submitted stays queued until release opens.
    busy_pool_t()
    {
        executor.submit(make_simple_executor_task([this](factory_t&, executor_interface_t&) {
            started.open();
            release.wait();
        }));
        started.wait();
    }
    // The worker has to be let go before the members are destroyed: the executor's destructor
    // joins it and would otherwise wait forever.
    ~busy_pool_t() { release.open(); }

    // Returns once every item queued so far has been taken by the worker.
    void drain()
    {
        release.open();
        gate_t reached;
        // Relies on the single worker taking items in the order they were submitted, so this
        // marker runs after the earlier ones. It refers to a local gate, which is why the function
        // must not return before the wait.
        executor.submit(make_simple_executor_task([&](factory_t&, executor_interface_t&) { reached.open(); }));
        reached.wait();
    }

    // The gates outlive the executor, which joins the worker using them.
    gate_t started;
    gate_t release;
    quiet_progress_monitor_factory_t factory;
    // Declared after the factory because it is constructed from it, and last so that it is
    // destroyed first.
    simple_thread_executor_t executor{factory, 1};
};

TEST(tasks, a_waiter_runs_a_pending_task_and_the_worker_then_skips_it)
{
    busy_pool_t pool;
    std::atomic<int> calls = 0;
    std::thread::id ran_on;
    auto handle = executor_interface_t::make_task_and_future(
        pool.executor, nullptr,
        [&](factory_t&, executor_interface_t&, int x) {
            ++calls;
            ran_on = std::this_thread::get_id();
            return x * 2;
        },
        21);
    // The worker is held, so only this thread can run the task; 21 goes in as the argument and 42
    // comes back.
    EXPECT_EQ(handle.wait_and_take(), 42);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // Taking the result empties the handle.
    EXPECT_FALSE(handle.valid());
    // The worker now gets to the queued item of the task that has already run. Checking the count
    // before this point would not show that it skips it.
    pool.drain();
    EXPECT_EQ(calls, 1);
}

// Every task splits its range in two sub-tasks and waits on both: on a pool of
// one thread all but the outermost run on the threads that wait for them.
std::uint64_t sum_range(factory_t&, executor_interface_t& executor, std::uint64_t begin, std::uint64_t end)
{
    // Ranges of up to two numbers are added directly, and larger ones always split into two
    // shorter, non-empty halves, so the recursion ends. For example, 0 to 5 splits at 2, and 2 to
    // 5 then splits at 3.
    if (end - begin <= 2) {
        std::uint64_t sum = 0;
        for (std::uint64_t i = begin; i < end; ++i) {
            sum += i;
        }
        return sum;
    }
    const std::uint64_t middle = begin + (end - begin) / 2;
    auto low = executor_interface_t::make_task_and_future(executor, nullptr, sum_range, begin, middle);
    auto high = executor_interface_t::make_task_and_future(executor, nullptr, sum_range, middle, end);
    // The language does not fix which operand is evaluated first, so either half may be waited for
    // first; the sum is the same.
    return high.wait_and_take() + low.wait_and_take();
}

TEST(tasks, waiting_inside_tasks_finishes_on_any_pool_size)
{
    for (const std::uint64_t pool_size : {1U, 2U, 4U}) {
        SCOPED_TRACE(pool_size);
        quiet_progress_monitor_factory_t factory;
        // A pool of one is the hard case: if a waiting task only blocked its thread, nobody might
        // be left to run the halves.
        simple_thread_executor_t executor(factory, pool_size);
        auto handle = executor_interface_t::make_task_and_future(executor, nullptr, sum_range, 0U, 1000U);
        // The numbers 0 to 999 add up to 499500, so a half that got lost would show.
        EXPECT_EQ(handle.wait_and_take(), 999U * 1000U / 2U);
    }
}

TEST(tasks, a_waiter_finishes_its_task_while_every_worker_is_blocked)
{
    // The gate and the counter are declared before the executor, so they outlive the workers that
    // use them.
    gate_t release;
    event_counter_t blocked;
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 2);
    for (int i = 0; i < 2; ++i) {
        executor.submit(make_simple_executor_task([&](factory_t&, executor_interface_t&) {
            blocked.add();
            release.wait();
        }));
    }
    // Both workers are known to be held only after the two items have reported in. Without this
    // wait, a free worker might run the task below and the test would prove nothing.
    blocked.wait_for(2);
    auto handle = executor_interface_t::make_task_and_future(
        executor, nullptr, [](factory_t&, executor_interface_t&) { return std::string("done"); });
    EXPECT_EQ(handle.wait_and_take(), "done");
    // Must be reached before the executor is destroyed, since its workers are still waiting. The
    // check above is an EXPECT, which carries on after a mismatch, so the gate opens either way.
    release.open();
}

// Drives one task object directly, so that a second take can be tried.
template <typename function_t>
auto make_bare_task(cancellation_predicate_t* cancellation, function_t function)
{
    auto callable = [function](factory_t& factory, executor_interface_t& executor) {
        return function(factory, executor);
    };
    return std::make_shared<executor_future_task_from_callable_t<decltype(callable)>>(cancellation,
                                                                                      std::move(callable));
}

TEST(tasks, result_or_exception_is_taken_once)
{
    struct task_case_t {
        const char* name;
        bool throws;
        bool with_predicate;
    };
    const std::vector<task_case_t> cases = {
        {"returns", false, true},
        {"throws", true, true},
        {"throws without a predicate", true, false},
    };
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 1);
    for (const task_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        cancellation_predicate_t predicate;
        auto task = make_bare_task(c.with_predicate ? &predicate : nullptr, [&](factory_t&, executor_interface_t&) {
            if (c.throws) {
                throw std::invalid_argument("bad input");
            }
            return 7;
        });
        if (c.throws) {
            // The inner handler checks the message and rethrows, so the outer macro still sees the
            // type. Together they show that the original exception reaches the waiter.
            EXPECT_THROW(
                {
                    try {
                        task->wait_and_take(executor);
                    } catch (const std::invalid_argument& error) {
                        EXPECT_STREQ(error.what(), "bad input");
                        throw;
                    }
                },
                std::invalid_argument);
        } else {
            EXPECT_EQ(task->wait_and_take(executor), 7);
        }
        // A throwing task cancels the predicate it was given. A task that returns leaves it alone,
        // and in the last case the predicate was never handed over.
        EXPECT_EQ(predicate.is_cancelled(), c.throws && c.with_predicate);
        // The first take uses up the outcome whether it was a value or an exception, so the second
        // take reports the consumed state and does not throw the old exception again.
        try {
            task->wait_and_take(executor);
            // ADD_FAILURE does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "a second take succeeded";
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), "executor is in consumed state");
        }
    }
}

TEST(tasks, a_failing_task_stops_its_siblings)
{
    for (const std::uint64_t pool_size : {1U, 3U}) {
        SCOPED_TRACE(pool_size);
        cancellation_predicate_t predicate;
        quiet_progress_monitor_factory_t factory;
        simple_thread_executor_t executor(factory, pool_size);
        auto sibling =
            executor_interface_t::make_task_and_future(executor, &predicate, [&](factory_t&, executor_interface_t&) {
                // Ends only through the failure of the other task. If the predicate is already
                // cancelled when the sibling starts, the loop is skipped and the result is the
                // same.
                while (!predicate.is_cancelled()) {
                    std::this_thread::yield();
                }
                return std::string("stopped");
            });
        auto failing = executor_interface_t::make_task_and_future(
            executor, &predicate,
            [](factory_t&, executor_interface_t&) -> int { throw std::runtime_error("bad frame"); });
        // The failing task must be waited for first. With one worker spinning in the sibling, this
        // thread runs the failing task itself and so ends the loop. Waiting for the sibling first
        // could block here while nobody is left to run the failing task.
        EXPECT_THROW(failing.wait_and_take(), std::runtime_error);
        EXPECT_EQ(sibling.wait_and_take(), "stopped");
    }
}

TEST(tasks, get_waits_for_a_task_run_elsewhere)
{
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 1);
    auto task = make_bare_task(nullptr, [](factory_t&, executor_interface_t&) { return std::make_unique<int>(5); });
    std::thread runner([&] { task->run_queued(factory, executor); });
    // The task was never queued, so the runner thread is the one that executes it, and get only
    // waits for the outcome. The result type can be moved but not copied.
    const std::unique_ptr<int> result = task->get();
    runner.join();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, 5);
}

TEST(tasks, is_finished_follows_the_task)
{
    gate_t started;
    gate_t release;
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 1);
    auto running =
        executor_interface_t::make_task_and_future(executor, nullptr, [&](factory_t&, executor_interface_t&) {
            started.open();
            release.wait();
            return 1;
        });
    started.wait();
    // The worker is inside the task, so the question is answered at once with false; it must not
    // block, because release is opened only afterwards.
    EXPECT_FALSE(running.is_finished());
    release.open();
    running.wait();
    EXPECT_TRUE(running.is_finished());

    // The worker is free, but a task still pending when asked runs here.
    busy_pool_t pool;
    std::thread::id ran_on;
    auto pending =
        executor_interface_t::make_task_and_future(pool.executor, nullptr, [&](factory_t&, executor_interface_t&) {
            ran_on = std::this_thread::get_id();
            return 2;
        });
    // Asking about a pending task runs it on the calling thread, so the answer is already true
    // although the worker is still held.
    EXPECT_TRUE(pending.is_finished());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(pending.wait_and_take(), 2);
}

TEST(tasks, wait_leaves_the_result_for_one_take)
{
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory);
    auto handle = executor_interface_t::make_task_and_future(
        executor, nullptr, [](factory_t&, executor_interface_t&) { return std::make_unique<int>(3); });
    handle.wait();
    // A second wait is allowed and neither wait uses up the result. A unique_ptr can only be moved
    // out, so a wait that took it would leave nothing for the take below.
    handle.wait();
    const std::unique_ptr<int> result = handle.wait_and_take();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, 3);
}

TEST(tasks, destroying_a_handle_waits_for_its_task)
{
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 1);
    {
        // Running on the worker when the handle goes.
        gate_t started;
        std::atomic<bool> finished = false;
        gate_t release;
        std::thread releaser;
        {
            // This inner block exists to destroy the handle at its end, while the gates, the flag
            // and the executor are still alive.
            auto handle =
                executor_interface_t::make_task_and_future(executor, nullptr, [&](factory_t&, executor_interface_t&) {
                    started.open();
                    release.wait();
                    finished = true;
                    return 0;
                });
            started.wait();
            // Another thread opens the gate because this one is about to block in the handle's
            // destructor. Opening it here would release the task without the destructor having
            // started, and the wait would not be tested.
            releaser = std::thread([&] { release.open(); });
        }
        // True only if the destructor waited, since nothing else in this test makes the main
        // thread wait for the end of the task.
        EXPECT_TRUE(finished);
        releaser.join();
    }
    {
        // Still pending when the handle goes: run by the destroying thread.
        busy_pool_t pool;
        std::thread::id ran_on;
        {
            // The handle goes at the end of this block while the pool's worker is still held, so
            // only the destroying thread can run the task.
            auto handle = executor_interface_t::make_task_and_future(pool.executor, nullptr,
                                                                     [&](factory_t&, executor_interface_t&) {
                                                                         ran_on = std::this_thread::get_id();
                                                                         return 0;
                                                                     });
        }
        EXPECT_EQ(ran_on, std::this_thread::get_id());
    }
}

TEST(tasks, arguments_are_copied_unless_wrapped_as_references)
{
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 1);
    int by_reference = 1;
    int by_copy = 1;
    auto shared = std::make_shared<int>(0);
    auto handle = executor_interface_t::make_task_and_future(
        executor, nullptr,
        [](factory_t&, executor_interface_t&, int& ref, int copy, const std::shared_ptr<int>& owned) {
            ref = 10;
            copy = 10;
            // The copy was just set to 10, so it cancels out and the result is the use count
            // alone.
            return owned.use_count() + copy - 10;
        },
        std::ref(by_reference), by_copy, shared);
    EXPECT_EQ(handle.wait_and_take(), 2); // the caller's pointer and the task's copy
    // The write through std::ref reaches the caller's variable, while the write to the plain
    // argument stays inside the task.
    EXPECT_EQ(by_reference, 10);
    EXPECT_EQ(by_copy, 1);
}

TEST(tasks, task_functions_report_through_the_executors_factory)
{
    testing::recording_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory);
    auto handle =
        executor_interface_t::make_task_and_future(executor, nullptr, [](factory_t& monitors, executor_interface_t&) {
            auto monitor = monitors.create("Loading");
            monitor.set_percent(50);
            return true;
        });
    EXPECT_TRUE(handle.wait_and_take());
    // Read only after the take has returned, when the task has finished recording.
    EXPECT_THAT(factory.labels(), ::testing::ElementsAre("Loading"));
}

} // namespace
} // namespace vantor
