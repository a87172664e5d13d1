// Operation mix formulas: their events, values and edges.

#include "formula_event_names.hpp"
#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vantor::analysis::metrics::testing {
namespace {

// The events each formula binds, in order, and its value on the sample row
// {17, 5, 3, 2, 11}: 17 over 5 or 5 over 17 shows which operand divides, and
// the scale shows in the digits.
const formula_binding_t operation_mix_formulas[] = {
    {VANTOR_TEST_FORMULA(integer_dp_percentage, 1), {0x0073, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(integer_dp_percentage, 0), {0x007D, 0x0073, 0x001B}, integer(-400)},
    {VANTOR_TEST_FORMULA(scalar_fp_percentage, 0), {0x0075, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(fp16_percentage, 0), {0x8014, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(fp32_percentage, 0), {0x8018, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(fp64_percentage, 0), {0x001B, 0x801C}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(simd_percentage, 0), {0x0074, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(sve_percentage, 0), {0x8056, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(sve_all_percentage, 0), {0x001B, 0x8006}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(crypto_percentage, 0), {0x001B, 0x0077}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(load_percentage, 0), {0x0070, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(store_percentage, 0), {0x0071, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(load_store_percentage, 0), {0x001B, 0x0072}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(load_ls_percentage, 0), {0x0070, 0x0072}, real(340.0)},
    {VANTOR_TEST_FORMULA(store_ls_percentage, 0), {0x0071, 0x0072}, real(340.0)},
    {VANTOR_TEST_FORMULA(barrier_percentage, 0), {0x007E, 0x007D, 0x001B, 0x007C}, integer(800)},
    {VANTOR_TEST_FORMULA(ldrex_percentage, 0), {0x006C, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(strex_percentage, 0), {0x006F, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(strex_fail_percent, 0), {0x006F, 0x006E}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(strex_fail_mpki, 0), {0x001B, 0x006E}, real(294.11764705882354)},
    {VANTOR_TEST_FORMULA(rc_ld_percentage, 0), {0x0090, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(rc_st_percentage, 0), {0x0091, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(lse_atomics_ratio, 0), {0x8177, 0x0072}, real(340.0)},
    {VANTOR_TEST_FORMULA(lse_load_ratio, 0), {0x8177, 0x8175}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(lse_store_ratio, 0), {0x8177, 0x8176}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(sve_predicate_percentage, 0), {0x8074, 0x001B}, real(340.0)},
    {VANTOR_TEST_FORMULA(sve_predicate_empty_percentage, 0), {0x8075, 0x8074}, real(340.0)},
    {VANTOR_TEST_FORMULA(sve_predicate_full_percentage, 0), {0x8076, 0x8074}, real(340.0)},
    {VANTOR_TEST_FORMULA(sve_predicate_partial_percentage, 0), {0x8077, 0x8074}, real(340.0)},
    {VANTOR_TEST_FORMULA(fp_ops_per_cycle, 0), {0x0011, 0x80C0, 0x80C1}, real(0.47058823529411764)},
    {VANTOR_TEST_FORMULA(sve_fp_ops_per_cycle, 0), {0x0011, 0x80C0}, real(0.29411764705882354)},
    {VANTOR_TEST_FORMULA(nonsve_fp_ops_per_cycle, 0), {0x0011, 0x80C1}, real(0.29411764705882354)},
};

// Makes one test of each row in the table, so a new formula is covered by adding its row. Compound
// formulas take the sample values by position too: integer_dp_percentage 0 gets 17, 5 and 3, and
// (5 - 17) / 3 is exactly -4, giving the integer -400. barrier_percentage gets 17, 5, 3 and 2, and
// (17 + 5 + 2) / 3 is 8, giving 800. fp_ops_per_cycle gives (5 + 3) / 17 with no scale. Changing
// the order of a row's events therefore changes which value each one receives.
INSTANTIATE_TEST_SUITE_P(operation_mix, formula_conformance_test, ::testing::ValuesIn(operation_mix_formulas),
                         formula_test_name);

// Operands in the order of each formula's events above.
const formula_example_t operation_mix_examples[] = {
    // No instructions: every share of them is empty; no crypto instructions: the integer 0.
    {"crypto_percentage_0", {0, 5}, empty()},
    {"load_percentage_0", {5, 0}, empty()},
    {"strex_fail_mpki_0", {0, 5}, empty()},
    {"crypto_percentage_0", {500, 0}, integer(0)},
    // An inexact quotient is a double before it is scaled; nothing clamps at 100.
    {"crypto_percentage_0", {8, 1}, real(12.5)},
    {"fp16_percentage_0", {1, 4}, real(25.0)},
    {"load_ls_percentage_0", {300, 150}, integer(200)},
    {"simd_percentage_0", {77, 77}, integer(100)},
    {"strex_fail_mpki_0", {4, 1}, real(250.0)},
    {"strex_fail_mpki_0", {2000, 4000}, integer(2000)},
    // Per-cycle rates are bare quotients.
    {"sve_fp_ops_per_cycle_0", {100, 300}, integer(3)},
    {"sve_fp_ops_per_cycle_0", {100, 301}, real(3.01)},
    {"sve_fp_ops_per_cycle_0", {0, 301}, empty()},
    {"fp_ops_per_cycle_0", {100, 150, 50}, integer(2)},
    {"fp_ops_per_cycle_0", {100, 150, beyond_row}, empty()},
    // Compound numerators; the difference is not clamped at 0.
    {"barrier_percentage_0", {2, 1, 8, 1}, real(50.0)},
    {"barrier_percentage_0", {2, beyond_row, 8, 1}, empty()},
    {"integer_dp_percentage_0", {300, 100, 100}, integer(-200)},
    {"integer_dp_percentage_0", {100, 500, 800}, real(50.0)},
};

// The expected type shows the order of the steps. For strex_fail_mpki with 4 and 1, 1 / 4 is the
// double 0.25 and times 1000 gives the double 250.0; scaling first would give the integer 250.
// With 2000 and 4000 the quotient is the integer 2, so the result stays an integer. An operand
// marked beyond_row empties the whole result and is not read as zero: barrier_percentage would
// otherwise give (2 + 0 + 1) / 8, or 37.5.
TEST(operation_mix, examples)
{
    check_examples(operation_mix_formulas, operation_mix_examples);
}

// Lists each event number bound in the formula table once, in ascending order. A formula that
// binds a further event needs an entry here to keep the two tables in step. Several events differ
// by a single digit, such as 0x0070 for LD_SPEC and 0x0071 for ST_SPEC, so compare the number as
// well as the name when editing.
const published_event_t operation_mix_events[] = {
    {0x0011, "CPU_CYCLES"},
    {0x001B, "INST_SPEC"},
    {0x006C, "LDREX_SPEC"},
    {0x006E, "STREX_FAIL_SPEC"},
    {0x006F, "STREX_SPEC"},
    {0x0070, "LD_SPEC"},
    {0x0071, "ST_SPEC"},
    {0x0072, "LDST_SPEC"},
    {0x0073, "DP_SPEC"},
    {0x0074, "ASE_SPEC"},
    {0x0075, "VFP_SPEC"},
    {0x0077, "CRYPTO_SPEC"},
    {0x007C, "ISB_SPEC"},
    {0x007D, "DSB_SPEC"},
    {0x007E, "DMB_SPEC"},
    {0x0090, "RC_LD_SPEC"},
    {0x0091, "RC_ST_SPEC"},
    {0x8006, "SVE_INST_SPEC"},
    {0x8014, "FP_HP_SPEC"},
    {0x8018, "FP_SP_SPEC"},
    {0x801C, "FP_DP_SPEC"},
    {0x8056, "SVE_SPEC"},
    {0x8074, "SVE_PRED_SPEC"},
    {0x8075, "SVE_PRED_EMPTY_SPEC"},
    {0x8076, "SVE_PRED_FULL_SPEC"},
    {0x8077, "SVE_PRED_PARTIAL_SPEC"},
    {0x80C0, "FP_SCALE_OPS_SPEC"},
    {0x80C1, "FP_FIXED_OPS_SPEC"},
    {0x8175, "LSE_LD_SPEC"},
    {0x8176, "LSE_ST_SPEC"},
    {0x8177, "LSE_LDST_SPEC"},
};

// Covers what the values cannot show. Sample values are handed out by position, so load_percentage
// and store_percentage both expect 340.0, and that figure says nothing about which event is the
// load and which the store. Only the pairing of number and name tells them apart.
TEST(operation_mix, names_each_event_by_its_published_name)
{
    check_published_names(operation_mix_formulas, operation_mix_events);
}

} // namespace
} // namespace vantor::analysis::metrics::testing
