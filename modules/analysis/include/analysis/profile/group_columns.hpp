#pragma once

// The columns of one report group of the samples report as generation hands
// them out: dense uids from 0 in first-use order, by what each column counts.
// The generator writes them as the group's column records once every
// post-processing task has ended.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "analysis/profile/profile_ids.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::profile {

struct group_columns_t {
    using column_map_t = input_map_t<std::uint32_t, backtrace_column_uid_t>;

    // Periodic samples.
    std::optional<backtrace_column_uid_t> sample_count_column;
    // Raw counter columns, by counter key.
    column_map_t counter_columns;
    // Metric event columns of the metrics group, by counter key; key 0 is its
    // sample count column.
    column_map_t metric_counter_columns;
    // Off-CPU time, by context switch reason.
    column_map_t reason_columns;
    // The column of the sampling event itself, by counter key.
    column_map_t sampling_event_columns;
    std::uint64_t next_column_uid = 0;
};

} // namespace vantor::analysis::profile
