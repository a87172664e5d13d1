#pragma once

// What one successful load of a report group hands back: per leaf symbol a
// row of raw column values with the load's totals, the call-path trees with
// their totals and depths, and the per-image annotations. It owns all of it
// and points at nothing of the report; its keys are read through the
// report's symbol definitions and image map.

#include <optional>

#include "analysis/report/call_stack.hpp"
#include "analysis/report/column_data_accumulator.hpp"

namespace vantor::analysis::report {

struct samples_data_t {
    column_data_accumulator_t columns;
    // Always present in results of the backtrace and SPE loaders.
    std::optional<call_stack_set_t> call_stacks;
    annotated_function_data_accumulator_t annotations;
};

// Moves the three accumulators of a load into `result` and marks it present;
// the sources are left empty but valid.
std::optional<samples_data_t>& make_samples_data(std::optional<samples_data_t>& result,
                                                 column_data_accumulator_t& columns, call_stack_set_t& call_stacks,
                                                 annotated_function_data_accumulator_t& annotations);

} // namespace vantor::analysis::report
