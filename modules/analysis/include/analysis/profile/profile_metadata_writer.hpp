#pragma once

// The profile metadata stream of a report being written: one record per
// symbol, image and column, each a payload chunk in data.db and a keyed
// record of the report's node whose key is the record's token. Written by
// the generator's own thread once every task has ended.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>

#include "analysis/images/image_instance_uid.hpp"
#include "analysis/profile/global_symbol_tracker.hpp"
#include "analysis/profile/profile_ids.hpp"
#include "analysis/report/column_info.hpp"
#include "analysis/report/cpu_names.hpp"
#include "core/assertion_failure.hpp"
#include "core/types/ids.hpp"

namespace vantor::analysis::db::read {
struct counters_metadata_t;
class kernel_symbols_metadata_t;
} // namespace vantor::analysis::db::read

namespace vantor::analysis::report {
class image_symbol_source_t;
} // namespace vantor::analysis::report

namespace vantor::analysis::profile {

struct group_columns_t;

// Where records go: a span for a payload of at most `bound` bytes, then the
// record's token and the bytes of the span it did not use.
class metadata_record_sink_t {
public:
    virtual ~metadata_record_sink_t() = default;
    virtual std::span<std::uint8_t> allocate(std::size_t bound) = 0;
    virtual void commit(std::uint64_t token, std::size_t leftover) = 0;
};

// The records of one node of a report database root being written: payloads
// through the calling thread's buffer, keyed record entries in index.db.
template <class root_t>
class root_metadata_record_sink_t final : public metadata_record_sink_t {
public:
    root_metadata_record_sink_t(root_t& root, std::uint64_t node_id) : root_(&root), node_id_(node_id) {}

    std::span<std::uint8_t> allocate(std::size_t bound) override
    {
        buffer_ = root_->buffer_for_current_thread();
        return buffer_->allocate(bound);
    }

    void commit(std::uint64_t token, std::size_t leftover) override
    {
        VANTOR_ASSERT_MSG(buffer_ != nullptr, "allocate_length > 0");
        const auto place = buffer_->commit(leftover);
        buffer_.reset();
        root_->add_keyed_record_entry(node_id_, token, place);
    }

private:
    root_t* root_;
    std::uint64_t node_id_;
    std::shared_ptr<typename root_t::buffered_stream_type> buffer_;
};

class profile_metadata_writer_t {
public:
    explicit profile_metadata_writer_t(metadata_record_sink_t& sink) : sink_(&sink) {}

    void write_token_0(global_symbol_uid_t uid);
    void write_token_1(global_symbol_uid_t uid, vm_uid_t vm, std::string_view module_name, std::string_view symbol_name,
                       std::uint64_t address);
    void write_token_2(global_symbol_uid_t uid, global_symbol_uid_t inlined_into, images::image_instance_uid_t image,
                       images::symbol_uid_t symbol, images::inlined_subroutine_uid_t inlined);
    void write_token_6(global_symbol_uid_t uid, std::uint64_t jitted_symbol_uid, std::uint64_t entry_uid);
    void write_token_7(images::image_instance_uid_t image, std::string_view image_name, std::string_view entry_name,
                       std::uint64_t image_hash);
    // Colour preference 1, visible by default, not a raw counter column.
    void write_column(profiling_report_group_t group, backtrace_column_uid_t uid, std::string_view category,
                      std::string_view name, std::string_view description, report::column_type_t type,
                      bool compatible_with_code_views);
    void write_token_4(profiling_report_group_t group, backtrace_column_uid_t uid, std::uint32_t counter_key);
    // The column of a counter, named from its definition for VM 0. The column
    // of the sampling event itself is a visible sample counter, any other a
    // raw counter column. A key without a definition still gets a column,
    // "Counter 0x" and the key in hexadecimal, so the group's uids stay dense.
    void write_raw_counter_column(const db::read::counters_metadata_t& counters, profiling_report_group_t group,
                                  std::uint32_t counter_key, backtrace_column_uid_t uid, bool sampling_event);

private:
    metadata_record_sink_t* sink_;
};

// "Cumulative time (nanoseconds) that the process was not running on the CPU
// due to ", which the reason's printed form completes.
void make_off_cpu_description(std::ostream& out);
void print_context_switch_reason_into(std::ostream& out, context_switch_reason_t reason);

// The symbol records of a report, the samples report's and the SPE
// report's alike: kernel symbols named from the capture's kernel symbol
// tables; image symbols, each image's record before its first symbol; then
// the image of jitted code and its symbols. Each kind in ascending uid.
void write_symbol_records(profile_metadata_writer_t& writer, const global_symbol_tracker_t::shared_state_t& symbols,
                          const db::read::kernel_symbols_metadata_t& kernel_symbols,
                          const report::image_symbol_source_t& image_source, std::uint64_t jitted_code_image_hash);

// The column records of one group of the samples report: periodic samples,
// sampling events, raw counters, metric events, off-CPU reasons, each kind in
// ascending column uid. Null columns are a broken invariant
// ("column_data != nullptr").
void write_column_records(profile_metadata_writer_t& writer, const db::read::counters_metadata_t& counters,
                          profiling_report_group_t group, const group_columns_t* columns);

} // namespace vantor::analysis::profile
