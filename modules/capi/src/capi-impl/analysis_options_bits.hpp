#pragma once

#include <cstdint>

#include "analysis/analysis_options.hpp"

namespace vantor::capi::impl {

// The options of zq_report_open's option bits 0 to 6: the CAM report is never
// asked for through this interface and DWARF is always read; bits 7 and up
// are ignored.
analysis::analysis_options_t analysis_options_from_bits(std::uint32_t bits) noexcept;

} // namespace vantor::capi::impl
