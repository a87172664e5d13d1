// SME unit (CME) formulas: their events, their values and the edges of their
// arithmetic.

#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

namespace vantor::analysis::metrics::testing {
namespace {

// Every formula of the family: its events in binding order and its value on
// sample_row, which a swapped operand or a wrong scale would change.
const formula_binding_t cme_formulas[] = {
    {VANTOR_TEST_FORMULA(cme_alloc_cycles_ratio, 0), {0x0011, 0x3213}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_alu_port_utilization, 0), {0x3246, 0x3260}, real(0.29411764705882354)},
    {VANTOR_TEST_FORMULA(cme_arb_pending_ratio, 0), {0x0011, 0x3214}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_backend_bound, 0), {0x324D, 0x3246}, real(340.0)},
    {VANTOR_TEST_FORMULA(cme_backend_core_bound, 0), {0x324D, 0x324E}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_backend_mem_bound, 0), {0x324F, 0x324D}, real(340.0)},
    {VANTOR_TEST_FORMULA(cme_backend_mem_cache_bound, 0), {0x324F, 0x3251}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_backend_mem_store_bound, 0), {0x324F, 0x3252}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_backend_prefetch_bound, 0), {0x324D, 0x3250}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_bus_access_average_length, 0), {0x3267, 0x326B}, real(0.29411764705882354)},
    {VANTOR_TEST_FORMULA(cme_frontend_bound, 0), {0x3246, 0x324A}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_frontend_cpu_bound, 0), {0x324A, 0x324B}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_frontend_other_bound, 0), {0x324A, 0x324C}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_ipc, 0), {0x3247, 0x3246}, real(3.4)},
    {VANTOR_TEST_FORMULA(cme_iq_dp0_stall_percentage, 0), {0x325D, 0x324D}, real(340.0)},
    {VANTOR_TEST_FORMULA(cme_iq_dp1_stall_percentage, 0), {0x324D, 0x325E}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_iq_load_stall_percentage, 0), {0x325F, 0x324D}, real(340.0)},
    {VANTOR_TEST_FORMULA(cme_l1_prefetcher_accuracy, 0), {0x32B2, 0x32AD, 0x3274}, real(0.47058823529411764)},
    {VANTOR_TEST_FORMULA(cme_l1_prefetcher_coverage, 0), {0x3281, 0x32AD, 0x3274, 0x3280}, real(0.2962962962962963)},
    {VANTOR_TEST_FORMULA(cme_l1_prefetcher_timeliness, 0), {0x32AD, 0x3274}, real(0.22727272727272727)},
    {VANTOR_TEST_FORMULA(cme_l1d_cache_hit_ratio, 0), {0x326F, 0x3270}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_l1d_cache_miss_ratio, 0), {0x326F, 0x327C}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_l1d_cache_mpki, 0), {0x327C, 0x3247}, real(3400.0)},
    {VANTOR_TEST_FORMULA(cme_l3d_cache_hit_ratio, 0), {0x3287, 0x328E}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_l3d_cache_miss_ratio, 0), {0x3287, 0x3290}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_l3d_cache_mpki, 0), {0x3247, 0x3290}, real(294.11764705882354)},
    {VANTOR_TEST_FORMULA(cme_ll_cache_read_hit_ratio, 0), {0x3295, 0x3294}, real(-240.0)},
    {VANTOR_TEST_FORMULA(cme_ll_cache_read_miss_ratio, 0), {0x3295, 0x3294}, real(340.0)},
    {VANTOR_TEST_FORMULA(cme_ll_cache_read_mpki, 0), {0x3295, 0x3247}, real(3400.0)},
    {VANTOR_TEST_FORMULA(cme_load_percentage, 0), {0x3254, 0x3247}, real(340.0)},
    {VANTOR_TEST_FORMULA(cme_mac_port_utilization, 0), {0x3261, 0x3246}, real(3.4)},
    {VANTOR_TEST_FORMULA(cme_mmdp_port_utilization, 0), {0x3246, 0x3264}, real(0.29411764705882354)},
    {VANTOR_TEST_FORMULA(cme_mmmv_port_utilization, 0), {0x3265, 0x3246}, real(3.4)},
    {VANTOR_TEST_FORMULA(cme_perm_port_utilization, 0), {0x3262, 0x3246}, real(3.4)},
    {VANTOR_TEST_FORMULA(cme_retiring, 0), {0x324D, 0x3246, 0x324A}, integer(-300)},
    {VANTOR_TEST_FORMULA(cme_st_port_utilization, 0), {0x3263, 0x3246}, real(3.4)},
    {VANTOR_TEST_FORMULA(cme_store_percentage, 0), {0x3259, 0x3247}, real(340.0)},
    {VANTOR_TEST_FORMULA(cme_system_dram_mem_hit_ratio, 0), {0x327C, 0x32AC}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_system_l3d_cache_hit_ratio, 0), {0x327C, 0x328E}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cme_system_ll_cache_hit_ratio, 0), {0x327C, 0x3296}, real(29.411764705882355)},
};

// Each row runs as a test of its own, named by formula_test_name, so a failure points at one
// formula. The expected values fit operands in the proportion 17 : 5 : 3 : 2, taken in binding
// order: cme_ipc gives 17 / 5 = 3.4 and cme_l1_prefetcher_coverage (5 + 3) / (17 + 5 + 3 + 2) =
// 0.2963. Binding order does not mean numerator first: cme_alloc_cycles_ratio binds its
// denominator first and gives 100 * 5 / 17 = 29.41, while cme_backend_bound gives 100 * 17 / 5 =
// 340. A new row must follow its formula's own order.
INSTANTIATE_TEST_SUITE_P(cme, formula_conformance_test, ::testing::ValuesIn(cme_formulas), formula_test_name);

// Operands in the order of each formula's events above.
const formula_example_t cme_examples[] = {
    {"cme_backend_bound_0", {3, 4}, real(75.0)},
    {"cme_backend_bound_0", {8, 4}, integer(200)},
    {"cme_backend_bound_0", {0, 4}, integer(0)},
    {"cme_backend_bound_0", {3, 0}, empty()},
    {"cme_backend_bound_0", {3, beyond_row}, empty()},
    {"cme_l1d_cache_hit_ratio_0", {3, 1}, real(33.33333333333333)},
    // Instructions per cycle, not a percentage.
    {"cme_ipc_0", {3, 2}, real(1.5)},
    {"cme_ipc_0", {4, 2}, integer(2)},
    {"cme_l1d_cache_mpki_0", {10, 4000}, real(2.5)},
    {"cme_alu_port_utilization_0", {4, 6}, real(1.5)},
    {"cme_bus_access_average_length_0", {2, 8}, integer(4)},
    // Cycles less both stall kinds, over cycles; unclamped below zero.
    {"cme_retiring_0", {2, 10, 3}, real(50.0)},
    {"cme_retiring_0", {6, 10, 6}, real(-20.0)},
    {"cme_retiring_0", {0, 0, 0}, empty()},
    {"cme_ll_cache_read_hit_ratio_0", {1, 4}, real(75.0)},
    {"cme_ll_cache_read_hit_ratio_0", {0, 0}, empty()},
    {"cme_ll_cache_read_hit_ratio_0", {6, 4}, real(-50.0)},
    {"cme_ll_cache_read_miss_ratio_0", {1, 4}, real(25.0)},
    // The prefetcher ratios are bare quotients and may exceed 1.
    {"cme_l1_prefetcher_coverage_0", {4, 1, 2, 3}, real(0.3)},
    {"cme_l1_prefetcher_coverage_0", {0, 0, 0, 0}, empty()},
    {"cme_l1_prefetcher_accuracy_0", {3, 1, 2}, integer(1)},
    {"cme_l1_prefetcher_accuracy_0", {2, 1, 2}, real(1.5)},
    {"cme_l1_prefetcher_timeliness_0", {1, 3}, real(0.75)},
    {"cme_alloc_cycles_ratio_0", {200, 50}, real(25.0)},
    {"cme_arb_pending_ratio_0", {0, 50}, empty()},
};

// The rows state the kind of a result as well as its number. A quotient that divides evenly is an
// integer and stays one when scaled, so cme_backend_bound of {8, 4} is integer 200, while {3, 4}
// is 0.75 * 100 and therefore real 75.0, whole as it looks. The digits of 33.33333333333333 fit
// dividing first and scaling afterwards: 100.0 / 3 in doubles would end in 36.
TEST(cme, examples)
{
    // Examples refer to formulas by name, with the macro's second argument as a suffix, as in
    // cme_ipc_0. A zero denominator yields an empty value and not an infinity, as does an operand
    // beyond the row; a zero numerator over a nonzero denominator is a plain 0. In {0, 50} for
    // cme_arb_pending_ratio the zero is the denominator, hence empty.
    check_examples(cme_formulas, cme_examples);
}

// The cycle counter comes from the group's cycle-counter key: the event-name
// function still names it, the lookup is never asked for it.
TEST(cme, cycle_counter_formulas_name_cpu_cycles_without_looking_it_up)
{
    const formula_entry_t alloc = VANTOR_TEST_FORMULA(cme_alloc_cycles_ratio, 0);
    EXPECT_EQ(alloc.event_name(0x0011), "CPU_CYCLES");
    EXPECT_EQ(alloc.event_name(0x3213), "CYCLES_CME_ALLOC");
    // 0x3246 is an event of other formulas in the table but not of this one. The data pointer is
    // compared because a null one tells "no name" from a name that is merely empty.
    EXPECT_EQ(alloc.event_name(0x3246).data(), nullptr);

    const std::uint64_t events[] = {0x0011, 0x3213};
    counter_group_fixture_t group(events);
    // Both events go into the group first and the cycle counter is taken out afterwards, so create
    // has to manage without an entry for 0x0011.
    group.forget(0x0011);
    EXPECT_NE(group.create(alloc), nullptr);
    // Comparing the whole list catches more than a lookup of 0x0011: asking for 0x3213 twice, or
    // for an event outside the formula, would fail here too.
    EXPECT_EQ(group.asked(), std::vector<std::uint64_t>{0x3213});
}

} // namespace
} // namespace vantor::analysis::metrics::testing
