#pragma once

// A sample as a report stores it: its call path, leaf first, and the values
// it adds to the columns of its report group.

#include <cstdint>
#include <vector>

#include "analysis/profile/profile_ids.hpp"

namespace vantor::analysis::profile {

struct backtrace_frame_t {
    global_symbol_uid_t uid = global_symbol_uid_t::unknown;
    // The offset within the symbol, or the raw address when nothing resolved.
    std::uint64_t pos = 0;
    bool kernel_address = false;

    friend bool operator==(const backtrace_frame_t&, const backtrace_frame_t&) = default;
};

struct backtrace_counter_t {
    // invalid: a value that no column takes.
    backtrace_column_uid_t uid = backtrace_column_uid_t::invalid;
    std::int64_t value = 0;

    friend bool operator==(const backtrace_counter_t&, const backtrace_counter_t&) = default;
};

// One decoded record of a report's thread stream.
struct backtrace_sample_t {
    std::vector<backtrace_frame_t> backtrace;
    std::vector<backtrace_counter_t> counters;
    std::uint32_t sample_key = 0;

    friend bool operator==(const backtrace_sample_t&, const backtrace_sample_t&) = default;
};

} // namespace vantor::analysis::profile
