#pragma once

// Loading one report group of a backtrace report: one executor task per
// thread stream decodes the thread's sample records, filters each backtrace,
// walks the kept frames into a call-path tree and lets the group add the
// sample's values into its private accumulators; a finished task merges them
// into the load's shared ones once, under one mutex. The SPE report's loader
// reuses the stream opening.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "analysis/profile/stream_cursor_set.hpp"
#include "analysis/report/backtrace_report_contents.hpp"
#include "analysis/report/load_arguments.hpp"
#include "analysis/report/samples_data.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"

namespace vantor {
class cancellation_predicate_t;
class executor_interface_t;
} // namespace vantor

namespace vantor::analysis::report {

using sample_cursor_set_t = ::vantor::db::read::stream_cursor_set_t<profile::sorted_record_entry_t>;

// The merged reader of a thread stream, reading only the L1 blocks whose key
// range can meet the filter's window [start, end]; a window with end <= start
// reads no block.
sample_cursor_set_t open_sample_stream_readers(const report_db_reader_t& root, std::uint64_t stream_id,
                                               const time_and_thread_filter_t& filter);

// "Accumulating backtrace for " and the thread: the label of a loading
// task, SPE loads included.
std::string accumulating_label(unique_thread_id_t thread);

// The common slot 4 of the backtrace groups: `group` adds each sample's values
// (slot 5) into accumulators of `raw_column_count` columns. Empty when the
// load was cancelled before every thread was submitted or a task reported
// failure; a task's exception reaches the caller after every task ended.
// Fails "Invalid sample-group specified" for a group the report did not
// write.
std::optional<samples_data_t>
load_backtrace_sample_data(const backtrace_report_group_base_t& group, const valid_report_contents_t& contents,
                           profile::profiling_report_group_t group_key, std::size_t raw_column_count,
                           executor_interface_t& executor, progress_monitor_t<simple_progress_step_t>& progress,
                           const cancellation_predicate_t& cancellation, const time_and_thread_filter_t& filter,
                           const grouping_set_t& grouping, const load_options_t& options);

} // namespace vantor::analysis::report
