// System memory, bus, latency and atomics formulas: their events, their values
// and the edges of their arithmetic.

#include "formula_family_fixture.hpp"

#include <gtest/gtest.h>

namespace vantor::analysis::metrics::testing {
namespace {

// Every formula of the family: its events in binding order and its value on
// sample_row, which a swapped operand or a wrong scale would change.
const formula_binding_t memory_bus_latency_atomics_formulas[] = {
    {VANTOR_TEST_FORMULA(system_l3_cache_hit_ratio, 0), {0x0017, 0x8206, 0x0028}, real(25.0)},
    {VANTOR_TEST_FORMULA(system_llc_cache_hit_ratio, 0), {0x0017, 0x0028, 0x8207}, real(13.636363636363635)},
    {VANTOR_TEST_FORMULA(system_dram_mem_hit_ratio, 0), {0x0017, 0x3008, 0x0028}, real(25.0)},
    {VANTOR_TEST_FORMULA(system_peer_cluster_cache_hit_ratio, 0), {0x0017, 0x8190, 0x0028, 0x81B4}, real(35.0)},
    {VANTOR_TEST_FORMULA(bus_access_average_count, 0), {0x0061, 0x818F, 0x0060}, integer(4)},
    {VANTOR_TEST_FORMULA(bus_read_requests_average_latency, 0), {0x8125, 0x818D}, real(3.4)},
    {VANTOR_TEST_FORMULA(instruction_fetch_average_latency, 0), {0x8120, 0x8124}, real(3.4)},
    {VANTOR_TEST_FORMULA(load_average_latency, 0), {0x0013, 0x8121}, real(0.29411764705882354)},
    {VANTOR_TEST_FORMULA(cas_near_ratio, 0), {0x8174, 0x8172}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cas_far_ratio, 0), {0x8174, 0x8172}, real(70.58823529411764)},
    {VANTOR_TEST_FORMULA(cas_near_pass_ratio, 0), {0x8172, 0x8171}, real(29.411764705882355)},
    {VANTOR_TEST_FORMULA(cas_near_fail_ratio, 0), {0x8172, 0x8171}, real(70.58823529411764)},
};

INSTANTIATE_TEST_SUITE_P(memory_bus_latency_atomics, formula_conformance_test,
                         ::testing::ValuesIn(memory_bus_latency_atomics_formulas), formula_test_name);

// Operands in the order of each formula's events above.
const formula_example_t memory_bus_latency_atomics_examples[] = {
    // Averages are the bare quotient: integer when exact.
    {"bus_read_requests_average_latency_0", {300, 4}, integer(75)},
    {"bus_read_requests_average_latency_0", {301, 4}, real(75.25)},
    {"bus_read_requests_average_latency_0", {300, 0}, empty()},
    {"bus_read_requests_average_latency_0", {0, 5}, integer(0)},
    {"load_average_latency_0", {4, 10}, real(2.5)},
    {"bus_access_average_count_0", {2, 4, 6}, integer(2)},
    {"bus_access_average_count_0", {2, 3, 6}, real(2.6666666666666665)},
    // Over all level 2 refills; a missing instruction-side count is no zero.
    {"system_l3_cache_hit_ratio_0", {0, 5, 0}, empty()},
    {"system_llc_cache_hit_ratio_0", {0, 0, 5}, empty()},
    {"system_dram_mem_hit_ratio_0", {0, 5, 0}, empty()},
    {"system_peer_cluster_cache_hit_ratio_0", {0, 5, 0, 5}, empty()},
    {"system_l3_cache_hit_ratio_0", {4, 2, beyond_row}, empty()},
    {"system_peer_cluster_cache_hit_ratio_0", {6, 1, 2, 3}, real(50.0)},
    {"system_dram_mem_hit_ratio_0", {1, 5, 1}, real(250.0)},
    // Complements subtract the sibling's quotient from 1 before scaling.
    {"cas_near_ratio_0", {8, 8}, integer(100)},
    {"cas_far_ratio_0", {8, 8}, integer(0)},
    {"cas_far_ratio_0", {8, 0}, integer(100)},
    {"cas_far_ratio_0", {8, 2}, real(75.0)},
    {"cas_near_ratio_0", {0, 0}, empty()},
    {"cas_far_ratio_0", {0, 0}, empty()},
    {"cas_near_pass_ratio_0", {4, 3}, real(75.0)},
    {"cas_near_fail_ratio_0", {4, 3}, real(25.0)},
    {"cas_near_fail_ratio_0", {4, 6}, real(-50.0)},
};

TEST(memory_bus_latency_atomics, examples)
{
    check_examples(memory_bus_latency_atomics_formulas, memory_bus_latency_atomics_examples);
}

} // namespace
} // namespace vantor::analysis::metrics::testing
