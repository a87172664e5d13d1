/*
 * Runs eight threads that repeat three catalogue lookups and one cell computation on the same
 * const objects, then checks that no answer was ever wrong. The threads share the fixture, the
 * counter group and the processor; each writes only its own results and the atomic error counter.
 */
#include "analysis/metrics/metric_lookup.hpp"
#include "metrics/metric_formulas.hpp"

#include "metric_catalogue_fixture.hpp"
#include "metric_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantor::analysis::metrics {
namespace {

// Report loading looks metrics up and computes cells on many threads at once,
// sharing the catalogue and each processor without locks.
TEST(metric_lookup_concurrency, lookups_and_computations_share_catalogue_and_processor)
{
    const testing::fixture_catalogue_t f;
    const cpu_metric_properties_t properties{5, 1, 3};
    const testing::counter_group_t group{{0x0011, 10}, {0x003A, 8}, {0x003F, 20}, {0x003B, 10}, {0x0010, 1}};
    // Created once before any thread starts, so the threads exercise compute alone.
    const auto processor = group.create(formulas::create_metric_processor_bad_speculation_1, &properties);
    ASSERT_NE(processor, nullptr);

    constexpr int thread_count = 8;
    constexpr int rounds = 2000;
    // Workers only count mismatches; the one expectation runs on the main thread after the joins.
    // A round can add two: one for lookups, one for the cell.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                const auto common = find_metric_for_counter(f.catalogue, "V_metric_frontend_bound");
                const auto variant = find_metric_for_counter(f.catalogue, "V_metric_frontend_bound_0_3");
                const auto missing = find_metric_for_counter(f.catalogue, "V_metric_only03");
                if (!common || common->descriptor != &f.d.v00_frontend_bound || !variant ||
                    variant->descriptor != &f.d.v03_frontend_bound || missing) {
                    ++wrong;
                }
                report::cell_value_t cell;
                processor->compute(cell, group.values.data(), group.values.size(), report::number_variant_t{});
                // Compared exactly, so a value of plain 56.0 would count as wrong.
                if (cell.type() != report::cell_value_t::type_t::floating || cell.floating() != 56.00000000000001) {
                    ++wrong;
                }
            }
        });
    }
    // The workers hold references to locals, so they must end before the test returns.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace vantor::analysis::metrics
