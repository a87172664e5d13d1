#pragma once

// The progress steps of ozq database generation: pass one reports steps 1 to
// 5, pass two step 6 when it begins and 7 as it writes, and step 8 is the
// end. The adapter spreads steps 1 to 7 over one seventh of the range each
// and never lets the percentage go back.

#include <cstdint>
#include <string_view>

#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"

namespace vantor::ozqformat::capture {

enum class ozqformat_progress_step_t : std::uint32_t {
    not_started = 0,
    frame_decoding = 1,
    // The external channels, then the frames, then the SPE data.
    indexing_channels = 2,
    indexing_frames = 3,
    indexing_spe = 4,
    // The external channels' frame lists.
    indexing_channel_lists = 5,
    database_prep = 6,
    database_generation = 7,
    done = 8,
};

// The label shown for a step; steps 2 and 5 share "Indexing (Other)", 0 and 8
// have none. A value above 8 fails the assertion "Invalid
// ozqformat_progress_step_t".
std::string_view ozqformat_progress_step_label(ozqformat_progress_step_t step);

struct ozqformat_progress_step_label_helper_t {
    static std::string_view label(ozqformat_progress_step_t step) { return ozqformat_progress_step_label(step); }
};

using ozqformat_progress_monitor_t = progress_monitor_t<ozqformat_progress_step_t>;

// One per generation run, reporting to the run's percent monitor.
using ozqformat_progress_adapter_t =
    progress_monitor_to_percent_progress_t<ozqformat_progress_step_t, ozqformat_progress_step_t::not_started,
                                           ozqformat_progress_step_t::done, ozqformat_progress_step_label_helper_t,
                                           percent_progress_monitor_t>;

} // namespace vantor::ozqformat::capture
