// Frontend-bound breakdown formulas: their events, their values and the edges
// of their arithmetic.

#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

namespace vantor::analysis::metrics::testing {
namespace {

// Every formula of the family: its events in binding order and its value on
// sample_row, which a swapped operand or a wrong scale would change.
const formula_binding_t frontend_breakdown_formulas[] = {
    {VANTOR_TEST_FORMULA(frontend_cache_l1i_bound, 0), {0x8159, 0x815B}, real(77.27272727272727)},
    {VANTOR_TEST_FORMULA(frontend_cache_l2i_bound, 0), {0x8159, 0x815B}, real(22.727272727272727)},
    {VANTOR_TEST_FORMULA(frontend_core_bound, 0), {0x8160, 0x0023}, real(340.0)},
    {VANTOR_TEST_FORMULA(frontend_core_flow_bound, 0), {0x8161, 0x8160}, real(340.0)},
    {VANTOR_TEST_FORMULA(frontend_core_flush_bound, 0), {0x8160, 0x8162}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(frontend_mem_bound, 0), {0x8158, 0x0023}, real(340.0)},
    {VANTOR_TEST_FORMULA(frontend_mem_cache_bound, 0), {0x8158, 0x8159, 0x815B}, real(47.05882352941176)},
    {VANTOR_TEST_FORMULA(frontend_mem_tlb_bound, 0), {0x815C, 0x8158}, real(340.0)},
    {VANTOR_TEST_FORMULA(frontend_core_flush_machine_clear_bound, 0), {0x8162, 0x3006}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(frontend_core_flush_resteer_bound, 0), {0x3007, 0x8162}, real(340.0)},
    {VANTOR_TEST_FORMULA(frontend_core_spec_throttle_bound, 0), {0x3005, 0x8160}, real(340.0)},
};

INSTANTIATE_TEST_SUITE_P(frontend_breakdown, formula_conformance_test, ::testing::ValuesIn(frontend_breakdown_formulas),
                         formula_test_name);

// Operands in the order of each formula's events above.
const formula_example_t frontend_breakdown_examples[] = {
    {"frontend_core_bound_0", {250, 1000}, real(25.0)},
    {"frontend_core_bound_0", {1000, 1000}, integer(100)},
    {"frontend_core_bound_0", {0, 1000}, integer(0)},
    {"frontend_core_bound_0", {250, 0}, empty()},
    {"frontend_core_bound_0", {3000, 1000}, integer(300)}, // unclamped
    // Stored first, divided by: the divisor is the first event here.
    {"frontend_core_flush_bound_0", {40, 10}, real(25.0)},
    {"frontend_core_flush_machine_clear_bound_0", {40, 10}, real(25.0)},
    // Shares of STALL_FRONTEND_L1I + STALL_FRONTEND_MEM, each on its own.
    {"frontend_cache_l1i_bound_0", {0, 0}, empty()},
    {"frontend_cache_l2i_bound_0", {0, 0}, empty()},
    {"frontend_cache_l1i_bound_0", {0, 7}, integer(0)},
    {"frontend_cache_l2i_bound_0", {0, 7}, integer(100)},
    {"frontend_cache_l1i_bound_0", {5, 5}, real(50.0)},
    {"frontend_cache_l2i_bound_0", {5, 5}, real(50.0)},
    {"frontend_cache_l1i_bound_0", {5, beyond_row}, empty()},
    {"frontend_mem_cache_bound_0", {1000, 300, 200}, real(50.0)},
    {"frontend_mem_cache_bound_0", {500, 300, 200}, integer(100)},
    {"frontend_mem_cache_bound_0", {1000, beyond_row, 200}, empty()},
    {"frontend_mem_tlb_bound_0", {30, 120}, real(25.0)},
    {"frontend_core_spec_throttle_bound_0", {beyond_row, 10}, empty()},
};

TEST(frontend_breakdown, examples)
{
    check_examples(frontend_breakdown_formulas, frontend_breakdown_examples);
}

} // namespace
} // namespace vantor::analysis::metrics::testing
