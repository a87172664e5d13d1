// TLB formulas: their events, values and edges.

#include "formula_event_names.hpp"
#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vantor::analysis::metrics::testing {
namespace {

// The events each formula binds, in order, and its value on the sample row
// {17, 5, 3, 2, 11}: 17 over 5 or 5 over 17 shows which operand divides, and
// the scale shows in the digits.
const formula_binding_t tlb_formulas[] = {
    {VANTOR_TEST_FORMULA(l1d_tlb_miss_ratio, 0), {0x0005, 0x0025}, real(340.0)},
    {VANTOR_TEST_FORMULA(l1d_tlb_mpki, 0), {0x0005, 0x0008}, real(3400.0)},
    {VANTOR_TEST_FORMULA(l1i_tlb_miss_ratio, 0), {0x0002, 0x0026}, real(340.0)},
    {VANTOR_TEST_FORMULA(l1i_tlb_mpki, 0), {0x0002, 0x0008}, real(3400.0)},
    {VANTOR_TEST_FORMULA(l2_tlb_miss_ratio, 0), {0x002D, 0x002F}, real(340.0)},
    {VANTOR_TEST_FORMULA(l2_tlb_mpki, 0), {0x002D, 0x0008}, real(3400.0)},
    {VANTOR_TEST_FORMULA(dtlb_mpki, 0), {0x0008, 0x0034}, real(294.11764705882354)},
    {VANTOR_TEST_FORMULA(dtlb_walk_ratio, 0), {0x0025, 0x0034}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(dtlb_walk_block_ratio, 0), {0x8188, 0x0025}, real(340.0)},
    {VANTOR_TEST_FORMULA(dtlb_walk_page_ratio, 0), {0x818A, 0x0025}, real(340.0)},
    {VANTOR_TEST_FORMULA(dtlb_walk_large_ratio, 0), {0x8138, 0x0025}, real(340.0)},
    {VANTOR_TEST_FORMULA(dtlb_walk_small_ratio, 0), {0x813A, 0x0025}, real(340.0)},
    {VANTOR_TEST_FORMULA(dtlb_walk_average_depth, 0), {0x8136, 0x0034}, real(3.4)},
    {VANTOR_TEST_FORMULA(dtlb_walk_average_latency, 0), {0x8128, 0x0034}, real(3.4)},
    {VANTOR_TEST_FORMULA(itlb_mpki, 0), {0x0035, 0x0008}, real(3400.0)},
    {VANTOR_TEST_FORMULA(itlb_walk_ratio, 0), {0x0035, 0x0026}, real(340.0)},
    {VANTOR_TEST_FORMULA(itlb_walk_block_ratio, 0), {0x0026, 0x8189}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(itlb_walk_page_ratio, 0), {0x818B, 0x0026}, real(340.0)},
    {VANTOR_TEST_FORMULA(itlb_walk_large_ratio, 0), {0x8139, 0x0026}, real(340.0)},
    {VANTOR_TEST_FORMULA(itlb_walk_small_ratio, 0), {0x813B, 0x0026}, real(340.0)},
    {VANTOR_TEST_FORMULA(itlb_walk_average_depth, 0), {0x0035, 0x8137}, real(0.29411764705882354)},
    {VANTOR_TEST_FORMULA(itlb_walk_average_latency, 0), {0x0035, 0x8129}, real(0.29411764705882354)},
};

// Each row of tlb_formulas becomes a test of its own. The order of the events decides which sample
// value an operand gets: l1d_tlb_mpki binds 0x0005 first and yields 17 / 5 * 1000 = 3400, while
// dtlb_mpki binds the instruction count 0x0008 first and yields 5 / 17 * 1000 = 294.1176.
// Reordering a row's events therefore changes its expected value too.
INSTANTIATE_TEST_SUITE_P(tlb, formula_conformance_test, ::testing::ValuesIn(tlb_formulas), formula_test_name);

// Operands in the order of each formula's events above.
const formula_example_t tlb_examples[] = {
    // Miss ratios: 0 refills are the integer 0, 0 accesses empty, and no clamp at 100.
    {"l1d_tlb_miss_ratio_0", {0, 500}, integer(0)},
    {"l1d_tlb_miss_ratio_0", {9, 0}, empty()},
    {"l1d_tlb_miss_ratio_0", {7, 8}, real(87.5)},
    {"l1d_tlb_miss_ratio_0", {50, 25}, integer(200)},
    // Per thousand instructions: the quotient is scaled after the division.
    {"dtlb_mpki_0", {8, 1}, real(125.0)},
    {"dtlb_mpki_0", {2000, 4000}, integer(2000)},
    {"l2_tlb_mpki_0", {1, 1000}, real(1.0)},
    // Walk averages are bare quotients.
    {"dtlb_walk_average_latency_0", {300, 100}, integer(3)},
    {"dtlb_walk_average_latency_0", {301, 100}, real(3.01)},
    {"dtlb_walk_average_latency_0", {301, 0}, empty()},
    {"itlb_walk_average_depth_0", {beyond_row, 4}, empty()},
};

// The examples name a formula with its variant number, as in dtlb_mpki_0. They also fix the type
// of the result, which follows the division and not the scaled value: 4000 / 2000 divides evenly
// and gives the integer 2000, whereas 1 / 8 does not and gives the real 125.0 although that is a
// whole number. In the last example the operand outside the row is the divisor 0x0035, so the
// result is empty just as it is for a divisor of 0.
TEST(tlb, examples)
{
    check_examples(tlb_formulas, tlb_examples);
}

// Holds one row for each event code that occurs in tlb_formulas, in ascending order. A code shared
// by several formulas, such as 0x0008 in the four mpki rows, is listed once. A formula that binds
// a further event needs its code and name added here.
const published_event_t tlb_events[] = {
    {0x0002, "L1I_TLB_REFILL"},   {0x0005, "L1D_TLB_REFILL"},   {0x0008, "INST_RETIRED"},
    {0x0025, "L1D_TLB"},          {0x0026, "L1I_TLB"},          {0x002D, "L2D_TLB_REFILL"},
    {0x002F, "L2D_TLB"},          {0x0034, "DTLB_WALK"},        {0x0035, "ITLB_WALK"},
    {0x8128, "DTLB_WALK_PERCYC"}, {0x8129, "ITLB_WALK_PERCYC"}, {0x8136, "DTLB_STEP"},
    {0x8137, "ITLB_STEP"},        {0x8138, "DTLB_WALK_LARGE"},  {0x8139, "ITLB_WALK_LARGE"},
    {0x813A, "DTLB_WALK_SMALL"},  {0x813B, "ITLB_WALK_SMALL"},  {0x8188, "DTLB_WALK_BLOCK"},
    {0x8189, "ITLB_WALK_BLOCK"},  {0x818A, "DTLB_WALK_PAGE"},   {0x818B, "ITLB_WALK_PAGE"},
};

// The expected names are written out in the table above, so they do not depend on the formulas'
// own name functions.
TEST(tlb, names_each_event_by_its_published_name)
{
    check_published_names(tlb_formulas, tlb_events);
}

} // namespace
} // namespace vantor::analysis::metrics::testing
