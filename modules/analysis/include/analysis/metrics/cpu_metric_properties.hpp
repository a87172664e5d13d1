#pragma once

#include <cstdint>

namespace vantor::analysis::metrics {

// Constant per-CPU record that slot-based metric formulas read.
struct cpu_metric_properties_t {
    std::uint32_t slots; // default slots per cycle; 0 means none
    std::uint32_t frontend_mispredict_factor;
    std::uint32_t backend_mispredict_factor;
};

} // namespace vantor::analysis::metrics
