#pragma once

// What every derived-metric formula class shares: the PMU event table, the
// binding of a formula's events to the columns of a counter group, operands
// read from a report row, and the slots operand of the slot-based formulas.
//
// A formula class lists its events once, as template arguments; its factory,
// its event-name function and its operand order all follow from that list:
//
//   class metric_ipc_0_processor_t final
//       : public formula_t<metric_ipc_0_processor_t, pmu::CPU_CYCLES, pmu::INST_RETIRED> {
//   public:
//       using formula_t::formula_t;
//       static number_variant_t formula(number_variant_t cpu_cycles, number_variant_t inst_retired)
//       {
//           return inst_retired / cpu_cycles;
//       }
//   };

#include "analysis/metrics/cpu_metric_properties.hpp"
#include "analysis/metrics/metric_processor.hpp"
#include "analysis/report/cell_value.hpp"
#include "analysis/report/number_variant.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

namespace vantor::analysis::metrics {

using report::number_variant_t;

// ---------------------------------------------------------------------------
// PMU events

namespace pmu {

// Event numbers under their published names (see pmu_event_list.inc for the
// two names that stand for two numbers each).
enum event_t : std::uint64_t {
#define VANTOR_PMU_EVENT(number, identifier, name) identifier = number,
#include "pmu_event_list.inc"
#undef VANTOR_PMU_EVENT
};

struct event_entry_t {
    std::uint64_t number;
    std::string_view name;
};

// Sorted by number.
inline constexpr event_entry_t event_table[] = {
#define VANTOR_PMU_EVENT(number, identifier, name) {number, name},
#include "pmu_event_list.inc"
#undef VANTOR_PMU_EVENT
};

static_assert(std::is_sorted(std::begin(event_table), std::end(event_table),
                             [](const event_entry_t& a, const event_entry_t& b) { return a.number < b.number; }),
              "event_name searches the table by number");

// The published name of an event that some formula reads; an empty view (no
// data, no length) for any other number.
constexpr std::string_view event_name(std::uint64_t number) noexcept
{
    const auto* const end = std::end(event_table);
    const auto* const it = std::lower_bound(std::begin(event_table), end, number,
                                            [](const event_entry_t& e, std::uint64_t n) { return e.number < n; });
    return (it != end && it->number == number) ? it->name : std::string_view{};
}

} // namespace pmu

// ---------------------------------------------------------------------------
// Binding events to columns

// Looks up, in order, the column of every event. CPU_CYCLES is the counter
// group's cycle counter and is taken from its key, never looked up by number.
// Stops at the first event without a counter key or a key without a column;
// a missing counter is an ordinary outcome (the metric just has no column for
// that group), so nothing is logged or thrown.
inline bool bind_event_columns(std::span<const std::uint64_t> events, const i_metric_code_lookup_t& code_lookup,
                               const counter_column_map_t& columns, std::uint32_t cycle_counter_key,
                               std::span<std::size_t> out_columns)
{
    for (std::size_t k = 0; k < events.size(); ++k) {
        std::uint32_t key = cycle_counter_key;
        if (events[k] != pmu::CPU_CYCLES) {
            const std::optional<std::uint64_t> found = code_lookup.lookup(events[k]);
            if (!found) {
                return false;
            }
            key = static_cast<std::uint32_t>(*found); // the low 32 bits are the counter key
        }
        const auto column = columns.find(key);
        if (column == columns.end()) {
            return false;
        }
        out_columns[k] = column->second;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Operands

// A present counter value is an integer, zero included (values of 2^63 and
// above read as negative); a column at or past the row's count is empty.
constexpr number_variant_t column_operand(const std::uint64_t* values, std::size_t count, std::size_t column) noexcept
{
    return column < count ? number_variant_t{values[column]} : number_variant_t{};
}

constexpr number_variant_t percent(const number_variant_t& ratio)
{
    return ratio * 100;
}

constexpr number_variant_t per_thousand(const number_variant_t& ratio)
{
    return ratio * 1000;
}

// An unsigned 32-bit CPU property as an operand: 0 means "not known" and
// gives empty, which then empties the formula.
constexpr number_variant_t nonzero_property(std::uint32_t value) noexcept
{
    return value != 0 ? number_variant_t{value} : number_variant_t{};
}

// ---------------------------------------------------------------------------
// Formula classes

// What a slot-based formula knows of the CPU besides the row.
struct cpu_operands_t {
    number_variant_t slots;
    const cpu_metric_properties_t& properties;
};

// Base of a formula that reads the columns of the listed events, in order.
// The formula class derived_t supplies
//     static number_variant_t formula(number_variant_t e1, ..., number_variant_t eN)
// with one operand per listed event; a formula that needs more than one
// expression over the operands may instead supply
//     number_variant_t evaluate(const std::uint64_t* values, std::size_t count,
//                               const number_variant_t& slots_override) const.
template <typename derived_t, std::uint64_t... events>
class formula_t : public i_metric_processor_t {
public:
    static constexpr std::size_t event_count = sizeof...(events);
    static constexpr std::array<std::uint64_t, event_count> event_numbers{events...};
    static_assert(event_count >= 1, "a formula reads at least one event");
    static_assert(((!pmu::event_name(events).empty()) && ...), "every event of a formula is in the PMU event table");

    using columns_t = std::array<std::size_t, event_count>;
    using operands_t = std::array<number_variant_t, event_count>;

    explicit formula_t(const columns_t& columns) noexcept : columns_(columns) {}

    static void create_metric_processor(std::unique_ptr<i_metric_processor_t>& out,
                                        const cpu_metric_properties_t* /*properties*/,
                                        const i_metric_code_lookup_t& code_lookup, const counter_column_map_t& columns,
                                        std::uint32_t cycle_counter_key)
    {
        out.reset();
        columns_t bound{};
        if (bind_event_columns(event_numbers, code_lookup, columns, cycle_counter_key, bound)) {
            out = std::make_unique<derived_t>(bound);
        }
    }

    static std::string_view metric_event_name(std::uint64_t number) noexcept
    {
        std::string_view name;
        (void)((number == events ? (name = pmu::event_name(events), true) : false) || ...);
        return name;
    }

    void compute(report::cell_value_t& out, const std::uint64_t* values, std::size_t count,
                 const number_variant_t& slots_override) const override
    {
        out.set_number(static_cast<const derived_t&>(*this).evaluate(values, count, slots_override));
    }

    number_variant_t evaluate(const std::uint64_t* values, std::size_t count, const number_variant_t&) const
    {
        return std::apply([](const auto&... operand) { return derived_t::formula(operand...); },
                          operands(values, count));
    }

    // The operands of the listed events, in list order.
    operands_t operands(const std::uint64_t* values, std::size_t count) const noexcept
    {
        operands_t result;
        for (std::size_t k = 0; k < event_count; ++k) {
            result[k] = column_operand(values, count, columns_[k]);
        }
        return result;
    }

private:
    columns_t columns_;
};

// Base of the formulas that scale by the CPU's slots per cycle; derived_t's
// formula takes the cpu_operands_t before the event operands. The properties
// are the catalogue's constant record for the CPU, which outlives the processor.
template <typename derived_t, std::uint64_t... events>
class slot_formula_t : public formula_t<derived_t, events...> {
    using base_t = formula_t<derived_t, events...>;

public:
    using typename base_t::columns_t;

    slot_formula_t(const cpu_metric_properties_t* properties, const columns_t& columns) noexcept
        : base_t(columns), properties_(properties != nullptr ? properties : &no_properties)
    {}

    static void create_metric_processor(std::unique_ptr<i_metric_processor_t>& out,
                                        const cpu_metric_properties_t* properties,
                                        const i_metric_code_lookup_t& code_lookup, const counter_column_map_t& columns,
                                        std::uint32_t cycle_counter_key)
    {
        out.reset();
        columns_t bound{};
        if (bind_event_columns(base_t::event_numbers, code_lookup, columns, cycle_counter_key, bound)) {
            out = std::make_unique<derived_t>(properties, bound);
        }
    }

    number_variant_t evaluate(const std::uint64_t* values, std::size_t count,
                              const number_variant_t& slots_override) const
    {
        const cpu_operands_t cpu{slots(slots_override), *properties_};
        return std::apply([&cpu](const auto&... operand) { return derived_t::formula(cpu, operand...); },
                          this->operands(values, count));
    }

    // The caller's override when it has one, used as it is (an integer or a
    // double); otherwise the CPU's default slots when known; otherwise empty.
    number_variant_t slots(const number_variant_t& slots_override) const noexcept
    {
        return slots_override.is_empty() ? nonzero_property(properties_->slots) : slots_override;
    }

private:
    // Without a CPU record nothing is known: no default slots, no penalties.
    static constexpr cpu_metric_properties_t no_properties{};

    const cpu_metric_properties_t* properties_;
};

} // namespace vantor::analysis::metrics
