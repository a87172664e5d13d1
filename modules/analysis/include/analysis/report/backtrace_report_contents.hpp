#pragma once

// What the backtrace report, its two kinds of group and the loading of
// samples share: the report's loaded contents, the accumulation of one
// counter value into a row, the lookup of symbol definitions, the search for
// the frames that start a thread, and the text forms of a loaded sample.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "analysis/profile/backtrace_sample.hpp"
#include "analysis/profile/profile_ids.hpp"
#include "analysis/report/profile_metadata.hpp"
#include "analysis/report/samples_report_base.hpp"
#include "core/types/input_hash.hpp"
#include "db/db_format.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"

namespace vantor::analysis::db::read {
class db_metadata_model_t;
} // namespace vantor::analysis::db::read

namespace vantor::analysis::images {
class image_map_t;
} // namespace vantor::analysis::images

namespace vantor::analysis::report {

class call_stack_t;
struct annotation_cursor_t;

// The read side of a report database.
using report_db_reader_t =
    ::vantor::db::read::db_root_base_t<::vantor::db::report_root_type_key_t, ::vantor::db::read::db_page_mmap_file_t>;
// A report's node as the loader opened it: its id and the report groups
// written under it.
using report_node_t = ::vantor::db::read::db_directory_base_t<report_db_reader_t, profile::profiling_report_group_t>;

} // namespace vantor::analysis::report

// The contents of a loaded backtrace report; the groups refer into them, so
// they are built once and then only read.
struct vantor::analysis::report::backtrace_report_group_base_t::valid_report_contents_t {
    const db::read::db_metadata_model_t& db_metadata;
    std::unique_ptr<report_db_reader_t> report_root;
    report_node_t samples_node;
    std::unique_ptr<images::image_map_t> image_map;
    profile_metadata_t profile_metadata;
    input_map_t<profile::profiling_report_group_t, std::unique_ptr<backtrace_report_group_base_t>> groups;

    ~valid_report_contents_t();
};

namespace vantor::analysis::report {

using valid_report_contents_t = backtrace_report_group_base_t::valid_report_contents_t;

// Adds a value of raw column `index` into the cursor, the totals, the row and,
// for a node below a root, the node's own values. Index invalid: nothing.
// Fails "index < output_total_values.size()" / "index < output_row_values.size()"
// before touching them (the cursor has the value already).
void accumulate_column_value(call_stack_t& node, std::span<counter_value_t> totals, std::span<counter_value_t> row,
                             annotation_cursor_t& cursor, profile::backtrace_column_uid_t index, std::int64_t value);

// Null for uid 0; a uid without a definition fails "Missing symbol
// definition in report metadata for uid " and the uid.
const symbol_definition_t* find_symbol_definition(const profile_metadata_t::symbol_definition_map_t& symbols,
                                                  profile::global_symbol_uid_t uid);

// The search, over one backtrace's frames from the leaf out, for the frames
// that start a thread: the C library's start code after the executable's
// last frame on a main thread, the thread library's start code on others.
struct thread_root_classifier_t {
    std::optional<std::size_t> previous_executable_frame;
    std::optional<std::size_t> last_executable_frame;
    std::optional<std::size_t> c_library_frame;
    std::optional<std::size_t> thread_library_frame;
    bool root_found = false;

    // True when the frame is the thread's root function ("main" on the main
    // thread, "start_thread" on others); the search ends there.
    bool classify(std::string_view executable_name, std::size_t frame_index, const symbol_definition_t& symbol,
                  bool main_thread, bool adjust_index);
};

} // namespace vantor::analysis::report

namespace vantor::analysis::profile {

// The text forms of log and assertion messages.
// "{ uid=<uid or unknown>, pos=..., kernel_address=0|1 }"
std::ostream& operator<<(std::ostream& out, const backtrace_frame_t& frame);
// "{ uid=<column or <invalid>>, value=... }"
std::ostream& operator<<(std::ostream& out, const backtrace_counter_t& counter);
// "{ backtrace=[...], counters=[...] }", items joined by ", "
std::ostream& operator<<(std::ostream& out, const backtrace_sample_t& sample);

} // namespace vantor::analysis::profile
