#pragma once

// The records of backtrace post-processing: the capture's backtrace sample
// record as the capture decoders write it, the report sample record that
// post-processing writes for it, and the report group a sample belongs to.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <iosfwd>
#include <span>
#include <vector>

#include "analysis/profile/backtrace_sample.hpp"
#include "analysis/profile/backtrace_sample_mapper.hpp"
#include "analysis/profile/profile_ids.hpp"
#include "analysis/profile/sorted_record_writer.hpp"
#include "core/span_utils.hpp"
#include "core/types/ids.hpp"

namespace vantor {
class cancellation_predicate_t;
class executor_interface_t;
class percent_progress_monitor_t;
} // namespace vantor

namespace vantor::db {
enum class db_root_type_key_t : std::uint8_t;
namespace read {
class db_page_mmap_file_t;
template <class root_key_t, class page_file_t>
class db_root_base_t;
} // namespace read
} // namespace vantor::db

namespace vantor::analysis::db {
class executable_path_pool_storage_t;
} // namespace vantor::analysis::db

namespace vantor::analysis::images {
class image_map_pool_t;
} // namespace vantor::analysis::images

namespace vantor::analysis::profile {

// One capture sample record; the timestamp comes from its index entry.
struct capture_sample_record_t {
    std::uint32_t sample_key = 0;
    capture_sample_t sample;
};

// Decodes a record whose executable path ids name entries of `paths`.
// A record cut short, or a count larger than the bytes left could hold,
// fails "failed to unpack value; chunk too short"; an id the pool does not
// know fails with codec error 11.
capture_sample_record_t decode_capture_sample_record(byte_span_t bytes,
                                                     const db::executable_path_pool_storage_t& paths);
// The same into a record of the caller's, whose lists keep their capacity
// from one record to the next: a task decodes its samples without
// allocating once its lists have grown to its longest record.
void decode_capture_sample_record(byte_span_t bytes, const db::executable_path_pool_storage_t& paths,
                                  capture_sample_record_t& record);

// periodic -> 2, sampling event -> 5 + the first counter's key ("!counters.empty()"),
// off-CPU -> 0, metric counter group -> 1; other values fail "Invalid
// sample_classification_t".
profiling_report_group_t report_group_for_classification(sample_classification_t classification,
                                                         std::span<const sample_counter_t> counters);

// The largest encoding of a report sample record of n frames and m column
// values.
constexpr std::size_t report_sample_record_bound(std::size_t frames, std::size_t columns) noexcept
{
    return 5 + 10 + 21 * frames + 10 + 20 * columns;
}

// Encodes {sample key, frames (uid, pos, kernel byte), column values (uid,
// value)} into `out`, which must hold the bound; returns the bytes used.
std::size_t encode_report_sample_record(std::span<std::uint8_t> out, std::uint32_t sample_key,
                                        const mapped_sample_t& sample);

// The report's reading of a record written by encode_report_sample_record.
backtrace_sample_t decode_report_sample_record(byte_span_t bytes);

// "idle" for 0, "system_wide" for all ones, else the number.
std::ostream& print_unique_thread_id(std::ostream& out, unique_thread_id_t thread);

// "Backtrace report generation for " and the thread.
std::string backtrace_progress_label(unique_thread_id_t thread);

using capture_db_reader_t =
    ::vantor::db::read::db_root_base_t<::vantor::db::db_root_type_key_t, ::vantor::db::read::db_page_mmap_file_t>;

// What one post-processing task reads, writes and shares.
struct postprocess_task_inputs_t {
    report_node_writer_t<report_root_t>& samples_node;
    const db::executable_path_pool_storage_t& paths;
    images::image_map_pool_t& image_maps;
    backtrace_sample_mapper_t& mapper;
    global_symbol_tracker_t::shared_state_t& symbols;
    const cancellation_predicate_t& cancellation;
    vm_uid_t vm{};
    unique_thread_id_t thread{};
    // The capture database and its directory of the VM's thread streams.
    const capture_db_reader_t& capture;
    std::uint64_t vm_directory_id = 0;
    std::atomic<std::uint64_t>& done;
    // Labelled with backtrace_progress_label by the caller.
    percent_progress_monitor_t& progress;
};

// Maps every sample of the thread's capture stream, in index order, into a
// report record of its group's stream under the samples node. True when the
// stream was read to its end; false when the task stopped for cancellation
// (after the record in hand, whose entry is still written). Every writer is
// closed before the task returns, and on the way out of a failure.
//
// With `executor` and more than one part, a long stream's blocks are split
// into up to that many parts of about equal size, which items submitted to
// the executor map beside the task, each into writers of its own for the
// same report streams. Readers merge a stream's blocks by key, whoever wrote
// them, so the report reads as one task would write it. A part starts only
// at a block above every block before it, so the index order check fails as
// it fails for the task alone. The task maps the parts no item has taken
// (all of them once a submit fails), and returns once every part has ended:
// items that start later find nothing left and touch nothing of `inputs`.
bool postprocess_backtrace_task(const postprocess_task_inputs_t& inputs, executor_interface_t* executor = nullptr,
                                std::size_t parts = 1);

} // namespace vantor::analysis::profile
