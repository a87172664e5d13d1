// Rename, issue-queue and port formulas: their events, values and edges.

#include "formula_event_names.hpp"
#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vantor::analysis::metrics::testing {
namespace {

// The events each formula binds, in order, and its value on the sample row
// {17, 5, 3, 2, 11}: 17 over 5 or 5 over 17 shows which operand divides, and
// the scale shows in the digits.
const formula_binding_t rename_issue_port_formulas[] = {
    {VANTOR_TEST_FORMULA(rename_stall_flags_ratio, 0), {0x0399, 0x0159, 0x0158, 0x015A}, real(11.11111111111111)},
    {VANTOR_TEST_FORMULA(rename_stall_int_ratio, 0), {0x0399, 0x0159, 0x015A, 0x0158}, real(18.51851851851852)},
    {VANTOR_TEST_FORMULA(rename_stall_pred_ratio, 0), {0x0399, 0x0159, 0x015A, 0x0158}, real(62.96296296296296)},
    {VANTOR_TEST_FORMULA(rename_stall_vec_ratio, 0), {0x0399, 0x0159, 0x015A, 0x0158}, real(11.11111111111111)},
    {VANTOR_TEST_FORMULA(rename_stall_flags_ratio, 1), {0x0158, 0x816D}, real(340.0)},
    {VANTOR_TEST_FORMULA(rename_stall_int_ratio, 1), {0x0159, 0x816D}, real(340.0)},
    {VANTOR_TEST_FORMULA(rename_stall_pred_ratio, 1), {0x0170, 0x816D}, real(340.0)},
    {VANTOR_TEST_FORMULA(rename_stall_vec_ratio, 1), {0x015A, 0x816D}, real(340.0)},
    {VANTOR_TEST_FORMULA(iq_stall_lsu_percentage, 0), {0x015E, 0x816B}, real(340.0)},
    {VANTOR_TEST_FORMULA(iq_stall_mx_percentage, 0), {0x015D, 0x816B}, real(340.0)},
    {VANTOR_TEST_FORMULA(iq_stall_sx_percentage, 0), {0x816B, 0x015C}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(iq_stall_vpu_percentage, 0), {0x816B, 0x015F}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(mcq_stall_percentage, 0), {0x0160, 0x816A}, real(340.0)},
    {VANTOR_TEST_FORMULA(branch_port_utilization, 0), {0x0011, 0x3000}, real(0.29411764705882354)},
    {VANTOR_TEST_FORMULA(int_port_utilization, 0), {0x0011, 0x3001}, real(0.29411764705882354)},
    {VANTOR_TEST_FORMULA(lsu_port_utilization, 0), {0x0011, 0x3003}, real(0.29411764705882354)},
    {VANTOR_TEST_FORMULA(std_port_utilization, 0), {0x0011, 0x3004}, real(0.29411764705882354)},
    {VANTOR_TEST_FORMULA(vpu_port_utilization, 0), {0x0011, 0x3002}, real(0.29411764705882354)},
};

// One test runs per row, named by formula_test_name, and gtest needs those names to be unique
// within the suite. The sample row fills the events by position: for rename_stall_int_ratio
// variant 0 the operands are 17, 5, 3 and 2, together 27, and 5 / 27 * 100 gives 18.5185. The
// flags row lists 0x0158 before 0x015A, so its 3 is the flags count, while in the vector row the
// same 3 belongs to 0x015A; both reach 11.1111.
INSTANTIATE_TEST_SUITE_P(rename_issue_port, formula_conformance_test, ::testing::ValuesIn(rename_issue_port_formulas),
                         formula_test_name);

// Operands in the order of each formula's events above.
const formula_example_t rename_issue_port_examples[] = {
    // Each kind of rename stall against the four kinds together (40 here).
    {"rename_stall_flags_ratio_0", {5, 20, 10, 5}, real(25.0)},
    {"rename_stall_int_ratio_0", {5, 20, 5, 10}, real(50.0)},
    {"rename_stall_pred_ratio_0", {5, 20, 5, 10}, real(12.5)},
    {"rename_stall_vec_ratio_0", {5, 20, 5, 10}, real(12.5)},
    {"rename_stall_int_ratio_0", {0, 40, 0, 0}, integer(100)},
    {"rename_stall_flags_ratio_0", {0, 40, 0, 0}, integer(0)},
    {"rename_stall_pred_ratio_0", {0, 40, 0, 0}, integer(0)},
    {"rename_stall_vec_ratio_0", {0, 40, 0, 0}, integer(0)},
    {"rename_stall_flags_ratio_0", {0, 0, 0, 0}, empty()},
    {"rename_stall_vec_ratio_1", {3, 0}, empty()},
    // A row without the vector-register count empties every share, the flags share too.
    {"rename_stall_flags_ratio_0", {5, 20, 10, beyond_row}, empty()},
    {"rename_stall_int_ratio_0", {5, 20, beyond_row, 10}, empty()},
    {"rename_stall_pred_ratio_0", {5, 20, beyond_row, 10}, empty()},
    {"rename_stall_vec_ratio_0", {5, 20, beyond_row, 10}, empty()},
    // No busy stalls: every issue-queue share is empty.
    {"iq_stall_lsu_percentage_0", {5, 0}, empty()},
    {"iq_stall_mx_percentage_0", {5, 0}, empty()},
    {"iq_stall_sx_percentage_0", {0, 5}, empty()},
    {"iq_stall_vpu_percentage_0", {0, 5}, empty()},
    // Port utilisation is a bare per-cycle quotient.
    {"lsu_port_utilization_0", {1000, 2500}, real(2.5)},
    {"lsu_port_utilization_0", {1000, 3000}, integer(3)},
    {"lsu_port_utilization_0", {0, 3000}, empty()},
};

// Operands are positional, so reordering a formula's events means reordering its examples too. The
// flags example {5, 20, 10, 5} has its own count third and yields 10 / 40 * 100 = 25; the other
// shares take {5, 20, 5, 10}, where the third operand is the vector count.
TEST(rename_issue_port, examples)
{
    // An example names its formula with the variant as suffix: rename_stall_vec_ratio_1 is the row
    // built with variant 1. Expected values carry a kind as well: 3000 / 1000 divides evenly and
    // is the integer 3, while 20 / 40 is already a double before scaling, hence the real 50.0.
    check_examples(rename_issue_port_formulas, rename_issue_port_examples);
}

// One row for each distinct event code the formulas above bind, in ascending order of code. The
// name is no unique key: 0x0170 and 0x0399 share one, the first bound by variant 1 of
// rename_stall_pred_ratio and the second by the variant 0 rename ratios.
const published_event_t rename_issue_port_events[] = {
    {0x0011, "CPU_CYCLES"},
    {0x0158, "IMP_STALL_BACKEND_RENAME_FRF"},
    {0x0159, "IMP_STALL_BACKEND_RENAME_GRF"},
    {0x015A, "IMP_STALL_BACKEND_RENAME_VRF"},
    {0x015C, "IMP_STALL_BACKEND_IQ_SX"},
    {0x015D, "IMP_STALL_BACKEND_IQ_MX"},
    {0x015E, "IMP_STALL_BACKEND_IQ_LS"},
    {0x015F, "IMP_STALL_BACKEND_IQ_VX"},
    {0x0160, "IMP_STALL_BACKEND_MCQ"},
    {0x0170, "IMP_STALL_BACKEND_RENAME_PDRF"},
    {0x0399, "IMP_STALL_BACKEND_RENAME_PDRF"},
    {0x3000, "IMP_OP_BRU_ISSUE"},
    {0x3001, "IMP_OP_DPU_ISSUE"},
    {0x3002, "IMP_OP_VPU_ISSUE"},
    {0x3003, "IMP_OP_LSU_ISSUE"},
    {0x3004, "IMP_OP_STD_ISSUE"},
    {0x816A, "STALL_BACKEND_CPUBOUND"},
    {0x816B, "STALL_BACKEND_BUSY"},
    {0x816D, "STALL_BACKEND_RENAME"},
};

// Neighbouring codes differ in a single digit, such as 0x015C for SX and 0x015D for MX, and a
// swapped pair is hard to see in the hexadecimal lists. The names make such a mix-up readable.
TEST(rename_issue_port, names_each_event_by_its_published_name)
{
    // A formula that binds a further event needs that event's row in the second table as well.
    check_published_names(rename_issue_port_formulas, rename_issue_port_events);
}

} // namespace
} // namespace vantor::analysis::metrics::testing
