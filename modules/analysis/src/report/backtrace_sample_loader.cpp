/*
 * Turns the stored sample streams of one report group into accumulated rows, call stacks and
 * annotations. A task per selected thread walks that thread's stream in key order, filters each
 * backtrace and lets the group add the counters to the leaf's row, the totals and the call-stack
 * node. Tasks collect into accumulators of their own and merge them into the shared load at the
 * end. The load sits on the caller's stack and the tasks refer to it, so they must be finished
 * before the caller returns.
 */
#include "analysis/report/backtrace_sample_loader.hpp"

#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "analysis/db/read/db_metadata_model.hpp"
#include "analysis/profile/backtrace_postprocess_operation.hpp"
#include "analysis/report/backtrace_filter.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_future_task.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "report/stream_tasks.hpp"

namespace vantor::analysis::report {
namespace {

using profile::global_symbol_uid_t;
using profile::profiling_report_group_t;

// As a filter end, this value means that there is no upper limit.
constexpr std::int64_t no_end = std::numeric_limits<std::int64_t>::max();

// What the tasks of one load share; it outlives them all.
struct shared_load_t {
    const backtrace_report_group_base_t& group;
    const valid_report_contents_t& contents;
    profiling_report_group_t group_key;
    const time_and_thread_filter_t& filter;
    const load_options_t& options;
    // The one member that tasks modify; the rest is read through const references or by value.
    samples_load_t samples;
};

struct thread_load_t {
    std::uint64_t vm_node = 0;
    unique_thread_id_t thread{};
    unique_process_id_t process{};
    // A view of the name in the process metadata, which has to stay alive while the task runs.
    std::string_view executable_name;
    bool main_thread = false;
};

// Runs before any task is queued, so that a wrong group fails early, and again inside each task.
void check_group_written(const valid_report_contents_t& contents, profiling_report_group_t group)
{
    const auto keys = contents.samples_node.shared_child_keys();
    VANTOR_ASSERT_MSG(keys != nullptr, "children != nullptr");
    VANTOR_ASSERT_MSG(keys->contains(group), "Invalid sample-group specified");
}

// Returns false, with nothing merged, if the group refuses a sample.
bool load_backtrace_samples(shared_load_t& load, const thread_load_t& thread,
                            percent_progress_monitor_factory_t& factory)
{
    auto monitor = factory.create(accumulating_label(thread.thread));
    const auto& root = *load.contents.report_root;
    const auto stream_id =
        ::vantor::db::read::find_child(root.contents().streams, thread.vm_node, ::vantor::db::db_key_of(thread.thread));
    auto cursors = open_sample_stream_readers(root, stream_id, load.filter);

    column_data_accumulator_t columns(load.samples.width());
    call_stack_set_t call_stacks(load.samples.grouping());
    annotated_function_data_accumulator_t annotations(load.samples.width());
    check_group_written(load.contents, load.group_key);

    const auto& grouping = call_stacks.group_by_values;
    const auto& symbols = load.contents.profile_metadata.symbol_definitions();
    const auto& options = load.options;
    std::optional<profile::sorted_record_entry_t> last_entry;
    global_symbol_uid_t previous_leaf{};
    global_symbol_uid_t previous_original{};
    std::uint64_t last_percent = 0;
    bool ok = true;
    while (ok && cursors.has_current()) {
        const auto entry = cursors.current();
        ::vantor::db::read::check_l1_order(last_entry, entry);
        last_entry = entry;
        // A negative start means no lower limit. The cursor must advance before continue, or the
        // loop would meet the same entry forever.
        if (load.filter.start >= 0 && entry.key < load.filter.start) {
            cursors.advance();
            continue;
        }
        // Entries come in ascending order, so the first one past the end finishes the thread. Both
        // limits are inclusive: for 100 to 200, key 99 is skipped, 100 and 200 are used, and 201
        // stops the loop.
        if (load.filter.end != no_end && entry.key > load.filter.end) {
            break;
        }
        const auto sample = profile::decode_report_sample_record(root.read(entry.offset, entry.size));

        const std::size_t lanes = cursors.lane_count();
        // Progress is the share of exhausted lanes: 4 lanes with 1 remaining give 3 * 100 / 4 =
        // 75. Multiplying first keeps the integer division from yielding 0.
        const std::uint64_t percent =
            lanes == 0 ? 100 : (lanes - cursors.remaining_lane_count()) * std::uint64_t{100} / lanes;
        if (percent > last_percent) {
            monitor.set_percent(static_cast<std::uint8_t>(percent));
            last_percent = percent;
        }

        // The root is created before filtering, so a group appears even if none of its backtraces
        // survive the filter.
        call_stack_t& root_node =
            call_stacks.get_or_create_root(group_key_of(grouping, sample.sample_key, thread.process, thread.thread));
        VANTOR_ASSERT_MSG(!sample.backtrace.empty(), "!sample.backtrace.empty()");

        const auto filtered =
            filter_backtrace(sample.backtrace, symbols, thread.executable_name, thread.main_thread, options);
        const auto& kept = filtered.modified_backtrace;
        // When the filter leaves no frames, the sample is passed over and the previous leaf stays
        // as it was for the next comparison.
        if (!kept.empty()) {
            VANTOR_ASSERT_MSG(filtered.leaf_properties.has_value(), "filter_result.leaf_properties.has_value()");
            const leaf_properties_t& leaf = *filtered.leaf_properties;
            call_stack_t* node = &root_node;
            if (options.top_down) {
                // Comparing before decrementing lets the unsigned index reach 0 safely. With 4
                // frames and leaf index 1 this visits 3, 2, 1, ending at the leaf; the other
                // branch visits 1, 2, 3, starting from it.
                for (std::size_t k = kept.size(); k-- > leaf.index;) {
                    node = &node->child(kept[k].uid);
                }
            } else {
                for (std::size_t k = leaf.index; k < kept.size(); ++k) {
                    node = &node->child(kept[k].uid);
                }
            }
            auto& row = columns.row(leaf.leaf_uid);
            // Storage for own values is allocated when a path ends at the node, so nodes merely
            // passed through need none.
            if (node->parent != nullptr && node->self_values.size() < load.samples.width()) {
                node->self_values.resize(load.samples.width());
            }
            // An unknown leaf never counts as unchanged. With expand_inlined the original symbol
            // must match too, so equal leaves from different originals are treated as a change.
            const bool same_leaf = previous_leaf != global_symbol_uid_t::unknown && previous_leaf == leaf.leaf_uid &&
                                   (!options.expand_inlined || (previous_original != global_symbol_uid_t::unknown &&
                                                                previous_original == leaf.original_uid));
            annotation_cursor_t cursor;
            if (options.annotate_code && leaf.function_symbol != nullptr) {
                cursor = annotations.find_region(*leaf.function_symbol, leaf.pos);
            }
            ok = load.group.accumulate_row_values(sample, options, !same_leaf, *node, columns.totals, row, &cursor);
            // Updated even if the group dropped the sample, so the next comparison is with the
            // directly preceding kept backtrace.
            previous_leaf = leaf.leaf_uid;
            previous_original = leaf.original_uid;
        }
        cursors.advance();
    }
    if (!ok) {
        return false;
    }
    // The loop can end at the filter limit with lanes left over, so 100 is set explicitly.
    monitor.set_percent(100);
    monitor.complete();
    load.samples.merge(std::move(columns), std::move(call_stacks), std::move(annotations));
    return true;
}

} // namespace

std::string accumulating_label(unique_thread_id_t thread)
{
    std::ostringstream label;
    label << "Accumulating backtrace for ";
    profile::print_unique_thread_id(label, thread);
    return label.str();
}

sample_cursor_set_t open_sample_stream_readers(const report_db_reader_t& root, std::uint64_t stream_id,
                                               const time_and_thread_filter_t& filter)
{
    const std::int64_t start = filter.start;
    const std::int64_t end = filter.end;
    return ::vantor::db::read::make_stream_reader_set<profile::sorted_record_entry_t>(
        root.page_file(), root.find_stream_entries(stream_id), [start, end](std::int64_t first, std::int64_t last) {
            // Selects stored ranges that overlap the filter. For 100 to 200, a range 50 to 120 is
            // opened and 201 to 300 is not; entries outside the limits are removed later by the
            // loop. Equal start and end select nothing.
            return end > start && first <= end && (start < 0 || last >= start);
        });
}

std::optional<samples_data_t>
load_backtrace_sample_data(const backtrace_report_group_base_t& group, const valid_report_contents_t& contents,
                           profiling_report_group_t group_key, std::size_t raw_column_count,
                           executor_interface_t& executor, progress_monitor_t<simple_progress_step_t>& progress,
                           const cancellation_predicate_t& cancellation, const time_and_thread_filter_t& filter,
                           const grouping_set_t& grouping, const load_options_t& options)
{
    shared_load_t load{group, contents, group_key, filter, options, {raw_column_count, grouping}};
    check_group_written(contents, group_key);

    const auto& root = *contents.report_root;
    const auto& directories = root.contents().directories;
    const auto& processes = contents.db_metadata.applications();
    const auto group_node =
        ::vantor::db::read::find_child(directories, contents.samples_node.id(), ::vantor::db::db_key_of(group_key));

    std::vector<executor_task_handle_t<bool>> handles;
    std::uint64_t total = 0;
    bool cancelled = false;
    const ::vantor::db::read::db_directory_base_t<report_db_reader_t, vm_uid_t> vms(
        root, group_node, ::vantor::db::db_node_kind_t::directory);
    for (const vm_uid_t vm : vms.child_keys()) {
        const auto vm_node = ::vantor::db::read::find_child(directories, group_node, ::vantor::db::db_key_of(vm));
        const ::vantor::db::read::db_directory_base_t<report_db_reader_t, unique_thread_id_t> thread_streams(
            root, vm_node, ::vantor::db::db_node_kind_t::stream);
        // Counts every stream of the VM, including threads the filter excludes. With 8 streams and
        // 2 selected threads, total grows by 8 but handles by 2.
        total += thread_streams.child_keys().size();
        handles.reserve(handles.size() + thread_streams.child_keys().size());
        for (const unique_thread_id_t thread : thread_streams.child_keys()) {
            // Cancellation is checked before each thread. This break leaves the inner loop; the
            // flag then ends the outer one.
            if (cancellation.is_cancelled()) {
                cancelled = true;
                break;
            }
            if (!filter.threads.contains(thread)) {
                continue;
            }
            const auto [process_id, thread_properties] = processes.find_thread(thread);
            VANTOR_ASSERT_MSG(thread_properties != nullptr, "thread_properties != nullptr");
            const auto* process_properties = processes.find_process(process_id);
            VANTOR_ASSERT_MSG(process_properties != nullptr, "process_properties != nullptr");
            const thread_load_t task{vm_node, thread, process_id, process_properties->name,
                                     thread_properties->tid == process_properties->pid};
            // A task's exception reaches this caller; the user's cancellation
            // flag is not the place for it.
            handles.push_back(executor_interface_t::make_task_and_future(
                executor, nullptr,
                [&load](percent_progress_monitor_factory_t& factory, executor_interface_t&,
                        const thread_load_t& thread_load) {
                    return load_backtrace_samples(load, thread_load, factory);
                },
                task));
        }
        if (cancelled) {
            break;
        }
    }

    // Also called after a cancellation, since tasks queued before it still refer to load.
    return load.samples.finish(handles, cancelled, total, progress);
}

} // namespace vantor::analysis::report
