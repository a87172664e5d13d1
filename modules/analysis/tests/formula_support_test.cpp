/*
 * Checks what the metric formulas rest on: the table of event numbers and names, a formula's own
 * name function, the factories that bind events to row columns, and the arithmetic on a row. A
 * factory asks the lookup for an event's counter key, then finds the column of that key, and gives
 * a null processor when either step fails. The fake lookup records which events it was asked for,
 * so the tests also see how far a factory got. A created processor reads its operands from the row
 * by column and writes the result into a cell.
 */
#include "metrics/formula_support.hpp"
#include "metrics/metric_formulas.hpp"

#include "metric_test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace vantor::analysis::metrics {
namespace {

using testing::counter_group_t;
using testing::expected_cell_t;

TEST(pmu_event_table, holds_each_known_number_once_under_its_published_name)
{
    std::set<std::uint64_t> numbers;
    std::set<std::string_view> names;
    for (const auto& e : pmu::event_table) {
        numbers.insert(e.number);
        names.insert(e.name);
    }
    EXPECT_EQ(numbers.size(), std::size(pmu::event_table));
    EXPECT_EQ(numbers.size(), 228u);
    // Two names stand for two numbers each, STALL_BACKEND_ILOCK (0x00E4, 0x816C) and
    // IMP_STALL_BACKEND_RENAME_PDRF (0x0170, 0x0399), so 228 numbers give 226 names.
    EXPECT_EQ(names.size(), 226u);
    EXPECT_TRUE(std::is_sorted(std::begin(pmu::event_table), std::end(pmu::event_table),
                               [](const auto& a, const auto& b) { return a.number < b.number; }));

    const struct {
        std::uint64_t number;
        std::string_view name;
    } cases[] = {
        {0x0001, "L1I_CACHE_REFILL"},
        {0x0011, "CPU_CYCLES"},
        {0x003F, "STALL_SLOT"},
        {0x00E4, "STALL_BACKEND_ILOCK"},
        {0x816C, "STALL_BACKEND_ILOCK"},
        {0x0170, "IMP_STALL_BACKEND_RENAME_PDRF"},
        {0x0399, "IMP_STALL_BACKEND_RENAME_PDRF"},
        {0x4005, "STALL_BACKEND_MEM"},
        {0x8380, "ZA_ACTIVE_CYCLES"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pmu::event_name(c.number), c.name) << std::hex << c.number;
    }
    // The last number has the low 32 bits of CPU_CYCLES (0x0011) with a higher bit set: the name
    // lookup must compare the full 64 bits and not cut the number down.
    for (const std::uint64_t unknown : {0x0000ull, 0x0012ull, 0x8381ull, 0x1'0000'0011ull}) {
        const std::string_view name = pmu::event_name(unknown);
        // An unknown number gives a view with null data, which a caller can tell from a view of an
        // empty literal.
        EXPECT_EQ(name.data(), nullptr);
        EXPECT_EQ(name.size(), 0u);
    }
}

TEST(metric_event_name, names_only_the_formula_s_own_events)
{
    const auto name = formulas::metric_event_name_backend_bound_0;
    EXPECT_EQ(name(0x0011), "CPU_CYCLES");
    EXPECT_EQ(name(0x003D), "STALL_SLOT_BACKEND");
    // A known event that this formula does not read.
    EXPECT_EQ(name(0x0024).data(), nullptr);
    EXPECT_EQ(name(0x0024).size(), 0u);
}

TEST(metric_factory, binds_events_in_order_and_stops_at_the_first_missing_one)
{
    const cpu_metric_properties_t properties{5, 0, 0};
    const auto factory = formulas::create_metric_processor_retiring_0; // CPU_CYCLES, OP_RETIRED, STALL_SLOT, OP_SPEC

    {
        const counter_group_t group{{0x0011, 10}, {0x003A, 8}, {0x003F, 20}, {0x003B, 10}};
        EXPECT_NE(group.create(factory, &properties), nullptr);
        // 0x0011 is not in the list although the formula reads it, because its key is handed to
        // the factory and needs no lookup.
        EXPECT_EQ(group.code_lookup.asked, (std::vector<std::uint64_t>{0x003A, 0x003F, 0x003B}));
    }
    {
        // STALL_SLOT has no counter: the factory asks no further.
        const counter_group_t group{{0x0011, 10}, {0x003A, 8}, {0x003B, 10}};
        EXPECT_EQ(group.create(factory, &properties), nullptr);
        EXPECT_EQ(group.code_lookup.asked, (std::vector<std::uint64_t>{0x003A, 0x003F}));
    }
    {
        // A counter key without a column.
        counter_group_t only_key{{0x0011, 10}};
        // The lookup now answers for OP_RETIRED, but no column belongs to key 4242, so binding
        // ends there and STALL_SLOT is never asked for.
        only_key.code_lookup.add(0x003A, 4242);
        EXPECT_EQ(only_key.create(factory, &properties), nullptr);
        EXPECT_EQ(only_key.code_lookup.asked, (std::vector<std::uint64_t>{0x003A}));
    }
    {
        // CPU_CYCLES comes from the cycle-counter key: without its column
        // nothing is looked up at all.
        counter_group_t group{{0x003A, 8}, {0x003F, 20}, {0x003B, 10}};
        group.code_lookup.add(0x0011, counter_group_t::cycle_counter_key);
        EXPECT_EQ(group.create(factory, &properties), nullptr);
        EXPECT_TRUE(group.code_lookup.asked.empty());
    }
}

TEST(metric_compute, operands_past_the_row_are_empty_and_present_zeros_are_integers)
{
    const counter_group_t group{{0x0011, 1000}, {0x0008, 0}};
    const auto cpi = group.create(formulas::create_metric_processor_cpi_0, nullptr);
    const auto ipc = group.create(formulas::create_metric_processor_ipc_0, nullptr);
    ASSERT_NE(cpi, nullptr);
    ASSERT_NE(ipc, nullptr);

    // Starts with a value that no expected result has, so a compute that leaves the cell untouched
    // fails the test.
    report::cell_value_t cell{std::int64_t{99}};
    const report::number_variant_t no_override;
    ipc->compute(cell, group.values.data(), group.values.size(), no_override);
    EXPECT_EQ(expected_cell_t::of(cell), expected_cell_t::integer(0)); // 0 / 1000
    cpi->compute(cell, group.values.data(), group.values.size(), no_override);
    EXPECT_EQ(expected_cell_t::of(cell), expected_cell_t::empty()); // 1000 / 0

    // The group's columns stand at 2 (CPU_CYCLES) and 1 (INST_RETIRED).
    for (const std::size_t count : {0u, 1u, 2u}) {
        cell = report::cell_value_t{std::int64_t{99}};
        // Only the count shrinks, the data stays. With a count of 2 the INST_RETIRED column (1) is
        // still inside the row but CPU_CYCLES (2) is not, and one lost operand is enough for an
        // empty cell.
        ipc->compute(cell, group.values.data(), count, no_override);
        EXPECT_EQ(expected_cell_t::of(cell), expected_cell_t::empty()) << count;
    }
}

} // namespace
} // namespace vantor::analysis::metrics
