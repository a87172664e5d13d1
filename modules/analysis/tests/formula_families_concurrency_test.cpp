/*
 * Runs five formulas from eight threads at once and checks that their results and event names stay
 * right. The main thread creates the processors first; the threads then share them and only call
 * compute and the name functions, each with a cell of its own. Mismatches go into one atomic
 * counter, which is read after the threads have been joined.
 */
#include "metrics/metric_formulas.hpp"

#include "metric_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace vantor::analysis::metrics {
namespace {

// One formula with its input and its expected answers: group pairs event numbers with row values,
// compute must give expected for them, and event_name must give name for named_event.
struct shared_formula_t {
    metric_processor_factory_t create;
    metric_event_name_function_t event_name;
    testing::counter_group_t group;
    std::uint64_t named_event;
    std::string_view name;
    double expected;
};

// The samples report computes the cells of one processor on several threads
// at once, while the counters document names its events; a formula of every
// shape of these families, shared without locks.
TEST(formula_families_concurrency, shared_processors_compute_and_name_events_from_many_threads)
{
    const shared_formula_t formulas[] = {
        {formulas::create_metric_processor_backend_cache_l1d_bound_0,
         formulas::metric_event_name_backend_cache_l1d_bound_0,
         {{0x4005, 3}, {0x8165, 1}},
         0x8165,
         "STALL_BACKEND_L1D",
         25.0},
        {formulas::create_metric_processor_frontend_mem_cache_bound_0,
         formulas::metric_event_name_frontend_mem_cache_bound_0,
         {{0x8158, 1000}, {0x8159, 300}, {0x815B, 200}},
         0x8158,
         "STALL_FRONTEND_MEMBOUND",
         50.0},
        {formulas::create_metric_processor_l2d_cache_miss_ratio_1,
         formulas::metric_event_name_l2d_cache_miss_ratio_1,
         {{0x0017, 1}, {0x0051, 8}, {0x0016, 4}},
         0x0051,
         "L2D_CACHE_WR",
         -25.0},
        {formulas::create_metric_processor_cas_far_ratio_0,
         formulas::metric_event_name_cas_far_ratio_0,
         {{0x8174, 8}, {0x8172, 2}},
         0x8172,
         "CAS_NEAR_SPEC",
         75.0},
        {formulas::create_metric_processor_cme_l1_prefetcher_coverage_0,
         formulas::metric_event_name_cme_l1_prefetcher_coverage_0,
         {{0x3281, 4}, {0x32AD, 1}, {0x3274, 2}, {0x3280, 3}},
         0x32AD,
         "CME_L1D_LFB_HIT_RW_FHWPRF",
         0.3},
    };
    // Filled in the order of formulas, so one index fits both. This has to finish before the first
    // thread starts: a failed ASSERT_NE returns from the test, and destroying a std::thread that
    // is still joinable ends the program.
    std::vector<std::unique_ptr<i_metric_processor_t>> processors;
    for (const shared_formula_t& formula : formulas) {
        processors.push_back(formula.group.create(formula.create, nullptr));
        ASSERT_NE(processors.back(), nullptr);
    }

    constexpr int thread_count = 8;
    constexpr int rounds = 2000;
    // Counting keeps test assertions out of the threads: 8 * 2000 * 5 = 80000 checks end in a
    // single EXPECT_EQ.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        // Capturing by reference works because the locals outlive the threads, which are joined
        // before the test returns.
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                for (std::size_t f = 0; f < std::size(formulas); ++f) {
                    report::cell_value_t cell;
                    processors[f]->compute(cell, formulas[f].group.values.data(), formulas[f].group.values.size(),
                                           report::number_variant_t{});
                    // The type is tested first, so floating() is reached only for a floating cell.
                    // The comparison is exact: even 0.3 must come out as the same double as the
                    // literal.
                    if (cell.type() != report::cell_value_t::type_t::floating ||
                        cell.floating() != formulas[f].expected ||
                        formulas[f].event_name(formulas[f].named_event) != formulas[f].name) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace vantor::analysis::metrics
