#pragma once

// A counter group in miniature for testing formula classes through their
// exported factory and event-name function, as the samples report and the
// counters document use them.

#include "analysis/metrics/cpu_metric_properties.hpp"
#include "analysis/metrics/metric_processor.hpp"
#include "analysis/report/cell_value.hpp"
#include "analysis/report/number_variant.hpp"
#include "metric_test_support.hpp"
#include "metrics/formula_support.hpp"
#include "metrics/metric_formulas.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vantor::analysis::metrics::testing {

using report::cell_value_t;
using report::number_variant_t;

// A formula class as its descriptor reaches it.
struct formula_entry_t {
    std::string_view name;
    metric_processor_factory_t create;
    metric_event_name_function_t event_name;
};

#define VANTOR_TEST_FORMULA(name, variant)                                                                             \
    ::vantor::analysis::metrics::testing::formula_entry_t                                                              \
    {                                                                                                                  \
#name "_" #variant, &::vantor::analysis::metrics::formulas::create_metric_processor_##name##_##variant,        \
            &::vantor::analysis::metrics::formulas::metric_event_name_##name##_##variant                               \
    }

// A formula, the events it must bind in order, and its value on sample_row
// (the values in the order of the events).
struct formula_binding_t {
    formula_entry_t formula;
    std::vector<std::uint64_t> events;
    expected_cell_t on_sample_row;
};

inline constexpr std::uint64_t sample_row[] = {17, 5, 3, 2, 11};

inline expected_cell_t empty()
{
    return expected_cell_t::empty();
}
inline expected_cell_t integer(std::int64_t value)
{
    return expected_cell_t::integer(value);
}
inline expected_cell_t real(double value)
{
    return expected_cell_t::floating(value);
}

// Marks an operand whose column lies beyond the row's values.
inline constexpr std::nullopt_t beyond_row = std::nullopt;
using operand_values_t = std::vector<std::optional<std::uint64_t>>;

// A counter group that has every listed event, and that can lose an event's
// counter or column. Counter keys differ from event numbers (the fake lookup
// adds junk in their high 32 bits); columns run in the reverse of the list
// order, so that a processor reading row positions instead of its bound
// columns reads the wrong values.
class counter_group_fixture_t {
public:
    static constexpr std::uint32_t cycle_counter_key = 0x7000;

    explicit counter_group_fixture_t(std::span<const std::uint64_t> events) : events_(events.begin(), events.end())
    {
        for (std::size_t k = 0; k < events_.size(); ++k) {
            columns_[key_of(events_[k])] = events_.size() - 1 - k;
        }
    }

    // The lookup knows no counter for the event.
    void forget(std::uint64_t event) { forgotten_.push_back(event); }

    // The event has a counter key, but the key has no column.
    void drop_column(std::uint64_t event) { columns_.erase(key_of(event)); }

    // Puts the event's column just past the row, where its operand is empty.
    void move_beyond_row(std::uint64_t event) { columns_[key_of(event)] = events_.size(); }

    std::unique_ptr<i_metric_processor_t> create(const formula_entry_t& formula,
                                                 const cpu_metric_properties_t* properties = nullptr) const
    {
        lookup_ = fake_code_lookup_t{};
        for (const std::uint64_t event : events_) {
            if (std::find(forgotten_.begin(), forgotten_.end(), event) == forgotten_.end()) {
                lookup_.add(event, key_of(event));
            }
        }
        std::unique_ptr<i_metric_processor_t> processor;
        formula.create(processor, properties, lookup_, columns_, cycle_counter_key);
        return processor;
    }

    // The events the last create asked the lookup for, in order.
    const std::vector<std::uint64_t>& asked() const { return lookup_.asked; }

    // A row holding each event's value in that event's column.
    std::vector<std::uint64_t> row(std::span<const std::uint64_t> values_in_event_order) const
    {
        std::vector<std::uint64_t> row(events_.size(), 0);
        for (std::size_t k = 0; k < events_.size() && k < values_in_event_order.size(); ++k) {
            const auto column = columns_.find(key_of(events_[k]));
            if (column != columns_.end() && column->second < row.size()) {
                row[column->second] = values_in_event_order[k];
            }
        }
        return row;
    }

private:
    static std::uint32_t key_of(std::uint64_t event)
    {
        return event == cpu_cycles_event ? cycle_counter_key : static_cast<std::uint32_t>(event) + 0x10000;
    }

    std::vector<std::uint64_t> events_;
    std::vector<std::uint64_t> forgotten_;
    counter_column_map_t columns_;
    mutable fake_code_lookup_t lookup_;
};

// Computes a formula over one row; absent values get columns beyond the row.
inline expected_cell_t evaluate(const formula_entry_t& formula, std::span<const std::uint64_t> events,
                                const operand_values_t& values,
                                const number_variant_t& slots_override = number_variant_t{})
{
    counter_group_fixture_t group(events);
    std::vector<std::uint64_t> present(events.size(), 0);
    for (std::size_t k = 0; k < events.size(); ++k) {
        if (k < values.size() && values[k]) {
            present[k] = *values[k];
        } else {
            group.move_beyond_row(events[k]);
        }
    }
    const std::unique_ptr<i_metric_processor_t> processor = group.create(formula);
    if (!processor) {
        return expected_cell_t{cell_value_t::type_t::histogram}; // no formula gives this
    }
    const std::vector<std::uint64_t> row = group.row(present);
    cell_value_t cell{std::int64_t{-424242}};
    processor->compute(cell, row.data(), row.size(), slots_override);
    return expected_cell_t::of(cell);
}

// A Part-of-the-family example: a formula, its operands in event order, and
// the cell it must give.
struct formula_example_t {
    std::string_view formula;
    operand_values_t values;
    expected_cell_t expected;
};

inline void PrintTo(const formula_binding_t& binding, std::ostream* os)
{
    *os << binding.formula.name;
}

// Runs over every formula of a family (instantiated beside the family's table):
// the contract that all formulas share, checked class by class.
class formula_conformance_test : public ::testing::TestWithParam<formula_binding_t> {};

inline std::string formula_test_name(const ::testing::TestParamInfo<formula_binding_t>& info)
{
    return std::string(info.param.formula.name);
}

inline const formula_binding_t& binding_of(std::span<const formula_binding_t> family, std::string_view formula)
{
    const auto it = std::find_if(family.begin(), family.end(),
                                 [&](const formula_binding_t& b) { return b.formula.name == formula; });
    if (it == family.end()) {
        throw std::invalid_argument(std::string(formula) + " is not in the family table");
    }
    return *it;
}

// Checks each example against the formula's binding in the family table.
inline void check_examples(std::span<const formula_binding_t> family, std::span<const formula_example_t> examples)
{
    for (const formula_example_t& example : examples) {
        const formula_binding_t& binding = binding_of(family, example.formula);
        std::ostringstream values;
        for (const auto& value : example.values) {
            values << (value ? std::to_string(*value) : std::string("beyond row")) << "; ";
        }
        EXPECT_EQ(evaluate(binding.formula, binding.events, example.values), example.expected)
            << example.formula << " of " << values.str();
    }
}

} // namespace vantor::analysis::metrics::testing
