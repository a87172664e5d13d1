#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_interface.hpp"

namespace vantor {

// The future side of a task whose function returns `result_t`. Taking the
// result (get, wait_and_take) moves it out, or rethrows the task's exception;
// it can be done once.
template <typename result_t>
class executor_future_task_t {
public:
    virtual ~executor_future_task_t() = default;
    // Waits without helping: the task must be run by someone else.
    virtual result_t get() = 0;
    // Waits, running the task on this thread if no one has started it, then takes.
    virtual result_t wait_and_take(executor_interface_t& executor) = 0;
    // The same wait; the result or exception stays stored.
    virtual void wait(executor_interface_t& executor) = 0;
    // True once the task has finished; a task no one has started is run here first.
    virtual bool is_finished(executor_interface_t& executor) = 0;
};

namespace executor_detail {

enum class state_t : std::uint8_t {
    pending = 0,   // queued, not started
    executing = 1, // a thread is running the function
    complete = 2,  // the result is stored
    failed = 3,    // the exception is stored
    consumed = 4,  // the result or exception has been taken
};

} // namespace executor_detail

// A task: the bound function, its state and, once finished, its result or
// exception. Shared by the handle and the queued work item. Whichever of a
// worker and a waiter first finds the task pending runs it; the other one
// then only waits (or, for the worker, does nothing).
template <typename callable_t>
class executor_future_task_from_callable_t final
    : public executor_future_task_t<
          std::invoke_result_t<callable_t&, percent_progress_monitor_factory_t&, executor_interface_t&>> {
public:
    using result_t = std::invoke_result_t<callable_t&, percent_progress_monitor_factory_t&, executor_interface_t&>;
    using state_t = executor_detail::state_t;
    static_assert(std::is_object_v<result_t> && !std::is_array_v<result_t>,
                  "a task returns a value that can be stored and moved out");

    executor_future_task_from_callable_t(cancellation_predicate_t* cancellation, callable_t callable)
        : cancellation(cancellation), callable(std::move(callable))
    {}

    result_t get() override
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return state != state_t::pending && state != state_t::executing; });
        return take(lock);
    }

    result_t wait_and_take(executor_interface_t& executor) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        wait_inner(executor, lock);
        return take(lock);
    }

    void wait(executor_interface_t& executor) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        wait_inner(executor, lock);
    }

    bool is_finished(executor_interface_t& executor) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        switch (state) {
        case state_t::complete:
        case state_t::failed:
        case state_t::consumed:
            return true;
        case state_t::executing:
            return false;
        case state_t::pending:
            wait_inner(executor, lock);
            return true;
        }
        VANTOR_FAIL("unexpected state_t value in executor");
    }

    // Body of the queued work item: a task already run (or running) on a
    // waiting thread is left alone.
    void run_queued(percent_progress_monitor_factory_t& factory, executor_interface_t& executor)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (state == state_t::pending) {
            execute(lock, factory, executor, true);
        }
    }

private:
    static constexpr std::size_t error_index = 1;
    static constexpr std::size_t result_index = 2;

    // Runs the function with `lock` held on entry and the task pending. The
    // lock is dropped while the function runs so that it may make and wait on
    // further tasks; a waiter that runs the task keeps the lock at the end.
    void execute(std::unique_lock<std::mutex>& lock, percent_progress_monitor_factory_t& factory,
                 executor_interface_t& executor, bool release_lock_at_end)
    {
        state = state_t::executing;
        lock.unlock();
        try {
            result_t result = callable(factory, executor);
            lock.lock();
            storage.template emplace<result_index>(std::move(result));
            state = state_t::complete;
        } catch (...) {
            // Sibling work of the same request stops at its next poll.
            if (cancellation != nullptr) {
                cancellation->cancel();
            }
            if (!lock.owns_lock()) {
                lock.lock();
            }
            storage.template emplace<error_index>(std::current_exception());
            state = state_t::failed;
        }
        if (release_lock_at_end) {
            lock.unlock();
        }
        done.notify_all();
    }

    // Waits until the task has finished, running it on this thread (through
    // the executor's run_inline) when no one has started it: a thread that
    // waits on its own tasks thus never depends on a free worker. Only this
    // task is run here, never other queued items.
    void wait_inner(executor_interface_t& executor, std::unique_lock<std::mutex>& lock)
    {
        for (;;) {
            switch (state) {
            case state_t::pending:
                executor.run_inline(make_simple_executor_task(
                    [this, &lock](percent_progress_monitor_factory_t& factory, executor_interface_t& runner) {
                        execute(lock, factory, runner, false);
                    }));
                VANTOR_ASSERT((state == state_t::complete) || (state == state_t::failed) ||
                              (state == state_t::consumed));
                break;
            case state_t::executing:
                done.wait(lock);
                VANTOR_ASSERT((state == state_t::complete) || (state == state_t::failed) ||
                              (state == state_t::consumed) || (state == state_t::executing));
                break;
            case state_t::complete:
            case state_t::failed:
            case state_t::consumed:
                return;
            default:
                VANTOR_FAIL("unexpected state_t value in executor");
            }
        }
    }

    result_t take(std::unique_lock<std::mutex>& lock)
    {
        switch (state) {
        case state_t::complete: {
            auto* v = std::get_if<result_index>(&storage);
            VANTOR_ASSERT(v != nullptr);
            state = state_t::consumed;
            result_t result = std::move(*v);
            storage.template emplace<0>();
            lock.unlock();
            return result;
        }
        case state_t::failed: {
            auto* v = std::get_if<error_index>(&storage);
            VANTOR_ASSERT(v != nullptr);
            state = state_t::consumed;
            const std::exception_ptr error = std::move(*v);
            storage.template emplace<0>();
            std::rethrow_exception(error);
        }
        case state_t::consumed:
            VANTOR_FAIL("executor is in consumed state");
        default:
            VANTOR_FAIL("unexpected state_t value in executor");
        }
    }

    std::mutex mutex;
    std::condition_variable done;
    std::variant<std::monostate, std::exception_ptr, result_t> storage;
    state_t state = state_t::pending;
    cancellation_predicate_t* const cancellation;
    callable_t callable;
};

// What the caller of make_task_and_future keeps. Taking the result empties
// the handle; a handle that still holds its task waits for it when destroyed
// (running it if no one has started it), so no task outlives the objects it
// was given by reference. A handle must be taken or destroyed before its
// executor is.
template <typename result_t>
class executor_task_handle_t {
public:
    executor_task_handle_t() noexcept = default;
    executor_task_handle_t(std::shared_ptr<executor_future_task_t<result_t>> task,
                           executor_interface_t& executor) noexcept
        : task_(std::move(task)), executor_(&executor)
    {}
    executor_task_handle_t(executor_task_handle_t&& other) noexcept
        : task_(std::move(other.task_)), executor_(std::exchange(other.executor_, nullptr))
    {}
    executor_task_handle_t& operator=(executor_task_handle_t&& other) noexcept
    {
        if (this != &other) {
            finish();
            task_ = std::move(other.task_);
            executor_ = std::exchange(other.executor_, nullptr);
        }
        return *this;
    }
    // A failure of the final wait cannot be reported from here; it ends the
    // process rather than leave a task running on freed arguments.
    ~executor_task_handle_t() { finish(); }

    [[nodiscard]] bool valid() const noexcept { return task_ != nullptr; }

    result_t wait_and_take()
    {
        VANTOR_ASSERT(task_ != nullptr);
        const std::shared_ptr<executor_future_task_t<result_t>> task = std::move(task_);
        executor_interface_t* const executor = std::exchange(executor_, nullptr);
        return task->wait_and_take(*executor);
    }

    void wait()
    {
        VANTOR_ASSERT(task_ != nullptr);
        task_->wait(*executor_);
    }

    [[nodiscard]] bool is_finished()
    {
        VANTOR_ASSERT(task_ != nullptr);
        return task_->is_finished(*executor_);
    }

private:
    void finish() noexcept
    {
        if (task_ != nullptr) {
            task_->wait(*executor_);
            task_.reset();
            executor_ = nullptr;
        }
    }

    std::shared_ptr<executor_future_task_t<result_t>> task_;
    executor_interface_t* executor_ = nullptr;
};

template <typename function_t, typename... arguments_t>
executor_task_handle_t<executor_detail::task_result_t<function_t, arguments_t...>>
executor_interface_t::make_task_and_future(executor_interface_t& executor, cancellation_predicate_t* cancellation,
                                           function_t&& function, arguments_t&&... arguments)
{
    using result_t = executor_detail::task_result_t<function_t, arguments_t...>;
    // make_tuple turns reference wrappers into references and copies the rest.
    auto callable = [function = std::forward<function_t>(function),
                     bound = std::make_tuple(std::forward<arguments_t>(arguments)...)](
                        percent_progress_monitor_factory_t& factory, executor_interface_t& runner) mutable -> result_t {
        return std::apply(
            [&](auto&... values) -> result_t { return std::invoke(function, factory, runner, values...); }, bound);
    };
    using task_t = executor_future_task_from_callable_t<decltype(callable)>;
    auto task = std::make_shared<task_t>(cancellation, std::move(callable));
    executor.submit(
        make_simple_executor_task([task](percent_progress_monitor_factory_t& factory, executor_interface_t& runner) {
            task->run_queued(factory, runner);
        }));
    return executor_task_handle_t<result_t>(std::move(task), executor);
}

} // namespace vantor
