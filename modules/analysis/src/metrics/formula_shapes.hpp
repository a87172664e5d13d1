#pragma once

// The shapes that most derived metrics share, each written once, so that a
// formula class states its events and one line of arithmetic:
//
//   class metric_backend_busy_bound_0_processor_t final
//       : public formula_t<metric_backend_busy_bound_0_processor_t, pmu::STALL_BACKEND_BUSY, pmu::STALL_BACKEND> {
//   public:
//       using formula_t::formula_t;
//       static nv_t formula(nv_t stall_backend_busy, nv_t stall_backend)
//       {
//           return percent_of(stall_backend_busy, stall_backend);
//       }
//   };
//
// Sums and differences inside a shape are written with the number_variant_t
// operators and grouped exactly as the metric defines them, since the
// grouping decides whether a result stays an integer.

#include "formula_support.hpp"

#include <cstddef>
#include <utility>

namespace vantor::analysis::metrics {

// The operand type of the formulas, short enough to keep a class's formula
// on one line.
using nv_t = number_variant_t;

// The quotient as it is: averages, per-cycle rates and the plain ratios.
constexpr number_variant_t ratio(const number_variant_t& dividend, const number_variant_t& divisor)
{
    return dividend / divisor;
}

// (part ÷ whole) × 100. The division comes first, so a share that divides
// exactly stays an integer and 1 of 3 gives 33.33333333333333, not the
// 33.333333333333336 that scaling first would give.
constexpr number_variant_t percent_of(const number_variant_t& part, const number_variant_t& whole)
{
    return percent(part / whole);
}

// (count ÷ instructions) × 1000: events per thousand instructions.
constexpr number_variant_t per_thousand_of(const number_variant_t& count, const number_variant_t& instructions)
{
    return per_thousand(count / instructions);
}

// (1 − (part ÷ whole)) × 100: the share of whole that part leaves, for the
// metrics that have no event of their own for the remainder.
constexpr number_variant_t complement_percent_of(const number_variant_t& part, const number_variant_t& whole)
{
    return percent(1 - part / whole);
}

// A formula class of its own, with its own descriptor, factory and event
// names, that reads the same events as original_t and computes the same value:
// for metrics that the catalogue lists under two names.
template <typename derived_t, typename original_t,
          typename positions_t = std::make_index_sequence<original_t::event_count>>
class same_formula_as_t;

template <typename derived_t, typename original_t, std::size_t... k>
class same_formula_as_t<derived_t, original_t, std::index_sequence<k...>>
    : public formula_t<derived_t, original_t::event_numbers[k]...> {
public:
    using formula_t<derived_t, original_t::event_numbers[k]...>::formula_t;

    static nv_t formula(const auto&... operands) { return original_t::formula(operands...); }
};

} // namespace vantor::analysis::metrics
