#pragma once

// What a load of samples is asked for: which threads and which time window,
// how rows are split, and how frames are shown. The C interface fills them.

#include <cstdint>
#include <limits>
#include <set>

#include "core/types/ids.hpp"

namespace vantor::analysis::report {

struct time_and_thread_filter_t {
    // A thread outside the set is skipped.
    std::set<unique_thread_id_t> threads;
    // Negative: no lower bound.
    std::int64_t start = -1;
    // The largest value: no upper bound.
    std::int64_t end = std::numeric_limits<std::int64_t>::max();

    friend bool operator==(const time_and_thread_filter_t&, const time_and_thread_filter_t&) = default;
};

// How the rows of a load are split: by the 32-bit key stored first in every
// sample record (the CPU, for the samples report), by process, by thread.
struct grouping_set_t {
    bool by_sample_key = false;
    bool by_process = false;
    bool by_thread = false;

    friend bool operator==(const grouping_set_t&, const grouping_set_t&) = default;
};

// The options of one load.
struct load_options_t {
    // Read by the metrics group only.
    std::int64_t return_value_limit = 0;
    bool expand_inlined = false;
    bool annotate_code = false;
    bool filter_thread_roots = false;
    bool skip_kernel_leaf_frames = false;
    bool top_down = false;

    friend bool operator==(const load_options_t&, const load_options_t&) = default;
};

} // namespace vantor::analysis::report
