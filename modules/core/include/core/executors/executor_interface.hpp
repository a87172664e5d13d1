#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vantor {

class cancellation_predicate_t;
class executor_interface_t;
class percent_progress_monitor_factory_t;
template <typename result_t>
class executor_task_handle_t;

// One work item. Whoever holds it owns it: the submitter, then the queue, then
// the thread that runs it and destroys it afterwards.
class executor_task_t {
public:
    virtual ~executor_task_t() = default;
    // `executor` is the executor running the item, so the work can submit
    // further items or run items inline on it.
    virtual void run(percent_progress_monitor_factory_t& factory, executor_interface_t& executor) = 0;
};

// The work item around a callable taking (factory, executor).
template <typename callable_t>
class simple_executor_task_t final : public executor_task_t {
public:
    explicit simple_executor_task_t(callable_t callable) : callable_(std::move(callable)) {}

    void run(percent_progress_monitor_factory_t& factory, executor_interface_t& executor) override
    {
        callable_(factory, executor);
    }

private:
    callable_t callable_;
};

template <typename callable_t>
std::unique_ptr<executor_task_t> make_simple_executor_task(callable_t&& callable)
{
    return std::make_unique<simple_executor_task_t<std::decay_t<callable_t>>>(std::forward<callable_t>(callable));
}

namespace executor_detail {

// The result of a task function called with the factory, the executor and the
// bound arguments as the task holds them (reference wrappers unwrapped).
template <typename function_t, typename... arguments_t>
using task_result_t = std::invoke_result_t<std::decay_t<function_t>&, percent_progress_monitor_factory_t&,
                                           executor_interface_t&, std::unwrap_ref_decay_t<arguments_t>&...>;

} // namespace executor_detail

class executor_interface_t {
public:
    virtual ~executor_interface_t() = default;

    // Queues the item to run later on some thread.
    virtual void submit(std::unique_ptr<executor_task_t> task) = 0;
    // Runs the item now on the calling thread; its exception reaches the caller.
    virtual void run_inline(std::unique_ptr<executor_task_t> task) = 0;

    // Creates a task that calls `function(factory, executor, arguments...)`,
    // submits it to `executor` and returns the handle through which its result
    // is taken. Arguments given as std::ref/std::cref are held by reference
    // (the caller keeps them alive until the task has finished); the others are
    // copied into the task. When the function throws, `cancellation` (if any)
    // is set before the exception is stored for the waiter.
    // Defined in core/executors/executor_future_task.hpp.
    template <typename function_t, typename... arguments_t>
    static executor_task_handle_t<executor_detail::task_result_t<function_t, arguments_t...>>
    make_task_and_future(executor_interface_t& executor, cancellation_predicate_t* cancellation, function_t&& function,
                         arguments_t&&... arguments);
};

} // namespace vantor
