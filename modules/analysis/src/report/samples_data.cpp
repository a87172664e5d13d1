/*
 * Moves gathered columns, call stacks and annotations into the result, replacing any value it
 * held. The accumulators lose their contents but keep their column counts and grouping.
 */
#include "analysis/report/samples_data.hpp"

#include <utility>

namespace vantor::analysis::report {

std::optional<samples_data_t>& make_samples_data(std::optional<samples_data_t>& result,
                                                 column_data_accumulator_t& columns, call_stack_set_t& call_stacks,
                                                 annotated_function_data_accumulator_t& annotations)
{
    // std::exchange leaves a definitely empty container behind, which a plain move would not
    // promise for every type.
    annotated_function_data_accumulator_t moved_annotations(std::exchange(annotations.images, {}),
                                                            annotations.num_columns);
    call_stack_set_t moved_call_stacks(call_stacks.group_by_values);
    moved_call_stacks.roots = std::exchange(call_stacks.roots, {});
    moved_call_stacks.max_depth = call_stacks.max_depth;
    column_data_accumulator_t moved_columns(std::exchange(columns.rows, {}), std::exchange(columns.totals, {}),
                                            columns.n_columns);
    result.emplace(
        samples_data_t{std::move(moved_columns), std::move(moved_call_stacks), std::move(moved_annotations)});
    return result;
}

} // namespace vantor::analysis::report
