#pragma once

// One task per thread stream, as the samples and SPE reports run them: when
// they generate their database from the capture's streams, and when a group
// loads the report's streams.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "analysis/profile/backtrace_postprocess_operation.hpp"
#include "analysis/report/call_stack.hpp"
#include "analysis/report/column_data_accumulator.hpp"
#include "analysis/report/load_arguments.hpp"
#include "analysis/report/samples_data.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_future_task.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"
#include "core/types/ids.hpp"
#include "db/read/db_structure_base.hpp"
#include "report/join_tasks.hpp"

namespace vantor::analysis::report {

// Runs task(factory, vm, vm_directory, thread, done) on the executor for each
// thread stream of each VM directory under `directory`, one VM after the
// other, reporting each VM's streams done; a task counts itself in `done`
// when it completes. False when a VM's tasks did not all complete (a
// cancellation): the later VMs are then not started.
template <class task_t>
bool run_thread_stream_tasks(executor_interface_t& executor, cancellation_predicate_t& cancellation,
                             progress_monitor_t<simple_progress_step_t>& progress,
                             const profile::capture_db_reader_t& capture, std::uint64_t directory, const task_t& task)
{
    const auto& directories = capture.contents().directories;
    const ::vantor::db::read::db_directory_base_t<profile::capture_db_reader_t, vm_uid_t> vms(
        capture, directory, ::vantor::db::db_node_kind_t::directory);
    for (const vm_uid_t vm : vms.child_keys()) {
        const auto vm_directory = ::vantor::db::read::find_child(directories, directory, ::vantor::db::db_key_of(vm));
        const ::vantor::db::read::db_directory_base_t<profile::capture_db_reader_t, unique_thread_id_t> threads(
            capture, vm_directory, ::vantor::db::db_node_kind_t::stream);
        std::atomic<std::uint64_t> done{0};
        std::vector<executor_task_handle_t<bool>> handles;
        handles.reserve(threads.child_keys().size());
        for (const unique_thread_id_t thread : threads.child_keys()) {
            handles.push_back(executor_interface_t::make_task_and_future(
                executor, &cancellation,
                [&task, &done, vm, vm_directory](percent_progress_monitor_factory_t& factory, executor_interface_t&,
                                                 unique_thread_id_t task_thread) {
                    return task(factory, vm, vm_directory, task_thread, done);
                },
                thread));
        }
        const auto report_done = [&] {
            progress.set_step(simple_progress_step_t::working, done.load(std::memory_order_acquire), handles.size());
        };
        if (!join_tasks(handles, report_done)) {
            return false;
        }
    }
    return true;
}

// The call-path root under which a load counts a sample of a thread's
// stream: its key (the sample key, or an SPE sample's CPU), process and
// thread, each only when the load groups by it.
inline group_key_t group_key_of(const grouping_set_t& grouping, std::uint32_t sample_key, unique_process_id_t process,
                                unique_thread_id_t thread)
{
    group_key_t key;
    if (grouping.by_sample_key) {
        key.sample_key = sample_key;
    }
    if (grouping.by_process) {
        key.process = static_cast<std::uint64_t>(process);
    }
    if (grouping.by_thread) {
        key.thread = static_cast<std::uint64_t>(thread);
    }
    return key;
}

// What the tasks of one load accumulate into. Each task counts its thread
// into accumulators of its own and merges them once, at its end, so that
// the tasks contend only then.
class samples_load_t {
public:
    samples_load_t(std::size_t width, const grouping_set_t& grouping);

    // The raw columns of each row, node and annotation.
    std::size_t width() const noexcept { return columns_.n_columns; }
    const grouping_set_t& grouping() const noexcept { return call_stacks_.group_by_values; }

    // Called by each task once, from any thread.
    void merge(column_data_accumulator_t&& columns, call_stack_set_t&& call_stacks,
               annotated_function_data_accumulator_t&& annotations);

    // Waits for the load's tasks, reporting how many of the `total` streams
    // have merged. Null when the load was cancelled or a task did not
    // complete; a task's exception leaves here. Otherwise every call-path
    // root gets the load's width and the merged data is handed over.
    std::optional<samples_data_t> finish(std::vector<executor_task_handle_t<bool>>& handles, bool cancelled,
                                         std::uint64_t total, progress_monitor_t<simple_progress_step_t>& progress);

private:
    column_data_accumulator_t columns_;
    call_stack_set_t call_stacks_;
    annotated_function_data_accumulator_t annotations_;
    std::mutex mutex_;
    std::atomic<std::uint64_t> merged_{0};
};

} // namespace vantor::analysis::report
