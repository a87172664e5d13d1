// SME, ZA and streaming-mode formulas: their events, values and edges.

#include "formula_event_names.hpp"
#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vantor::analysis::metrics::testing {
namespace {

// The events each formula binds, in order, and its value on the sample row
// {17, 5, 3, 2, 11}: 17 over 5 or 5 over 17 shows which operand divides, and
// the scale shows in the digits.
const formula_binding_t sme_streaming_formulas[] = {
    {VANTOR_TEST_FORMULA(sme_percentage, 0), {0x001B, 0x835E}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(za_op_percentage, 0), {0x001B, 0x835E}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(streaming_op_percentage, 0), {0x3219, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(streaming_fp_op_percentage, 0), {0x3220, 0x3219}, real(340.0)},
    {VANTOR_TEST_FORMULA(streaming_int_op_percentage, 0), {0x321F, 0x3219}, real(340.0)},
    {VANTOR_TEST_FORMULA(streaming_ld_op_percentage, 0), {0x321C, 0x3219}, real(340.0)},
    {VANTOR_TEST_FORMULA(streaming_st_op_percentage, 0), {0x321D, 0x3219}, real(340.0)},
    {VANTOR_TEST_FORMULA(streaming_ls_op_percentage, 0), {0x321B, 0x3219}, real(340.0)},
    {VANTOR_TEST_FORMULA(streaming_slow_inst_percentage, 0), {0x3219, 0x32A4}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(za_active_cycles_ratio, 0), {0x0011, 0x8380}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(za_fp_op_percentage, 0), {0x8352, 0x835E}, real(340.0)},
    {VANTOR_TEST_FORMULA(za_fp_addsub_percentage, 0), {0x8370, 0x8352}, real(340.0)},
    {VANTOR_TEST_FORMULA(za_fp_dot_percentage, 0), {0x8352, 0x8374}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(za_fp_fma_percentage, 0), {0x8352, 0x8372}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(za_fp_mopa_percentage, 0), {0x8352, 0x8376}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(za_fp_other_percentage, 0), {0x32B0, 0x8352}, real(340.0)},
    {VANTOR_TEST_FORMULA(za_int_op_percentage, 0), {0x8378, 0x835E}, real(340.0)},
    {VANTOR_TEST_FORMULA(za_int_dot_percentage, 0), {0x8378, 0x837C}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(za_int_mopa_percentage, 0), {0x8378, 0x837E}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(za_int_other_percentage, 0), {0x8378, 0x32AF}, real(29.411764705882355)},
};

INSTANTIATE_TEST_SUITE_P(sme_streaming, formula_conformance_test, ::testing::ValuesIn(sme_streaming_formulas),
                         formula_test_name);

// Operands in the order of each formula's events above.
const formula_example_t sme_streaming_examples[] = {
    // A zero total is empty, not 0 and not infinite; a zero count is the integer 0.
    {"za_fp_addsub_percentage_0", {1, 0}, empty()},
    {"streaming_fp_op_percentage_0", {0, 40}, integer(0)},
    // The division comes first: an inexact quotient makes a double, and nothing clamps at 100.
    {"streaming_int_op_percentage_0", {30, 60}, real(50.0)},
    {"streaming_ld_op_percentage_0", {60, 30}, integer(200)},
    {"sme_percentage_0", {25, 25}, integer(100)},
    // The count is the second event here, though the total is stored first.
    {"za_fp_dot_percentage_0", {200, 50}, real(25.0)},
    {"za_active_cycles_ratio_0", {200, 50}, real(25.0)},
    {"streaming_slow_inst_percentage_0", {0, 7}, empty()},
    // A row too short for either column.
    {"streaming_op_percentage_0", {5, beyond_row}, empty()},
    {"za_op_percentage_0", {beyond_row, 5}, empty()},
};

TEST(sme_streaming, examples)
{
    check_examples(sme_streaming_formulas, sme_streaming_examples);
}

const published_event_t sme_streaming_events[] = {
    {0x0011, "CPU_CYCLES"},         {0x001B, "INST_SPEC"},          {0x3219, "SSVE_INST_SPEC"},
    {0x321B, "SSVE_LDST_SPEC"},     {0x321C, "SSVE_LD_SPEC"},       {0x321D, "SSVE_ST_SPEC"},
    {0x321F, "SSVE_INT_SPEC"},      {0x3220, "SSVE_FP_SPEC"},       {0x32A4, "SSVE_SLOW_INSTR"},
    {0x32AF, "SME_INT_OTHER_SPEC"}, {0x32B0, "SME_FP_OTHER_SPEC"},  {0x8352, "SME_FP_SPEC"},
    {0x835E, "SME_INST_SPEC"},      {0x8370, "SME_FP_ADDSUB_SPEC"}, {0x8372, "SME_FP_FMA_SPEC"},
    {0x8374, "SME_FP_DOT_SPEC"},    {0x8376, "SME_FP_MOPA_SPEC"},   {0x8378, "SME_INT_SPEC"},
    {0x837C, "SME_INT_DOT_SPEC"},   {0x837E, "SME_INT_MOPA_SPEC"},  {0x8380, "ZA_ACTIVE_CYCLES"},
};

TEST(sme_streaming, names_each_event_by_its_published_name)
{
    check_published_names(sme_streaming_formulas, sme_streaming_events);
}

} // namespace
} // namespace vantor::analysis::metrics::testing
