#pragma once

#include <vector>

#include "core/executors/executor_future_task.hpp"

namespace vantor::analysis::report {

// Waits for tasks in submission order, calling report() after each: first
// for those already finished, then, when some were not, for each in turn
// once it has; then takes their results in order, reporting after each.
// True when every task returned true. A task's exception leaves after the
// earlier results were taken; the remaining handles wait for their tasks.
template <class report_t>
bool join_tasks(std::vector<executor_task_handle_t<bool>>& handles, const report_t& report)
{
    bool all_finished = true;
    for (auto& handle : handles) {
        if (handle.is_finished()) {
            report();
        } else {
            all_finished = false;
        }
    }
    if (!all_finished) {
        for (auto& handle : handles) {
            handle.wait();
            report();
        }
    }
    bool succeeded = true;
    for (auto& handle : handles) {
        succeeded = handle.wait_and_take() && succeeded;
        report();
    }
    return succeeded;
}

} // namespace vantor::analysis::report
