// Prefetcher formulas: their events, values and edges.

#include "formula_event_names.hpp"
#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vantor::analysis::metrics::testing {
namespace {

// The events each formula binds, in order, and its value on the sample row
// {17, 5, 3, 2, 11}; these are bare quotients, never scaled.
const formula_binding_t prefetcher_formulas[] = {
    {VANTOR_TEST_FORMULA(l1_prefetcher_accuracy, 0), {0x81EC, 0x81BC, 0x826C}, real(2.5)},
    {VANTOR_TEST_FORMULA(l1_prefetcher_accuracy, 1), {0x81EC, 0x81BC, 0x826C}, integer(4)},
    {VANTOR_TEST_FORMULA(l1_prefetcher_coverage, 0), {0x81EC, 0x0042, 0x0043, 0x826C}, real(0.7037037037037037)},
    {VANTOR_TEST_FORMULA(l1_prefetcher_timeliness, 0), {0x81EC, 0x826C}, real(0.7727272727272727)},
    {VANTOR_TEST_FORMULA(l2_prefetcher_accuracy_l1hwprf_exclusive, 1), {0x81ED, 0x81BD, 0x826D}, integer(4)},
    {VANTOR_TEST_FORMULA(l2_prefetcher_accuracy_l1hwprf_exclusive, 0), {0x81ED, 0x81BD, 0x826D}, real(2.5)},
    {VANTOR_TEST_FORMULA(l2_prefetcher_coverage_l1hwprf_exclusive, 1),
     {0x0052, 0x81ED, 0x0053, 0x826D},
     real(0.25925925925925924)},
    {VANTOR_TEST_FORMULA(l2_prefetcher_coverage_l1hwprf_exclusive, 0),
     {0x0017, 0x01B9, 0x81ED, 0x81BD, 0x826D},
     real(0.5833333333333334)},
    {VANTOR_TEST_FORMULA(l2_prefetcher_timeliness_l1hwprf_exclusive, 0), {0x81ED, 0x826D}, real(0.7727272727272727)},
    {VANTOR_TEST_FORMULA(l2_prefetcher_accuracy_l1hwprf_inclusive, 0), {0x0179, 0x010B, 0x81BD}, real(2.75)},
    {VANTOR_TEST_FORMULA(l2_prefetcher_accuracy_l1hwprf_inclusive, 1),
     {0x0179, 0x010B, 0x81BD},
     real(7.333333333333333)},
    {VANTOR_TEST_FORMULA(l2_prefetcher_coverage_l1hwprf_inclusive, 0),
     {0x0017, 0x0179, 0x010B, 0x81BD},
     real(0.34782608695652173)},
    {VANTOR_TEST_FORMULA(l2_prefetcher_timeliness_l1hwprf_inclusive, 0), {0x0179, 0x010B}, real(0.7727272727272727)},
};

// Gives one run of the shared conformance test per table row, named by formula_test_name. The
// first row binds 17, 5 and 3, so its value is (17 + 3) / (5 + 3) = 2.5. Variant 1 leaves the 3
// out of the denominator and gets 20 / 5 = 4. An exact quotient is expected as an integer and an
// inexact one as a real, so a row must state the kind as well as the number.
INSTANTIATE_TEST_SUITE_P(prefetcher, formula_conformance_test, ::testing::ValuesIn(prefetcher_formulas),
                         formula_test_name);

// The largest signed 64-bit value, held unsigned because the operands are raw counter values.
constexpr std::uint64_t max_positive = (std::uint64_t{1} << 63) - 1;
// One more than max_positive, and the bit pattern of the smallest signed value. The two add up to
// 2^64 - 1, which reads as -1 when signed. Dividing min_negative by that -1 is the one signed
// division whose result, 2^63, does not fit.
constexpr std::uint64_t min_negative = std::uint64_t{1} << 63;

// Operands in the order of each formula's events above.
const formula_example_t prefetcher_examples[] = {
    // Accuracy, with and without the line-fill-buffer hits in the denominator; no clamp at 1.
    {"l1_prefetcher_accuracy_0", {30, 70, 10}, real(0.5)},
    {"l1_prefetcher_accuracy_1", {30, 70, 10}, real(0.5714285714285714)},
    {"l1_prefetcher_accuracy_1", {30, 20, 10}, integer(2)},
    {"l1_prefetcher_accuracy_0", {30, 20, 10}, real(1.3333333333333333)},
    {"l1_prefetcher_accuracy_1", {30, 0, 10}, empty()},
    {"l1_prefetcher_accuracy_0", {30, 0, 10}, integer(4)},
    {"l1_prefetcher_accuracy_0", {30, 0, 0}, empty()},
    // Timeliness.
    {"l1_prefetcher_timeliness_0", {3, 1}, real(0.75)},
    {"l1_prefetcher_timeliness_0", {0, 0}, empty()},
    {"l1_prefetcher_timeliness_0", {0, 4}, integer(0)},
    // Coverage; subtracted prefetch refills can make the denominator negative or 0.
    {"l1_prefetcher_coverage_0", {6, 1, 1, 2}, real(0.8)},
    {"l1_prefetcher_coverage_0", {6, 1, beyond_row, 2}, empty()},
    {"l2_prefetcher_coverage_l1hwprf_exclusive_0", {5, 10, 10, 10, 0}, integer(-2)},
    {"l2_prefetcher_coverage_l1hwprf_exclusive_0", {5, 10, 10, 5, 0}, empty()},
    {"l2_prefetcher_coverage_l1hwprf_inclusive_0", {10, 4, 4, 2}, real(0.5)},
    // 2^63 hits over a denominator that wraps to -1: the quotient wraps like every
    // other integer operation instead of trapping.
    {"l2_prefetcher_coverage_l1hwprf_exclusive_0",
     {max_positive, 0, min_negative, 0, 0},
     integer(std::numeric_limits<std::int64_t>::min())},
};

TEST(prefetcher, examples)
{
    // Examples refer to a formula by name and variant, so the bindings table goes along to resolve
    // them. For {30, 70, 10}, variant 0 of the L1 accuracy gives 40 / 80 = 0.5 and variant 1 gives
    // 40 / 70. A zero denominator expects an empty value, not zero.
    check_examples(prefetcher_formulas, prefetcher_examples);
}

// Holds the fourteen event codes that the bindings above use, once apiece and in ascending order.
// A formula that binds a further event needs its code and name added here too.
const published_event_t prefetcher_events[] = {
    {0x0017, "L2D_CACHE_REFILL"},         {0x0042, "L1D_CACHE_REFILL_RD"},          {0x0043, "L1D_CACHE_REFILL_WR"},
    {0x0052, "L2D_CACHE_REFILL_RD"},      {0x0053, "L2D_CACHE_REFILL_WR"},          {0x010B, "IMP_L2_PREFETCH_LATE"},
    {0x0179, "IMP_L2_CACHE_HIT_LINE_PF"}, {0x01B9, "IMP_L2D_CACHE_REFILL_L1HWPRF"}, {0x81BC, "L1D_CACHE_REFILL_HWPRF"},
    {0x81BD, "L2D_CACHE_REFILL_HWPRF"},   {0x81EC, "L1D_CACHE_HIT_RW_FHWPRF"},      {0x81ED, "L2D_CACHE_HIT_RW_FHWPRF"},
    {0x826C, "L1D_LFB_HIT_RW_FHWPRF"},    {0x826D, "L2D_LFB_HIT_RW_FHWPRF"},
};

TEST(prefetcher, names_each_event_by_its_published_name)
{
    // Reads the same bindings as the value tests, so a mistyped code there shows up against its
    // name here.
    check_published_names(prefetcher_formulas, prefetcher_events);
}

} // namespace
} // namespace vantor::analysis::metrics::testing
