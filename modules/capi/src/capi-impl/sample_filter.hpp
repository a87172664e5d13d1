#pragma once

#include <cstdint>

#include "analysis/model/generic_process_model.hpp"
#include "analysis/report/load_arguments.hpp"
#include "capi/capi-core/vantor_capi.h"

namespace vantor::capi::impl {

// The threads of the capture alive in [start, end] (a negative start and the
// largest end are open bounds) and the window narrowed to their lifetimes;
// with no thread alive the window is empty.
analysis::report::time_and_thread_filter_t make_sample_filter(const analysis::model::generic_process_model_t& model,
                                                              std::int64_t start, std::int64_t end);

// The caller's load options with the trailing bytes cleared and the
// application mode of the capture (0) or forced on (any other value).
analysis::report::load_options_t make_load_options(const zq_load_options_t& options, bool capture_application_mode);

// Samples are always kept apart by thread; bit 0 adds the process, bit 2 the
// CPU.
analysis::report::grouping_set_t make_grouping_set(std::uint32_t flags) noexcept;

} // namespace vantor::capi::impl
