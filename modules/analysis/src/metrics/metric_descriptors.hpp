#pragma once

// Every formula's constant descriptor, named after its processor class:
// descriptors::<metric name>_<variant>.

#include "analysis/metrics/metric_catalogue.hpp"

namespace vantor::analysis::metrics::descriptors {

#define VANTOR_METRIC_FORMULA(name, variant) extern const metric_descriptor_t name##_##variant;
#include "metric_formula_list.inc"
#undef VANTOR_METRIC_FORMULA

} // namespace vantor::analysis::metrics::descriptors
