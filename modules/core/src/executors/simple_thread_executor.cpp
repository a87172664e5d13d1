#include "core/executors/simple_thread_executor.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/logging/logging.hpp"

namespace vantor {

namespace {

constexpr std::uint64_t smallest_default_pool_size = 4;

} // namespace

struct simple_thread_executor_t::common_state_t {
    common_state_t(percent_progress_monitor_factory_t& factory, std::uint64_t requested_pool_size)
        : factory(factory), pool_size(requested_pool_size != 0 ? requested_pool_size
                                                               : default_pool_size(std::thread::hardware_concurrency()))
    {
        VANTOR_LOG(debug) << "SIMPLE THREAD POOL SIZE: " << requested_pool_size << " -> " << pool_size;
    }

    percent_progress_monitor_factory_t& factory;
    std::vector<std::thread> threads;
    const std::uint64_t pool_size;
    std::deque<std::unique_ptr<executor_task_t>> queue;
    std::uint64_t idle_workers = 0;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
};

simple_thread_executor_t::simple_thread_executor_t(percent_progress_monitor_factory_t& factory,
                                                   std::uint64_t requested_pool_size)
    : state_(std::make_shared<common_state_t>(factory, requested_pool_size))
{}

simple_thread_executor_t::simple_thread_executor_t(std::shared_ptr<common_state_t> state) noexcept
    : state_(std::move(state))
{}

simple_thread_executor_t::~simple_thread_executor_t()
{
    // Unusable from here on; the workers keep the state alive until they end.
    const std::shared_ptr<common_state_t> state = std::move(state_);
    if (state == nullptr) {
        return;
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        threads = std::move(state->threads);
        state->stopping = true;
    }
    state->wake.notify_all();
    // A worker's own executor ends here too and finds no thread to join.
    for (std::thread& thread : threads) {
        thread.join();
    }
}

std::uint64_t simple_thread_executor_t::default_pool_size(std::uint64_t hardware_threads) noexcept
{
    return hardware_threads <= smallest_default_pool_size ? smallest_default_pool_size : hardware_threads;
}

std::shared_ptr<simple_thread_executor_t::common_state_t> simple_thread_executor_t::current_state() const
{
    std::shared_ptr<common_state_t> current_state = state_;
    VANTOR_ASSERT(current_state != nullptr);
    return current_state;
}

void simple_thread_executor_t::submit(std::unique_ptr<executor_task_t> task)
{
    const std::shared_ptr<common_state_t> state = current_state();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->queue.push_back(std::move(task));
        // Once stopping, the thread list has been handed to the joining
        // destructor: a worker started now would never be joined. The item
        // stays queued and is dropped with the state, as every queued item is.
        // An idle worker counts only until it wakes: items submitted in a
        // burst each claim one, and an item that finds every idle worker
        // claimed by the items before it starts a worker of its own, or it
        // would wait behind a busy one while the pool has room.
        if (!state->stopping && state->queue.size() > state->idle_workers &&
            state->threads.size() < state->pool_size) {
            // A failure to start propagates; the item waits for the existing workers.
            state->threads.emplace_back(worker_main, state);
        }
    }
    state->wake.notify_one();
}

void simple_thread_executor_t::run_inline(std::unique_ptr<executor_task_t> task)
{
    const std::shared_ptr<common_state_t> state = current_state();
    task->run(state->factory, *this);
}

std::uint64_t simple_thread_executor_t::pool_size() const
{
    return current_state()->pool_size;
}

std::uint64_t simple_thread_executor_t::worker_count() const
{
    const std::shared_ptr<common_state_t> state = current_state();
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->threads.size();
}

std::uint64_t simple_thread_executor_t::idle_worker_count() const
{
    const std::shared_ptr<common_state_t> state = current_state();
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->idle_workers;
}

namespace {

void run_logging_escapes(executor_task_t& task, percent_progress_monitor_factory_t& factory,
                         executor_interface_t& executor) noexcept
{
    // Nothing waits for a bare work item: its failure is reported here and
    // the worker goes on with the queue.
    try {
        task.run(factory, executor);
    } catch (const assertion_failure_t& failure) {
        VANTOR_LOG(error) << "EXECUTOR EXCEPTION: " << failure;
    } catch (const std::exception& error) {
        VANTOR_LOG(error) << "EXECUTOR EXCEPTION: " << error.what();
    } catch (...) {
        VANTOR_LOG(error) << "EXECUTOR EXCEPTION: <unknown>";
    }
}

} // namespace

void simple_thread_executor_t::worker_main(std::shared_ptr<common_state_t> state)
{
    const std::thread::id self = std::this_thread::get_id();
    const void* const pool = state.get();
    VANTOR_LOG(trace) << "LAUNCHED WORKER THREAD FOR " << self << " = " << pool;
    {
        simple_thread_executor_t executor(state);
        std::unique_lock<std::mutex> lock(state->mutex);
        for (;;) {
            if (state->stopping) {
                VANTOR_LOG(trace) << "TERMINATING " << self << " = " << pool;
                break;
            }
            if (!state->queue.empty()) {
                VANTOR_LOG(trace) << "GOT WORK ITEM " << self << " = " << pool;
                std::unique_ptr<executor_task_t> task = std::move(state->queue.front());
                state->queue.pop_front();
                lock.unlock();
                VANTOR_LOG(trace) << "RUNNING " << self << " = " << pool;
                run_logging_escapes(*task, state->factory, executor);
                task.reset();
                VANTOR_LOG(trace) << "COMPLETE " << self << " = " << pool;
                lock.lock();
                continue;
            }
            VANTOR_LOG(trace) << "WAITING " << self << " = " << pool;
            ++state->idle_workers;
            state->wake.wait(lock);
            --state->idle_workers;
        }
    }
    // The worker's executor (above) and this reference are dropped before the
    // thread ends; the last one out frees the state with any queued items.
}

} // namespace vantor
