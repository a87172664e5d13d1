// Cache hierarchy formulas: their events, their values and the edges of their
// arithmetic.

#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

namespace vantor::analysis::metrics::testing {
namespace {

// Every formula of the family: its events in binding order and its value on
// sample_row, which a swapped operand or a wrong scale would change.
const formula_binding_t cache_hierarchy_formulas[] = {
    {VANTOR_TEST_FORMULA(l1d_cache_miss_ratio, 0), {0x0042, 0x8140, 0x0043}, integer(400)},
    {VANTOR_TEST_FORMULA(l1d_cache_miss_ratio, 1), {0x0003, 0x0004}, real(340.0)},
    {VANTOR_TEST_FORMULA(l1d_cache_mpki, 0), {0x0042, 0x0008, 0x0043}, integer(4000)},
    {VANTOR_TEST_FORMULA(l1d_cache_mpki, 1), {0x0008, 0x0003}, real(294.11764705882354)},
    {VANTOR_TEST_FORMULA(l1d_cache_demand_mpki, 0), {0x0042, 0x0008, 0x0043}, integer(4000)},
    {VANTOR_TEST_FORMULA(l1i_cache_miss_ratio, 0), {0x0001, 0x0014}, real(340.0)},
    {VANTOR_TEST_FORMULA(l1i_cache_mpki, 0), {0x0001, 0x0008}, real(3400.0)},
    {VANTOR_TEST_FORMULA(l2_cache_miss_ratio, 0), {0x0052, 0x0053, 0x8148}, real(733.3333333333333)},
    {VANTOR_TEST_FORMULA(l2_cache_miss_ratio, 1), {0x0017, 0x0016}, real(340.0)},
    {VANTOR_TEST_FORMULA(l2_cache_mpki, 0), {0x0052, 0x0008, 0x0053}, integer(4000)},
    {VANTOR_TEST_FORMULA(l2_cache_mpki, 1), {0x0017, 0x0008}, real(3400.0)},
    {VANTOR_TEST_FORMULA(l2d_cache_miss_ratio, 0), {0x0052, 0x0053, 0x8148}, real(733.3333333333333)},
    {VANTOR_TEST_FORMULA(l2d_cache_miss_ratio, 1), {0x0017, 0x0051, 0x0016}, real(-850.0)},
    {VANTOR_TEST_FORMULA(l2d_cache_miss_ratio, 2), {0x0017, 0x0016}, real(340.0)},
    {VANTOR_TEST_FORMULA(l2d_cache_mpki, 0), {0x0052, 0x0008, 0x0053}, integer(4000)},
    {VANTOR_TEST_FORMULA(l2d_cache_mpki, 1), {0x0017, 0x0008}, real(3400.0)},
    {VANTOR_TEST_FORMULA(l2d_cache_demand_mpki, 0), {0x0052, 0x0008, 0x0053}, integer(4000)},
    {VANTOR_TEST_FORMULA(l2i_cache_miss_ratio, 0), {0x0028, 0x0027}, real(340.0)},
    {VANTOR_TEST_FORMULA(l2i_cache_mpki, 0), {0x0028, 0x0008}, real(3400.0)},
    {VANTOR_TEST_FORMULA(l3_cache_miss_ratio, 1), {0x00A2, 0x00A0}, real(340.0)},
    {VANTOR_TEST_FORMULA(l3_cache_miss_ratio, 0), {0x002A, 0x002B}, real(340.0)},
    {VANTOR_TEST_FORMULA(l3_cache_mpki, 1), {0x00A2, 0x0008}, real(3400.0)},
    {VANTOR_TEST_FORMULA(l3_cache_mpki, 0), {0x002A, 0x0008}, real(3400.0)},
    {VANTOR_TEST_FORMULA(ll_cache_read_hit_ratio, 0), {0x0036, 0x0037}, real(70.58823529411765)},
    {VANTOR_TEST_FORMULA(ll_cache_read_miss_ratio, 0), {0x0036, 0x0037}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(ll_cache_read_mpki, 0), {0x0008, 0x0037}, real(294.11764705882354)},
};

INSTANTIATE_TEST_SUITE_P(cache_hierarchy, formula_conformance_test, ::testing::ValuesIn(cache_hierarchy_formulas),
                         formula_test_name);

// Operands in the order of each formula's events above.
const formula_example_t cache_hierarchy_examples[] = {
    // Read plus write refills over read-or-write accesses.
    {"l1d_cache_miss_ratio_0", {3, 4, 1}, integer(100)},
    {"l1d_cache_miss_ratio_0", {3, 8, 1}, real(50.0)},
    {"l1d_cache_miss_ratio_0", {3, 0, 1}, empty()},
    {"l1d_cache_miss_ratio_0", {3, 8, beyond_row}, empty()},
    {"l1i_cache_miss_ratio_0", {5, 5}, integer(100)},
    {"l1i_cache_miss_ratio_0", {1, 3}, real(33.33333333333333)},
    {"l1i_cache_miss_ratio_0", {0, 7}, integer(0)},
    {"l1i_cache_miss_ratio_0", {3, 0}, empty()},
    // 0.001 is a double before it is scaled, so the result is 1.0.
    {"l1d_cache_mpki_1", {1000, 1}, real(1.0)},
    {"l1d_cache_mpki_1", {0, 1}, empty()},
    {"l1d_cache_mpki_0", {3, 2000, 1}, real(2.0)},
    {"l1d_cache_demand_mpki_0", {3, 2000, 1}, real(2.0)},
    {"l3_cache_mpki_1", {1, 8}, real(125.0)},
    {"l3_cache_mpki_0", {1, 8}, real(125.0)},
    {"l3_cache_miss_ratio_1", {1, 4}, real(25.0)},
    // Reads less read misses, over reads: unclamped either way.
    {"ll_cache_read_hit_ratio_0", {4, 1}, real(75.0)},
    {"ll_cache_read_hit_ratio_0", {4, 6}, real(-50.0)},
    {"ll_cache_read_hit_ratio_0", {0, 0}, empty()},
    {"ll_cache_read_miss_ratio_0", {4, 6}, real(150.0)},
    {"ll_cache_read_mpki_0", {0, 3}, empty()},
    // Refills over the accesses that are not writes.
    {"l2d_cache_miss_ratio_1", {2, 5, 5}, empty()},
    {"l2d_cache_miss_ratio_1", {1, 8, 4}, real(-25.0)},
    {"l2d_cache_miss_ratio_1", {2, 6, 5}, integer(-200)},
    // 2^63 over 0 - 1: the one integer division that traps in hardware; the
    // quotient wraps like the other operations, and so does the scaling.
    {"l2d_cache_miss_ratio_1", {std::uint64_t{1} << 63, 1, 0}, integer(0)},
    {"l2d_cache_miss_ratio_2", {1, 4}, real(25.0)},
    {"l2_cache_miss_ratio_0", {1, 1, 8}, real(25.0)},
};

TEST(cache_hierarchy, examples)
{
    check_examples(cache_hierarchy_formulas, cache_hierarchy_examples);
}

} // namespace
} // namespace vantor::analysis::metrics::testing
