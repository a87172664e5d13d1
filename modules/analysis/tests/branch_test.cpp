// Branch formulas: their events, values and edges.

#include "formula_event_names.hpp"
#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vantor::analysis::metrics::testing {
namespace {

// The events each formula binds, in order, and its value on the sample row
// {17, 5, 3, 2, 11}: 17 over 5 or 5 over 17 shows which operand divides, and
// the scale shows in the digits.
const formula_binding_t branch_formulas[] = {
    {VANTOR_TEST_FORMULA(branch_direct_ratio, 0), {0x0021, 0x000D}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(branch_indirect_ratio, 0), {0x0021, 0x811D}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(branch_return_ratio, 0), {0x0021, 0x000E}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(branch_misprediction_ratio, 0), {0x0021, 0x0022}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(branch_mpki, 1), {0x0022, 0x0008}, real(3400.0)},
    {VANTOR_TEST_FORMULA(branch_mpki, 0), {0x0008, 0x0010}, real(294.11764705882354)},
    {VANTOR_TEST_FORMULA(branch_percentage, 0), {0x0078, 0x007A, 0x001B}, real(733.3333333333333)},
    {VANTOR_TEST_FORMULA(branch_percentage, 1), {0x0076, 0x001B, 0x007C}, real(280.0)},
    {VANTOR_TEST_FORMULA(branch_percentage, 2), {0x0076, 0x001B}, real(340.0)},
};

INSTANTIATE_TEST_SUITE_P(branch, formula_conformance_test, ::testing::ValuesIn(branch_formulas), formula_test_name);

// Operands in the order of each formula's events above.
const formula_example_t branch_examples[] = {
    // No retired branches: every share of them is empty.
    {"branch_direct_ratio_0", {0, 5}, empty()},
    {"branch_indirect_ratio_0", {0, 5}, empty()},
    {"branch_return_ratio_0", {0, 5}, empty()},
    {"branch_misprediction_ratio_0", {0, 5}, empty()},
    {"branch_misprediction_ratio_0", {1000, 0}, integer(0)},
    // 0.125 first, then scaled.
    {"branch_mpki_1", {2, 16}, real(125.0)},
    {"branch_mpki_0", {16, 2}, real(125.0)},
    // Compound numerators; the difference is not clamped at 0.
    {"branch_percentage_0", {30, 10, 160}, real(25.0)},
    {"branch_percentage_0", {30, 10, 40}, integer(100)},
    {"branch_percentage_1", {10, 40, 30}, real(-50.0)},
    {"branch_percentage_0", {30, beyond_row, 160}, empty()},
    {"branch_percentage_1", {10, 40, beyond_row}, empty()},
};

TEST(branch, examples)
{
    check_examples(branch_formulas, branch_examples);
}

const published_event_t branch_events[] = {
    {0x0008, "INST_RETIRED"},        {0x000D, "BR_IMMED_RETIRED"}, {0x000E, "BR_RETURN_RETIRED"},
    {0x0010, "BR_MIS_PRED"},         {0x001B, "INST_SPEC"},        {0x0021, "BR_RETIRED"},
    {0x0022, "BR_MIS_PRED_RETIRED"}, {0x0076, "PC_WRITE_SPEC"},    {0x0078, "BR_IMMED_SPEC"},
    {0x007A, "BR_INDIRECT_SPEC"},    {0x007C, "ISB_SPEC"},         {0x811D, "BR_IND_RETIRED"},
};

TEST(branch, names_each_event_by_its_published_name)
{
    check_published_names(branch_formulas, branch_events);
}

} // namespace
} // namespace vantor::analysis::metrics::testing
