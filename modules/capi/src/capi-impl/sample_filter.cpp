/*
 * Translates the C interface's time window, load options and grouping bits into the report
 * loader's own types.
 */
#include "capi-impl/sample_filter.hpp"

#include <algorithm>
#include <limits>

namespace vantor::capi::impl {

analysis::report::time_and_thread_filter_t make_sample_filter(const analysis::model::generic_process_model_t& model,
                                                              std::int64_t start, std::int64_t end)
{
    constexpr std::int64_t open_end = std::numeric_limits<std::int64_t>::max();
    analysis::report::time_and_thread_filter_t filter;
    std::int64_t earliest = open_end;
    std::int64_t latest = -1;
    for (const auto& [upid, process] : model.processes()) {
        for (const auto& [utid, thread] : process.threads) {
            // Touching a bound is not enough: a thread that ends exactly at start, or starts
            // exactly at end, is left out.
            if ((start >= 0 && thread.end <= start) || (end != open_end && thread.start >= end)) {
                continue;
            }
            filter.threads.insert(utid);
            earliest = std::min(earliest, thread.start);
            latest = std::max(latest, thread.end);
        }
    }
    // For threads living 10 to 50 and 30 to 90, a window of 20 to 60 stays as it is, and a fully
    // open one becomes 10 to 90. With no thread kept, start becomes the largest integer and end at
    // most -1.
    filter.start = std::max(start, earliest);
    filter.end = std::min(end, latest);
    return filter;
}

analysis::report::load_options_t make_load_options(const zq_load_options_t& options, bool capture_application_mode)
{
    return {
        .return_value_limit = static_cast<std::int64_t>(options.load_word),
        .expand_inlined = options.load_flag_0 != 0,
        .annotate_code = options.load_flag_1 != 0,
        .filter_thread_roots = options.load_flag_2 != 0,
        .skip_kernel_leaf_frames = options.application_mode == 0 ? capture_application_mode : true,
        .top_down = options.load_flag_4 != 0,
    };
}

// Threads are separated even when flags is 0.
analysis::report::grouping_set_t make_grouping_set(std::uint32_t flags) noexcept
{
    return {
        .by_sample_key = (flags & ZQ_GROUP_BY_CPU) != 0,
        .by_process = (flags & ZQ_GROUP_BY_PROCESS) != 0,
        .by_thread = true,
    };
}

} // namespace vantor::capi::impl
