#pragma once

// The catalogue's construction from its constant tables; the library builds
// the global catalogue with it once at load.

#include "analysis/metrics/metric_catalogue.hpp"
#include "analysis/metrics/metric_sets.hpp"

#include <span>

namespace vantor::analysis::metrics {

// A metric set's name map and tree. A name that its table lists twice keeps
// its first formula.
cpu_metric_set_t build_metric_set(const metric_set_data_t& data);

// One entry per distinct counter-set name, the first of a name winning; each
// entry holds its own copy of every metric set it uses.
metric_catalogue_t build_metric_catalogue(std::span<const counter_set_data_t> counter_sets);

} // namespace vantor::analysis::metrics
