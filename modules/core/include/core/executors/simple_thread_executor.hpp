#pragma once

#include <cstdint>
#include <memory>

#include "core/executors/executor_interface.hpp"

namespace vantor {

// A pool of worker threads fed from one first-in first-out queue. Threads
// are started on demand, one per submission that finds no idle worker, up to
// the pool size, and live until the executor is destroyed. Destroying the
// executor lets every worker finish its current item, runs no queued item,
// and joins the workers; it must not happen on one of them.
class simple_thread_executor_t final : public executor_interface_t {
public:
    struct common_state_t;

    // `requested_pool_size` 0 sizes the pool from the platform
    // (default_pool_size); any other value is taken as it is.
    explicit simple_thread_executor_t(percent_progress_monitor_factory_t& factory,
                                      std::uint64_t requested_pool_size = 0);
    simple_thread_executor_t(const simple_thread_executor_t&) = delete;
    simple_thread_executor_t& operator=(const simple_thread_executor_t&) = delete;
    ~simple_thread_executor_t() override;

    void submit(std::unique_ptr<executor_task_t> task) override;
    void run_inline(std::unique_ptr<executor_task_t> task) override;

    // The platform's hardware thread count, but 4 when it reports 4 or fewer
    // (0 when it cannot tell).
    static std::uint64_t default_pool_size(std::uint64_t hardware_threads) noexcept;

    [[nodiscard]] std::uint64_t pool_size() const;
    // Workers started so far and how many of them wait for work.
    [[nodiscard]] std::uint64_t worker_count() const;
    [[nodiscard]] std::uint64_t idle_worker_count() const;

private:
    // The executor a worker hands to the items it runs.
    explicit simple_thread_executor_t(std::shared_ptr<common_state_t> state) noexcept;

    static void worker_main(std::shared_ptr<common_state_t> state);
    [[nodiscard]] std::shared_ptr<common_state_t> current_state() const;

    std::shared_ptr<common_state_t> state_;
};

} // namespace vantor
