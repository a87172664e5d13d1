/*
 * Gathers what the tasks of one load produce and turns it into a single result. Tasks merge their
 * accumulators under one mutex, in whatever order they end; finish then joins the tasks and reads
 * the merged members without the lock, which works only because no task is still merging by then.
 */
#include "report/stream_tasks.hpp"

#include <algorithm>
#include <utility>

namespace vantor::analysis::report {

samples_load_t::samples_load_t(std::size_t width, const grouping_set_t& grouping)
    : columns_(width), call_stacks_(grouping), annotations_(width)
{}

void samples_load_t::merge(column_data_accumulator_t&& columns, call_stack_set_t&& call_stacks,
                           annotated_function_data_accumulator_t&& annotations)
{
    {
        std::lock_guard lock(mutex_);
        columns_.append(std::move(columns));
        call_stacks_.append(std::move(call_stacks));
        annotations_.append(std::move(annotations));
    }
    // Counted after the appends, so progress never includes a stream whose data is not in yet.
    merged_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<samples_data_t> samples_load_t::finish(std::vector<executor_task_handle_t<bool>>& handles, bool cancelled,
                                                     std::uint64_t total,
                                                     progress_monitor_t<simple_progress_step_t>& progress)
{
    const auto report = [&] {
        progress.set_step(simple_progress_step_t::working, merged_.load(std::memory_order_acquire), total);
    };
    report();
    const bool succeeded = join_tasks(handles, report);

    std::optional<samples_data_t> result;
    if (cancelled || !succeeded) {
        return result;
    }
    // Runs after the join because a root's depth is final only once every task has merged.
    for (auto& [key, node] : call_stacks_.roots) {
        node->resize_columns(width());
        call_stacks_.max_depth = std::max(call_stacks_.max_depth, node->max_depth);
    }
    make_samples_data(result, columns_, call_stacks_, annotations_);
    return result;
}

} // namespace vantor::analysis::report
