#pragma once

// The link between the formula families and the catalogue: each formula's
// factory and event-name function under a name of its own, so the catalogue's
// descriptors can be constant-initialised with their addresses while the
// processor classes stay private to their family's source.

#include "analysis/metrics/metric_processor.hpp"

namespace vantor::analysis::metrics::formulas {

#define VANTOR_METRIC_FORMULA(name, variant)                                                                           \
    void create_metric_processor_##name##_##variant(                                                                   \
        std::unique_ptr<i_metric_processor_t>& out, const cpu_metric_properties_t* properties,                         \
        const i_metric_code_lookup_t& code_lookup, const counter_column_map_t& columns,                                \
        std::uint32_t cycle_counter_key);                                                                              \
    std::string_view metric_event_name_##name##_##variant(std::uint64_t event_number);
#include "metric_formula_list.inc"
#undef VANTOR_METRIC_FORMULA

} // namespace vantor::analysis::metrics::formulas

// Placed at namespace vantor::analysis::metrics scope in a family's source,
// after the class metric_<name>_<variant>_processor_t: exports that class's
// static create_metric_processor and metric_event_name under the names above.
#define VANTOR_EXPORT_METRIC_FORMULA(name, variant)                                                                    \
    void formulas::create_metric_processor_##name##_##variant(                                                         \
        std::unique_ptr<i_metric_processor_t>& out, const cpu_metric_properties_t* properties,                         \
        const i_metric_code_lookup_t& code_lookup, const counter_column_map_t& columns,                                \
        std::uint32_t cycle_counter_key)                                                                               \
    {                                                                                                                  \
        metric_##name##_##variant##_processor_t::create_metric_processor(out, properties, code_lookup, columns,        \
                                                                         cycle_counter_key);                           \
    }                                                                                                                  \
    std::string_view formulas::metric_event_name_##name##_##variant(std::uint64_t event_number)                        \
    {                                                                                                                  \
        return metric_##name##_##variant##_processor_t::metric_event_name(event_number);                               \
    }
