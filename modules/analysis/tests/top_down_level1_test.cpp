/*
 * Checks the top-down and cycle formulas by value, by the events they bind and by the names they
 * give those events. A counter_group_t holds the event counts of one row and creates a processor
 * from a formula's factory; compute then writes the result into a cell, which is compared through
 * expected_cell_t. One table drives the value checks, and a separate test shortens the row to lose
 * the divisor. The last two tests call the event name functions, and the final one also compares
 * the lookups made by each factory with the expected event list.
 */
#include "metrics/metric_formulas.hpp"

#include "analysis/metrics/cpu_metric_properties.hpp"

#include "metric_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vantor::analysis::metrics {
namespace {

using report::number_variant_t;
using testing::counter_group_t;
using testing::expected_cell_t;

// Event numbers as the Arm PMU defines them. They key the counts in the cases below and are the
// arguments of the event name functions.
constexpr std::uint64_t CPU_CYCLES = 0x0011, INST_RETIRED = 0x0008, INST_SPEC = 0x001B, BR_MIS_PRED = 0x0010,
                        STALL_FRONTEND = 0x0023, STALL_BACKEND = 0x0024, OP_RETIRED = 0x003A, OP_SPEC = 0x003B,
                        STALL_SLOT_BACKEND = 0x003D, STALL_SLOT_FRONTEND = 0x003E, STALL_SLOT = 0x003F,
                        STALL_FRONTEND_FLUSH = 0x8162;

// {slots, frontend penalty, backend penalty}
constexpr cpu_metric_properties_t slots_5{5, 0, 0};
// With 0 slots there is nothing to divide by, so backend_bound_0 and retiring_2 give an empty
// cell. An override replaces the 0: with 4 slots, 40 / (10 * 4) gives 100.
constexpr cpu_metric_properties_t no_slots{0, 0, 0};
// Different penalties show which one a formula uses. In bad_speculation_2 both count: (1 - 8/10) *
// (1 - 20/50) = 0.12, plus 1 * (1 + 3) / 10 = 0.4, makes 52. In frontend_bound_2 only the first
// does: 30/50 - 1 * 1/10 makes 50.
constexpr cpu_metric_properties_t penalties{5, 1, 3};
// The backend penalty is 0, which leaves backend_bound_1 empty; the frontend penalty of 4 does not
// stand in for it.
constexpr cpu_metric_properties_t frontend_penalty_only{8, 4, 0};
// A frontend penalty of 0 empties frontend_bound_1 and frontend_bound_2. bad_speculation_2 looks
// at the sum of both penalties instead, so 0 + 3 still gives a value: 0.12 + 1 * 3/10, about 42.
// Only a sum of 0 empties it, even when no branch was mispredicted.
constexpr cpu_metric_properties_t backend_penalty_only{5, 0, 3};

// One row of the value table: a formula, its inputs and the cell it must produce.
struct formula_case_t {
    // Printed when a check fails, since all cases share one test.
    const char* what;
    metric_processor_factory_t factory;
    // May be null. The cycle metrics get no properties at all, and backend_bound_0 works without
    // them when an override supplies the slots.
    const cpu_metric_properties_t* properties;
    // A default-constructed value means no override. Otherwise it takes precedence over the slots
    // in properties: 30 / (10 * 4) gives 75 where the default of 5 slots would give 60.
    number_variant_t slots_override;
    // Pairs of event and count. Their order sets the columns of the row passed to compute.
    counter_group_t group;
    // Holds the kind of the cell as well as its value, so integer(100) and floating(100.0) are
    // different expectations.
    expected_cell_t expected;
};

const auto empty = expected_cell_t::empty();
expected_cell_t integer(std::int64_t v)
{
    return expected_cell_t::integer(v);
}
// Expected values such as 56.00000000000001 keep the rounding of the formula's own order of
// operations. Regrouping the terms of a formula can change the last digits even though the
// mathematics stays the same.
expected_cell_t floating(double v)
{
    return expected_cell_t::floating(v);
}

using namespace formulas;

// The _1 variants of three metrics take the cycles off the slot count before dividing by cycles *
// slots. With 10 cycles and 5 slots, retiring_1 computes 8/10 * (1 - (20 - 10)/50), about 64,
// where retiring_0 computes 8/10 * (1 - 20/50) = 48. In the same way frontend_bound_1 gives (30 -
// 10)/50 - 1/10, about 30, and bad_speculation_1 gives 0.2 * 0.8 + 0.4, about 56.
TEST(top_down_level1, formulas_evaluate_as_grouped)
{
    const number_variant_t none;
    // Whether a cell is an integer or a double depends on the divisions being exact. 50 / (10 * 5)
    // is exact and gives integer 100, while 30 / 50 is not and gives 60.0. backend_bound_1 shows
    // the same over two terms: 50/50 - 10 * 3/10 = -2 gives integer -200, without a clamp at zero.
    // An override of 4.0 makes the result a double even where the quotient is whole.
    const formula_case_t cases[] = {
        // Slots: default, override (used unchanged, integer or double), none.
        {"backend_bound 30/(10*5)",
         create_metric_processor_backend_bound_0,
         &slots_5,
         none,
         {{CPU_CYCLES, 10}, {STALL_SLOT_BACKEND, 30}},
         floating(60.0)},
        {"backend_bound exact",
         create_metric_processor_backend_bound_0,
         &slots_5,
         none,
         {{CPU_CYCLES, 10}, {STALL_SLOT_BACKEND, 50}},
         integer(100)},
        {"backend_bound without slots",
         create_metric_processor_backend_bound_0,
         &no_slots,
         none,
         {{CPU_CYCLES, 10}, {STALL_SLOT_BACKEND, 30}},
         empty},
        {"backend_bound override 4",
         create_metric_processor_backend_bound_0,
         &no_slots,
         number_variant_t{4},
         {{CPU_CYCLES, 10}, {STALL_SLOT_BACKEND, 40}},
         integer(100)},
        {"backend_bound override 4 beats default",
         create_metric_processor_backend_bound_0,
         &slots_5,
         number_variant_t{4},
         {{CPU_CYCLES, 10}, {STALL_SLOT_BACKEND, 30}},
         floating(75.0)},
        {"backend_bound override 4.0",
         create_metric_processor_backend_bound_0,
         &slots_5,
         number_variant_t::of_double(4.0),
         {{CPU_CYCLES, 10}, {STALL_SLOT_BACKEND, 40}},
         floating(100.0)},
        {"backend_bound zero cycles",
         create_metric_processor_backend_bound_0,
         &slots_5,
         none,
         {{CPU_CYCLES, 0}, {STALL_SLOT_BACKEND, 40}},
         empty},
        {"backend_bound null properties",
         create_metric_processor_backend_bound_0,
         nullptr,
         number_variant_t{4},
         {{CPU_CYCLES, 10}, {STALL_SLOT_BACKEND, 40}},
         integer(100)},

        {"backend_bound_1",
         create_metric_processor_backend_bound_1,
         &penalties,
         none,
         {{CPU_CYCLES, 10}, {STALL_SLOT_BACKEND, 30}, {BR_MIS_PRED, 1}},
         floating(30.0)},
        {"backend_bound_1 exact and negative",
         create_metric_processor_backend_bound_1,
         &penalties,
         none,
         {{CPU_CYCLES, 10}, {STALL_SLOT_BACKEND, 50}, {BR_MIS_PRED, 10}},
         integer(-200)},
        {"backend_bound_1 zero backend penalty",
         create_metric_processor_backend_bound_1,
         &frontend_penalty_only,
         none,
         {{CPU_CYCLES, 10}, {STALL_SLOT_BACKEND, 30}, {BR_MIS_PRED, 1}},
         empty},

        // Bad speculation: _0 scales its terms before adding, the variants after.
        {"bad_speculation_0",
         create_metric_processor_bad_speculation_0,
         &penalties,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 8}, {STALL_SLOT, 20}, {OP_SPEC, 10}, {STALL_FRONTEND_FLUSH, 3}},
         floating(42.0)},
        {"bad_speculation_0 exact terms add as integers",
         create_metric_processor_bad_speculation_0,
         &slots_5,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 0}, {STALL_SLOT, 0}, {OP_SPEC, 10}, {STALL_FRONTEND_FLUSH, 0}},
         integer(100)},
        {"bad_speculation_1",
         create_metric_processor_bad_speculation_1,
         &penalties,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 8}, {STALL_SLOT, 20}, {OP_SPEC, 10}, {BR_MIS_PRED, 1}},
         floating(56.00000000000001)},
        {"bad_speculation_2",
         create_metric_processor_bad_speculation_2,
         &penalties,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 8}, {STALL_SLOT, 20}, {OP_SPEC, 10}, {BR_MIS_PRED, 1}},
         floating(52.0)},
        {"bad_speculation_2 backend penalty alone",
         create_metric_processor_bad_speculation_2,
         &backend_penalty_only,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 8}, {STALL_SLOT, 20}, {OP_SPEC, 10}, {BR_MIS_PRED, 1}},
         floating(41.99999999999999)},
        {"bad_speculation_1 zero penalty sum",
         create_metric_processor_bad_speculation_1,
         &slots_5,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 8}, {STALL_SLOT, 20}, {OP_SPEC, 10}, {BR_MIS_PRED, 1}},
         empty},
        {"bad_speculation_2 zero penalty sum",
         create_metric_processor_bad_speculation_2,
         &slots_5,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 8}, {STALL_SLOT, 20}, {OP_SPEC, 10}, {BR_MIS_PRED, 0}},
         empty},

        // Frontend bound: not clamped below zero.
        {"frontend_bound_0 negative",
         create_metric_processor_frontend_bound_0,
         &slots_5,
         none,
         {{CPU_CYCLES, 10}, {STALL_SLOT_FRONTEND, 0}, {STALL_FRONTEND_FLUSH, 5}},
         floating(-50.0)},
        {"frontend_bound_1",
         create_metric_processor_frontend_bound_1,
         &penalties,
         none,
         {{CPU_CYCLES, 10}, {STALL_SLOT_FRONTEND, 30}, {BR_MIS_PRED, 1}},
         floating(30.000000000000004)},
        {"frontend_bound_2",
         create_metric_processor_frontend_bound_2,
         &penalties,
         none,
         {{CPU_CYCLES, 10}, {STALL_SLOT_FRONTEND, 30}, {BR_MIS_PRED, 1}},
         floating(50.0)},
        {"frontend_bound_1 zero frontend penalty",
         create_metric_processor_frontend_bound_1,
         &backend_penalty_only,
         none,
         {{CPU_CYCLES, 10}, {STALL_SLOT_FRONTEND, 30}, {BR_MIS_PRED, 1}},
         empty},
        {"frontend_bound_2 zero frontend penalty",
         create_metric_processor_frontend_bound_2,
         &backend_penalty_only,
         none,
         {{CPU_CYCLES, 10}, {STALL_SLOT_FRONTEND, 30}, {BR_MIS_PRED, 1}},
         empty},

        // Retiring: _1 subtracts the cycles from the slot count first.
        {"retiring_0 exact",
         create_metric_processor_retiring_0,
         &slots_5,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 7}, {STALL_SLOT, 0}, {OP_SPEC, 7}},
         integer(100)},
        {"retiring_0",
         create_metric_processor_retiring_0,
         &penalties,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 8}, {STALL_SLOT, 20}, {OP_SPEC, 10}},
         floating(48.0)},
        {"retiring_1",
         create_metric_processor_retiring_1,
         &penalties,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 8}, {STALL_SLOT, 20}, {OP_SPEC, 10}},
         floating(64.00000000000001)},
        {"retiring_2",
         create_metric_processor_retiring_2,
         &penalties,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 8}, {STALL_SLOT, 20}, {OP_SPEC, 10}},
         floating(48.0)},
        {"retiring_2 without slots",
         create_metric_processor_retiring_2,
         &no_slots,
         none,
         {{CPU_CYCLES, 10}, {OP_RETIRED, 8}, {STALL_SLOT, 20}, {OP_SPEC, 10}},
         empty},

        // Cycle metrics.
        {"cpi", create_metric_processor_cpi_0, nullptr, none, {{CPU_CYCLES, 1000}, {INST_RETIRED, 500}}, integer(2)},
        {"cpi no instructions",
         create_metric_processor_cpi_0,
         nullptr,
         none,
         {{CPU_CYCLES, 1000}, {INST_RETIRED, 0}},
         empty},
        {"ipc", create_metric_processor_ipc_0, nullptr, none, {{CPU_CYCLES, 1000}, {INST_RETIRED, 500}}, floating(0.5)},
        {"backend_stalled_cycles",
         create_metric_processor_backend_stalled_cycles_0,
         nullptr,
         none,
         {{CPU_CYCLES, 3}, {STALL_BACKEND, 1}},
         floating(33.33333333333333)},
        {"frontend_stalled_cycles",
         create_metric_processor_frontend_stalled_cycles_0,
         nullptr,
         none,
         {{CPU_CYCLES, 8}, {STALL_FRONTEND, 2}},
         floating(25.0)},
        {"retired_ops_percent",
         create_metric_processor_retired_ops_percent_0,
         nullptr,
         none,
         {{OP_RETIRED, 3}, {OP_SPEC, 4}},
         floating(75.0)},
        {"retired_insns_percent over 100",
         create_metric_processor_retired_insns_percent_0,
         nullptr,
         none,
         {{INST_RETIRED, 6}, {INST_SPEC, 3}},
         integer(200)},
    };
    for (const auto& c : cases) {
        const auto processor = c.group.create(c.factory, c.properties);
        // A null processor ends the whole test here, because the call to compute below would
        // dereference it.
        ASSERT_NE(processor, nullptr) << c.what;
        // The cell starts as -1, a result that no case expects. A compute that left the cell
        // untouched would therefore fail, also in the cases that expect an empty cell.
        report::cell_value_t cell{std::int64_t{-1}};
        processor->compute(cell, c.group.values.data(), c.group.values.size(), c.slots_override);
        // Converting the cell first makes the comparison cover its kind together with its value.
        EXPECT_EQ(expected_cell_t::of(cell), c.expected) << c.what;
    }
}

TEST(top_down_level1, a_row_without_the_divisor_column_gives_an_empty_cell)
{
    // INST_SPEC sits in column 1; a row of one value lacks it.
    const counter_group_t group{{INST_RETIRED, 5}, {INST_SPEC, 10}};
    // The group holds both counts, so the processor is created as usual; only the row given to
    // compute is short.
    const auto processor = group.create(create_metric_processor_retired_insns_percent_0, nullptr);
    ASSERT_NE(processor, nullptr);
    report::cell_value_t cell{std::int64_t{-1}};
    // The length 1 hides the second value, although it is still in memory behind the first. A
    // processor that ignored the length would read 10 and give 50 instead of an empty cell.
    processor->compute(cell, group.values.data(), 1, number_variant_t{});
    EXPECT_EQ(expected_cell_t::of(cell), empty);
}

// Samples events on both sides of the formulas' lists. The bad speculation variants are the
// telling pair: _0 names the flush event and not BR_MIS_PRED, and _1 does the reverse.
TEST(top_down_level1, event_names_cover_each_formula_s_events)
{
    const struct {
        metric_event_name_function_t event_name;
        std::uint64_t number;
        // A default-constructed view, with a null data pointer, stands for an event that the
        // formula does not use.
        std::string_view expected;
    } cases[] = {
        {metric_event_name_bad_speculation_0, STALL_FRONTEND_FLUSH, "STALL_FRONTEND_FLUSH"},
        {metric_event_name_bad_speculation_0, BR_MIS_PRED, {}},
        {metric_event_name_bad_speculation_1, BR_MIS_PRED, "BR_MIS_PRED"},
        {metric_event_name_bad_speculation_1, STALL_FRONTEND_FLUSH, {}},
        {metric_event_name_retired_insns_percent_0, INST_SPEC, "INST_SPEC"},
        {metric_event_name_retired_insns_percent_0, CPU_CYCLES, {}},
        {metric_event_name_cpi_0, CPU_CYCLES, "CPU_CYCLES"},
        {metric_event_name_cpi_0, STALL_SLOT_BACKEND, {}},
    };
    for (const auto& c : cases) {
        const std::string_view name = c.event_name(c.number);
        EXPECT_EQ(name, c.expected) << std::hex << c.number;
        // Comparing string views looks at the characters only, so a null view equals "". This line
        // tells them apart: an unknown event must give a null pointer, and a known one must not.
        EXPECT_EQ(name.data() == nullptr, c.expected.data() == nullptr) << std::hex << c.number;
    }
}

// For each formula the events are listed in binding order, and two independent sources are held
// against that list: the lookups its factory makes and the names its name function returns. Adding
// an event to a formula means extending its list here at the right position.
TEST(top_down_level1, each_formula_binds_and_names_exactly_its_events_in_order)
{
    // All twelve event constants, used both to fill the lookup table and to probe the name
    // functions. An event left out here could be bound or named by mistake without this test
    // noticing.
    const std::uint64_t all_events[] = {
        CPU_CYCLES, INST_RETIRED, INST_SPEC,          BR_MIS_PRED,         STALL_FRONTEND, STALL_BACKEND,
        OP_RETIRED, OP_SPEC,      STALL_SLOT_BACKEND, STALL_SLOT_FRONTEND, STALL_SLOT,     STALL_FRONTEND_FLUSH,
    };
    const struct {
        const char* what;
        metric_processor_factory_t factory;
        metric_event_name_function_t event_name;
        std::vector<std::uint64_t> events;
    } cases[] = {
        {"backend_bound_0",
         create_metric_processor_backend_bound_0,
         metric_event_name_backend_bound_0,
         {CPU_CYCLES, STALL_SLOT_BACKEND}},
        {"backend_bound_1",
         create_metric_processor_backend_bound_1,
         metric_event_name_backend_bound_1,
         {CPU_CYCLES, STALL_SLOT_BACKEND, BR_MIS_PRED}},
        {"bad_speculation_0",
         create_metric_processor_bad_speculation_0,
         metric_event_name_bad_speculation_0,
         {CPU_CYCLES, OP_RETIRED, STALL_SLOT, OP_SPEC, STALL_FRONTEND_FLUSH}},
        {"bad_speculation_1",
         create_metric_processor_bad_speculation_1,
         metric_event_name_bad_speculation_1,
         {CPU_CYCLES, OP_RETIRED, STALL_SLOT, OP_SPEC, BR_MIS_PRED}},
        {"bad_speculation_2",
         create_metric_processor_bad_speculation_2,
         metric_event_name_bad_speculation_2,
         {CPU_CYCLES, OP_RETIRED, STALL_SLOT, OP_SPEC, BR_MIS_PRED}},
        {"frontend_bound_0",
         create_metric_processor_frontend_bound_0,
         metric_event_name_frontend_bound_0,
         {CPU_CYCLES, STALL_SLOT_FRONTEND, STALL_FRONTEND_FLUSH}},
        {"frontend_bound_1",
         create_metric_processor_frontend_bound_1,
         metric_event_name_frontend_bound_1,
         {CPU_CYCLES, STALL_SLOT_FRONTEND, BR_MIS_PRED}},
        {"frontend_bound_2",
         create_metric_processor_frontend_bound_2,
         metric_event_name_frontend_bound_2,
         {CPU_CYCLES, STALL_SLOT_FRONTEND, BR_MIS_PRED}},
        {"retiring_0",
         create_metric_processor_retiring_0,
         metric_event_name_retiring_0,
         {CPU_CYCLES, OP_RETIRED, STALL_SLOT, OP_SPEC}},
        {"retiring_1",
         create_metric_processor_retiring_1,
         metric_event_name_retiring_1,
         {CPU_CYCLES, OP_RETIRED, STALL_SLOT, OP_SPEC}},
        {"retiring_2",
         create_metric_processor_retiring_2,
         metric_event_name_retiring_2,
         {CPU_CYCLES, OP_RETIRED, STALL_SLOT, OP_SPEC}},
        {"cpi", create_metric_processor_cpi_0, metric_event_name_cpi_0, {CPU_CYCLES, INST_RETIRED}},
        {"ipc", create_metric_processor_ipc_0, metric_event_name_ipc_0, {CPU_CYCLES, INST_RETIRED}},
        {"backend_stalled_cycles",
         create_metric_processor_backend_stalled_cycles_0,
         metric_event_name_backend_stalled_cycles_0,
         {CPU_CYCLES, STALL_BACKEND}},
        {"frontend_stalled_cycles",
         create_metric_processor_frontend_stalled_cycles_0,
         metric_event_name_frontend_stalled_cycles_0,
         {CPU_CYCLES, STALL_FRONTEND}},
        {"retired_ops_percent",
         create_metric_processor_retired_ops_percent_0,
         metric_event_name_retired_ops_percent_0,
         {OP_RETIRED, OP_SPEC}},
        {"retired_insns_percent",
         create_metric_processor_retired_insns_percent_0,
         metric_event_name_retired_insns_percent_0,
         {INST_RETIRED, INST_SPEC}},
    };
    // Slots and both penalties are nonzero, so no formula lacks a property it uses.
    const cpu_metric_properties_t properties{5, 1, 3};
    for (const auto& c : cases) {
        // Every event of the suite has a counter, so the lookups show which
        // events the factory asks for, and in which order.
        counter_group_t group{{CPU_CYCLES, 1}};
        // The keys only have to differ from one another. The eleven events besides CPU_CYCLES get
        // 900 to 910.
        std::uint32_t key = 900;
        for (const std::uint64_t event : all_events) {
            // CPU_CYCLES is already in the group from its construction, so it is not added a
            // second time.
            if (event != CPU_CYCLES) {
                group.code_lookup.add(event, key);
                // The key is advanced only after both tables have used it, which keeps them in
                // step. Column 0 can serve for all events because this test never calls compute.
                group.columns.emplace(key++, 0);
            }
        }
        // The factory call fills code_lookup.asked, so it has to come before the comparison below.
        EXPECT_NE(group.create(c.factory, &properties), nullptr) << c.what;
        std::vector<std::uint64_t> looked_up;
        for (const std::uint64_t event : c.events) {
            // Lookups of CPU_CYCLES do not show up in asked, so it is left out of the expected
            // list. For backend_bound_1 that leaves STALL_SLOT_BACKEND and then BR_MIS_PRED; for
            // retired_ops_percent, which does not use cycles, the list stays whole.
            if (event != CPU_CYCLES) {
                looked_up.push_back(event);
            }
        }
        // Comparing the sequences makes a changed order fail as well as a missing or an extra
        // lookup.
        EXPECT_EQ(group.code_lookup.asked, looked_up) << c.what;

        for (const std::uint64_t event : all_events) {
            const bool reads = std::find(c.events.begin(), c.events.end(), event) != c.events.end();
            // Checked in both directions: an event in the formula's list must have a name, and one
            // outside it must have none. CPU_CYCLES is included here, unlike in the lookup check.
            EXPECT_EQ(c.event_name(event).empty(), !reads) << c.what << std::hex << " 0x" << event;
        }
    }
}

} // namespace
} // namespace vantor::analysis::metrics
