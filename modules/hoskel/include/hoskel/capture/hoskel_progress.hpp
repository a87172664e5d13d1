#pragma once

#include <string_view>

#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"
#include "hoskel/capture/progress_step.hpp"

namespace vantor::hoskel::capture {

// "Indexing capture" for step 1, "Database generation" for step 2; the
// others have none.
std::string_view hoskel_progress_step_label(hoskel_progress_step_t step) noexcept;

struct hoskel_progress_step_label_helper_t {
    static std::string_view label(hoskel_progress_step_t step) noexcept { return hoskel_progress_step_label(step); }
};

// Steps 1 and 2 fill 0-50 and 50-100 percent; step 3 completes.
using hoskel_progress_adapter_t =
    progress_monitor_to_percent_progress_t<hoskel_progress_step_t, hoskel_progress_step_t::not_started,
                                           hoskel_progress_step_t::finished, hoskel_progress_step_label_helper_t>;

} // namespace vantor::hoskel::capture
