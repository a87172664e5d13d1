#pragma once

// The shapes that most derived metrics share, each written once, so that a
// formula class states its events and one line of arithmetic:
//
//   class metric_backend_busy_bound_0_processor_t final
//       : public operand_formula_t<metric_backend_busy_bound_0_processor_t, pmu::STALL_BACKEND_BUSY,
//                                  pmu::STALL_BACKEND> {
//   public:
//       using operand_formula_t::operand_formula_t;
//       static number_variant_t value(auto stall_backend_busy, auto stall_backend)
//       {
//           return percent_of(stall_backend_busy, stall_backend);
//       }
//   };
//
// Sums and differences inside a shape are written with the number_variant_t
// operators and grouped exactly as the metric defines them, since the
// grouping decides whether a result stays an integer.

#include "formula_support.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantor::analysis::metrics {

// Base of a formula whose value depends on the row's operands alone, not on
// the CPU's slots: derived_t::value takes one operand per event, in the order
// of the event list, and the slots override is never read.
template <typename derived_t, std::uint64_t... events>
class operand_formula_t : public formula_t<derived_t, events...> {
public:
    using formula_t<derived_t, events...>::formula_t;

    void compute(report::cell_value_t& out, const std::uint64_t* values, std::size_t count,
                 const number_variant_t& /*slots_override*/) const final
    {
        const std::array<number_variant_t, sizeof...(events)> operands = this->operands(values, count);
        out.set_number(apply(operands, std::make_index_sequence<sizeof...(events)>{}));
    }

private:
    template <std::size_t... k>
    static number_variant_t apply(const std::array<number_variant_t, sizeof...(events)>& operands,
                                  std::index_sequence<k...> /*positions*/)
    {
        return derived_t::value(operands[k]...);
    }
};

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

} // namespace vantor::analysis::metrics
