#pragma once

// The profile metadata a loaded report keeps: what every global symbol uid
// of its records stands for, and the columns of each report group.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "analysis/profile/profile_ids.hpp"
#include "analysis/report/column_info.hpp"
#include "core/types/input_hash.hpp"
#include "core/types/shared_text.hpp"

namespace vantor::analysis::images {
class function_record_map_t;
struct function_record_t;
struct symbol_names_t;
} // namespace vantor::analysis::images

namespace vantor::analysis::report {

struct symbol_definition_t {
    // The function that holds this code: the definition's own uid unless it
    // is an inlined subroutine, then the function it was inlined into.
    profile::global_symbol_uid_t outer_uid{};
    // The definitions of one image share one copy of its name.
    shared_text_t image_name;
    std::string symbol_name;
    // Empty unless the definition is an inlined subroutine.
    std::string inlined_name;
    // A kernel or kernel-module symbol.
    bool kernel = false;
    // Into the report's image map, which outlives the definitions.
    const images::function_record_map_t* function_record_map = nullptr;
    const images::function_record_t* symbol = nullptr;
    const images::symbol_names_t* inlined_subroutine = nullptr;
};

class profile_metadata_t {
public:
    // The column model of one report group.
    struct per_group_column_info_t {
        input_map_t<profile::backtrace_column_uid_t, column_info_t> columns;
        // The raw column that counts each metric event, by counter key.
        input_map_t<std::uint32_t, profile::backtrace_column_uid_t> metric_event_columns;
        // The metric event columns of "return" events.
        input_set_t<profile::backtrace_column_uid_t> return_event_columns;
        // The "Sample Count" column, or invalid.
        profile::backtrace_column_uid_t metric_sample_counter_uid = profile::backtrace_column_uid_t::invalid;

        const auto& get_columns() const noexcept { return columns; }
    };

    using symbol_definition_map_t = input_map_t<profile::global_symbol_uid_t, symbol_definition_t>;
    using per_group_column_info_map_t = input_map_t<profile::profiling_report_group_t, per_group_column_info_t>;

    profile_metadata_t() = default;
    profile_metadata_t(symbol_definition_map_t symbols, per_group_column_info_map_t columns)
        : symbols_(std::move(symbols)), columns_(std::move(columns))
    {}

    const symbol_definition_map_t& symbol_definitions() const noexcept { return symbols_; }
    const per_group_column_info_map_t& get_per_group_column_info() const noexcept { return columns_; }

private:
    symbol_definition_map_t symbols_;
    per_group_column_info_map_t columns_;
};

} // namespace vantor::analysis::report
