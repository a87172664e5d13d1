// Backend-bound breakdown formulas: their events, their values and the edges
// of their arithmetic.

#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

namespace vantor::analysis::metrics::testing {
namespace {

// Every formula of the family: its events in binding order and its value on
// sample_row, which a swapped operand or a wrong scale would change.
const formula_binding_t backend_breakdown_formulas[] = {
    {VANTOR_TEST_FORMULA(backend_busy_bound, 0), {0x816B, 0x0024}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_busy_ls_bound, 0), {0x0024, 0x00F1}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_busy_vpu_arb_bound, 0), {0x00EF, 0x0024}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_core_bound, 0), {0x0024, 0x816A}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_core_other_bound, 0), {0x1003, 0x1005, 0x816A}, real(733.3333333333333)},
    {VANTOR_TEST_FORMULA(backend_core_other_bound, 1), {0x1338, 0x816A}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_core_rename_bound, 0), {0x816A, 0x816D}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_core_spec_throttle_bound, 0), {0x3009, 0x816A}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_mem_bound, 1), {0x0024, 0x8164}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_mem_bound, 0), {0x4005, 0x0024}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_cache_l1d_bound, 0), {0x4005, 0x8165}, real(22.727272727272727)},
    {VANTOR_TEST_FORMULA(backend_cache_l2d_bound, 0), {0x4005, 0x8165}, real(77.27272727272727)},
    {VANTOR_TEST_FORMULA(backend_mem_cache_bound, 0), {0x4005, 0x8165, 0x8164}, real(733.3333333333333)},
    {VANTOR_TEST_FORMULA(backend_mem_cache_bound, 1), {0x4005, 0x8165, 0x8164}, real(733.3333333333333)},
    {VANTOR_TEST_FORMULA(backend_mem_store_bound, 0), {0x8168, 0x8164}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_mem_store_bound, 1), {0x8168, 0x8164}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_mem_tlb_bound, 0), {0x8164, 0x8167}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_mem_tlb_bound, 1), {0x8164, 0x8167}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_cme_busy_bound, 0), {0x3200, 0x816B}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_cme_busy_bound, 1), {0x3200, 0x0024}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_cme_backpressure_bound, 0), {0x3200, 0x3201}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_cme_busy_arb_bound, 0), {0x3200, 0x3202}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_cme_cpu_bound, 0), {0x3203, 0x3200}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_core_cme_bound, 0), {0x3200, 0x816A}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_mem_cme_bound, 0), {0x3210, 0x8164}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_mem_cme_barrier_bound, 0), {0x3210, 0x320D}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_mem_cme_hazard_cpu_bound, 0), {0x3210, 0x320E}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_mem_cme_lsrt_full_bound, 0), {0x3210, 0x320C}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_mem_cpu_hazard_cme_bound, 0), {0x3210, 0x320F}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_stall_interlock_bound, 1), {0x816C, 0x0024}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_stall_interlock_bound, 0), {0x00E4, 0x0024}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_stall_interlock_ls_bound, 0), {0x00F2, 0x0024}, real(340.0)},
    {VANTOR_TEST_FORMULA(backend_stall_interlock_ptr_chase_bound, 0), {0x0024, 0x00F3}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(backend_stall_interlock_vpu_bound, 0), {0x00E6, 0x0024}, real(340.0)},
};

INSTANTIATE_TEST_SUITE_P(backend_breakdown, formula_conformance_test, ::testing::ValuesIn(backend_breakdown_formulas),
                         formula_test_name);

// Operands in the order of each formula's events above.
const formula_example_t backend_breakdown_examples[] = {
    // The quotient first, then the integer 100: 0.25 is no integer, 1 of 3
    // is 33.33333333333333 and not the 33.333333333333336 of scaling first.
    {"backend_busy_bound_0", {50, 200}, real(25.0)},
    {"backend_busy_bound_0", {1, 3}, real(33.33333333333333)},
    {"backend_busy_bound_0", {400, 200}, integer(200)},
    {"backend_busy_bound_0", {7, 7}, integer(100)},
    {"backend_busy_bound_0", {0, 10}, integer(0)},
    {"backend_busy_bound_0", {0, 0}, empty()},
    {"backend_busy_bound_0", {beyond_row, 10}, empty()},
    {"backend_busy_ls_bound_0", {200, 50}, real(25.0)},
    // Shares of STALL_BACKEND_L1D + STALL_BACKEND_MEM, each on its own.
    {"backend_cache_l1d_bound_0", {0, 0}, empty()},
    {"backend_cache_l2d_bound_0", {0, 0}, empty()},
    {"backend_cache_l1d_bound_0", {5, 0}, integer(0)},
    {"backend_cache_l2d_bound_0", {5, 0}, integer(100)},
    {"backend_cache_l2d_bound_0", {5, beyond_row}, empty()},
    {"backend_mem_cache_bound_0", {200, 300, 1000}, real(50.0)},
    {"backend_mem_cache_bound_1", {200, 300, 500}, integer(100)},
    {"backend_mem_cache_bound_0", {200, beyond_row, 1000}, empty()},
    {"backend_core_other_bound_0", {1, 1, 4}, real(50.0)},
    {"backend_core_other_bound_0", {2, 2, 4}, integer(100)},
    // Unclamped: a sub-count above its parent.
    {"backend_mem_store_bound_0", {30, 20}, real(150.0)},
    {"backend_mem_store_bound_1", {30, 20}, real(150.0)},
    {"backend_mem_tlb_bound_0", {20, 30}, real(150.0)},
    {"backend_cme_busy_bound_0", {25, 100}, real(25.0)},
    {"backend_cme_busy_bound_1", {25, 50}, real(50.0)},
    {"backend_cme_busy_bound_1", {25, 0}, empty()},
    {"backend_stall_interlock_bound_0", {1, 4}, real(25.0)},
    {"backend_stall_interlock_bound_1", {4, 4}, integer(100)},
    {"backend_stall_interlock_ptr_chase_bound_0", {8, 2}, real(25.0)},
};

// An example names its formula by text, the name and the index joined as in backend_busy_bound_0,
// and carries only operands and a result. The formula itself has to come from the first table,
// which is why both are passed.
TEST(backend_breakdown, examples)
{
    // Operands follow the binding order, which is not always numerator first:
    // backend_busy_ls_bound_0 takes {200, 50} and divides 50 by 200. The kind of the result
    // depends on the quotient, not on the scaled value: 400 / 200 is whole and gives the integer
    // 200, while 50 / 200 gives a real 25.0 although 25 is whole. For the cache shares {5, 0}
    // means 0 of 5 for one and 5 of 5 for the other, so they give 0 and 100, and only {0, 0}
    // leaves them without a divisor.
    check_examples(backend_breakdown_formulas, backend_breakdown_examples);
}

// One name, two events: each formula binds and names only its own number.
TEST(backend_breakdown, interlock_formulas_bind_different_events_of_one_name)
{
    // Index 0 reads 0x00E4 and index 1 reads 0x816C, both over 0x0024. The first table lists index
    // 1 first, so take the index from the macro and not from the row's position.
    const formula_entry_t by_00e4 = VANTOR_TEST_FORMULA(backend_stall_interlock_bound, 0);
    const formula_entry_t by_816c = VANTOR_TEST_FORMULA(backend_stall_interlock_bound, 1);
    EXPECT_EQ(by_00e4.event_name(0x00E4), "STALL_BACKEND_ILOCK");
    // The data pointer is compared and not the text, so an empty name that still points somewhere
    // would fail. A null pointer marks an event that the formula does not bind.
    EXPECT_EQ(by_00e4.event_name(0x816C).data(), nullptr);
    EXPECT_EQ(by_816c.event_name(0x816C), "STALL_BACKEND_ILOCK");
    EXPECT_EQ(by_816c.event_name(0x00E4).data(), nullptr);

    // The group starts with both interlock events and the divisor they share, so that a single
    // event decides the outcome below.
    const std::uint64_t both[] = {0x00E4, 0x816C, 0x0024};
    counter_group_fixture_t group(both);
    // This has to come before the two create calls. With 0x816C still in the group, the second
    // formula would have what it needs and the last expectation would not hold.
    group.forget(0x816C);
    // 0x00E4 and 0x0024 are still there, so losing the other event of the same name does not
    // matter.
    EXPECT_NE(group.create(by_00e4), nullptr);
    // Events are matched by number: 0x00E4 has the same name but does not stand in for 0x816C. The
    // result is a null pointer, not a failed assertion.
    EXPECT_EQ(group.create(by_816c), nullptr);
}

} // namespace
} // namespace vantor::analysis::metrics::testing
