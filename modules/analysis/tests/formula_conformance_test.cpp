// The contract every formula class keeps, whatever its arithmetic. Each
// family's test instantiates these cases over its own table.

#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vantor::analysis::metrics::testing {
namespace {

// Lists the lookups a formula should have made for its first up_to events, in their order. For the
// events {cycles, A, B} and up_to 2 the result is {A}. An up_to beyond the end stops at the last
// event.
std::vector<std::uint64_t> looked_up_events(const std::vector<std::uint64_t>& events, std::size_t up_to)
{
    std::vector<std::uint64_t> asked;
    for (std::size_t k = 0; k < up_to && k < events.size(); ++k) {
        if (events[k] != cpu_cycles_event) { // the cycle counter is bound by its key, never looked up
            asked.push_back(events[k]);
        }
    }
    return asked;
}

} // namespace

// Creates the processor from a group that records which events it is asked for, then computes one
// row. The recorded list is compared as it stands, so a formula that binds the right events in
// another order fails.
TEST_P(formula_conformance_test, binds_its_events_in_order_and_computes_from_their_columns)
{
    const formula_binding_t& binding = GetParam();
    const counter_group_fixture_t group(binding.events);
    const auto processor = group.create(binding.formula);
    ASSERT_NE(processor, nullptr);
    EXPECT_EQ(group.asked(), looked_up_events(binding.events, binding.events.size()));

    // Takes one sample value per event, capped at the length of sample_row so that first() stays
    // within it.
    const std::vector<std::uint64_t> row =
        group.row(std::span(sample_row).first(std::min(binding.events.size(), std::size(sample_row))));
    cell_value_t cell;
    processor->compute(cell, row.data(), row.size(), number_variant_t{});
    EXPECT_EQ(expected_cell_t::of(cell), binding.on_sample_row);

    // The CPU's properties matter only to the slot-based formulas.
    static constexpr cpu_metric_properties_t properties{5, 1, 3};
    const auto with_properties = group.create(binding.formula, &properties);
    ASSERT_NE(with_properties, nullptr);
    cell_value_t same;
    with_properties->compute(same, row.data(), row.size(), number_variant_t{});
    EXPECT_EQ(expected_cell_t::of(same), binding.on_sample_row);
}

// A formula must name its own events and nothing else. Among the fixed probes, 0x1'0000'0011 has
// the same low 32 bits as 0x0011, which exposes a name lookup that drops the upper half.
TEST_P(formula_conformance_test, names_exactly_its_own_events)
{
    const formula_binding_t& binding = GetParam();
    for (const std::uint64_t event : binding.events) {
        EXPECT_FALSE(binding.formula.event_name(event).empty()) << std::hex << event;
    }
    // Every event number that some formula reads, plus numbers no formula reads.
    std::vector<std::uint64_t> probes{0x0000, 0x0011, 0x0024, 0x00E4, 0x816C,
                                      0x8164, 0x3246, 0x0008, 0xFFFF, 0x1'0000'0011ull};
    // Adds each number below 0x10000 that the general event table can name, so a formula that
    // merely passes on that table's names is caught.
    for (std::uint64_t number = 0; number < 0x10000; ++number) {
        if (!pmu::event_name(number).empty()) {
            probes.push_back(number);
        }
    }
    for (const std::uint64_t number : probes) {
        if (std::find(binding.events.begin(), binding.events.end(), number) != binding.events.end()) {
            continue;
        }
        const std::string_view name = binding.formula.event_name(number);
        // An empty literal would not pass: the data pointer must be null too, as in a
        // default-constructed string_view.
        EXPECT_TRUE(name.empty() && name.data() == nullptr) << std::hex << number << " named " << name;
    }
}

// Takes away one event at a time, first its counter and then its column. Both must give a null
// processor and no lookup past that event: for k = 1 the group has been asked for events 0 and 1,
// less the cycle counter. Each removal uses a fresh group, so the recorded lookups start empty.
TEST_P(formula_conformance_test, stops_at_the_first_event_without_a_counter_or_a_column)
{
    const formula_binding_t& binding = GetParam();
    for (std::size_t k = 0; k < binding.events.size(); ++k) {
        const std::uint64_t event = binding.events[k];
        SCOPED_TRACE(::testing::Message() << "event 0x" << std::hex << event);

        // The cycle counter is not looked up, so there is no lookup to make fail; only its missing
        // column is tested.
        if (event != cpu_cycles_event) {
            counter_group_fixture_t unknown(binding.events);
            unknown.forget(event);
            EXPECT_EQ(unknown.create(binding.formula), nullptr);
            EXPECT_EQ(unknown.asked(), looked_up_events(binding.events, k + 1));
        }

        counter_group_fixture_t no_column(binding.events);
        no_column.drop_column(event);
        EXPECT_EQ(no_column.create(binding.formula), nullptr);
        EXPECT_EQ(no_column.asked(), looked_up_events(binding.events, k + 1));
    }
}

// Every event enters the formula, so a row that ends before any of the
// columns leaves the cell empty; counter values of 2^63 and 2^64 - 1 (negative
// operands) and zero divisors give some number or empty, never a trap or a
// throw; and no formula here reads the slots override.
TEST_P(formula_conformance_test, short_rows_extreme_values_and_slots_never_trap)
{
    const formula_binding_t& binding = GetParam();
    const counter_group_fixture_t group(binding.events);
    const auto processor = group.create(binding.formula);
    ASSERT_NE(processor, nullptr);

    constexpr std::uint64_t extremes[] = {0, 1, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()};
    const std::size_t n = binding.events.size();
    // Four extremes for each of n events give 4^n rows, 64 for three events, so the work grows
    // quickly with the number of events.
    std::size_t combinations = 1;
    for (std::size_t k = 0; k < n; ++k) {
        combinations *= std::size(extremes);
    }
    const number_variant_t overrides[] = {number_variant_t{}, number_variant_t{4}, number_variant_t::of_double(4.0)};

    std::vector<std::uint64_t> values(n);
    for (std::size_t combination = 0; combination < combinations; ++combination) {
        // Reads combination as a number in base 4, one digit per event. With two events, 6 gives
        // the digits 2 and 1, so the values are 2^63 and 1.
        for (std::size_t k = 0, rest = combination; k < n; ++k, rest /= std::size(extremes)) {
            values[k] = extremes[rest % std::size(extremes)];
        }
        const std::vector<std::uint64_t> row = group.row(values);
        // Passes a shorter count over the same full row, so the processor has to go by the count
        // and not by the data behind it.
        for (std::size_t count = 0; count <= n; ++count) {
            // Starts at -1, so an empty result shows that the processor cleared the cell and did
            // not just leave it alone.
            cell_value_t cell{std::int64_t{-1}};
            ASSERT_NO_THROW(processor->compute(cell, row.data(), count, number_variant_t{}));
            if (count < n) {
                EXPECT_TRUE(cell.is_empty()) << "count " << count;
                continue;
            }
            // Relies on the numeric order of type_t: a type placed after floating fails.
            EXPECT_LE(static_cast<int>(cell.type()), static_cast<int>(cell_value_t::type_t::floating));
            // No override, the integer 4 and the double 4.0 must all give the cell computed above.
            for (const number_variant_t& slots : overrides) {
                cell_value_t with_slots;
                processor->compute(with_slots, row.data(), count, slots);
                EXPECT_EQ(expected_cell_t::of(with_slots), expected_cell_t::of(cell));
            }
        }
    }
}

} // namespace vantor::analysis::metrics::testing
