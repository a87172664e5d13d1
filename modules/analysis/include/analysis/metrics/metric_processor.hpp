#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/types/input_hash.hpp"

namespace vantor::analysis::report {
struct number_variant_t;
class cell_value_t;
} // namespace vantor::analysis::report

namespace vantor::analysis::metrics {

struct cpu_metric_properties_t;

// One derived-metric formula bound to the value columns of one counter group.
// Immutable after creation, so compute may run on any number of threads.
class i_metric_processor_t {
public:
    virtual ~i_metric_processor_t() = default;
    virtual void compute(report::cell_value_t& out, const std::uint64_t* values, std::size_t count,
                         const report::number_variant_t& slots_override) const = 0;
};

// PMU event number -> counter key of the capture (empty when it has no such counter).
class i_metric_code_lookup_t {
public:
    virtual ~i_metric_code_lookup_t() = default;
    virtual std::optional<std::uint64_t> lookup(std::uint64_t event_number) const = 0;
};

// Counter key -> position of that counter's value in a report row.
using counter_column_map_t = input_map_t<std::uint32_t, std::size_t>;

using metric_processor_factory_t = void (*)(std::unique_ptr<i_metric_processor_t>& out,
                                            const cpu_metric_properties_t* properties,
                                            const i_metric_code_lookup_t& code_lookup,
                                            const counter_column_map_t& columns, std::uint32_t cycle_counter_key);

using metric_event_name_function_t = std::string_view (*)(std::uint64_t event_number);

} // namespace vantor::analysis::metrics
