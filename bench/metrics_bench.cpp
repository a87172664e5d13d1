// Cost of the derived-metric hot paths: one compute per report row and metric
// column, and one counter-name lookup per metric counter. Neither may allocate;
// each benchmark reports the allocations it saw per iteration.

#include "analysis/metrics/metric_lookup.hpp"
#include "analysis/report/cell_value.hpp"

#include "../modules/analysis/src/metrics/metric_formulas.hpp"
#include "../modules/analysis/tests/metric_catalogue_fixture.hpp"
#include "../modules/analysis/tests/metric_test_support.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced operators below pair malloc with free; GCC cannot see that
// once it inlines them into their callers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> allocation_count{0};

} // namespace

void* operator new(std::size_t size)
{
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using namespace vantor::analysis;
using metrics::testing::counter_group_t;

class allocations_t {
public:
    explicit allocations_t(benchmark::State& state) : state_(state), start_(allocation_count.load()) {}
    ~allocations_t()
    {
        state_.counters["allocs_per_iter"] = benchmark::Counter(static_cast<double>(allocation_count.load() - start_),
                                                                benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    std::uint64_t start_;
};

void run_compute(benchmark::State& state, metrics::metric_processor_factory_t factory, const counter_group_t& group)
{
    static constexpr metrics::cpu_metric_properties_t properties{5, 1, 3};
    const auto processor = group.create(factory, &properties);
    const report::number_variant_t no_override;
    report::cell_value_t cell;
    std::uint64_t* values = const_cast<std::uint64_t*>(group.values.data());
    const allocations_t allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(values);
        processor->compute(cell, values, group.values.size(), no_override);
        benchmark::DoNotOptimize(cell);
    }
}

// A bare exact quotient.
void BM_compute_cpi(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_cpi_0, {{0x0011, 1000}, {0x0008, 500}});
}
BENCHMARK(BM_compute_cpi);

// A percentage with a double quotient and the slots operand.
void BM_compute_backend_bound(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_backend_bound_0, {{0x0011, 10}, {0x003D, 30}});
}
BENCHMARK(BM_compute_backend_bound);

// Five operands, nine operations, the CPU's penalties.
void BM_compute_bad_speculation(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_bad_speculation_1,
                {{0x0011, 10}, {0x003A, 8}, {0x003F, 20}, {0x003B, 10}, {0x0010, 1}});
}
BENCHMARK(BM_compute_bad_speculation);

// A share of a two-count sum.
void BM_compute_backend_cache_l1d_bound(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_backend_cache_l1d_bound_0,
                {{0x4005, 3}, {0x8165, 1}});
}
BENCHMARK(BM_compute_backend_cache_l1d_bound);

// A sum over its parent count.
void BM_compute_frontend_mem_cache_bound(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_frontend_mem_cache_bound_0,
                {{0x8158, 1000}, {0x8159, 300}, {0x815B, 200}});
}
BENCHMARK(BM_compute_frontend_mem_cache_bound);

// Misses over the accesses that are not writes, a negative divisor here.
void BM_compute_l2d_cache_miss_ratio(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_l2d_cache_miss_ratio_1,
                {{0x0017, 1}, {0x0051, 8}, {0x0016, 4}});
}
BENCHMARK(BM_compute_l2d_cache_miss_ratio);

// A complement of a quotient.
void BM_compute_cas_far_ratio(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_cas_far_ratio_0, {{0x8174, 8}, {0x8172, 2}});
}
BENCHMARK(BM_compute_cas_far_ratio);

// Four operands, an unscaled quotient of sums.
void BM_compute_cme_l1_prefetcher_coverage(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_cme_l1_prefetcher_coverage_0,
                {{0x3281, 4}, {0x32AD, 1}, {0x3274, 2}, {0x3280, 3}});
}
BENCHMARK(BM_compute_cme_l1_prefetcher_coverage);

// One formula of each further family, each of another shape.

// A share whose count is the second event stored.
void BM_compute_za_fp_dot_percentage(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_za_fp_dot_percentage_0,
                {{0x8352, 200}, {0x8374, 50}});
}
BENCHMARK(BM_compute_za_fp_dot_percentage);

// A bare average.
void BM_compute_dtlb_walk_average_latency(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_dtlb_walk_average_latency_0,
                {{0x8128, 301}, {0x0034, 100}});
}
BENCHMARK(BM_compute_dtlb_walk_average_latency);

// A difference over a third event.
void BM_compute_branch_percentage(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_branch_percentage_1,
                {{0x0076, 10}, {0x001B, 40}, {0x007C, 30}});
}
BENCHMARK(BM_compute_branch_percentage);

// One of four events over their sum.
void BM_compute_rename_stall_flags_ratio(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_rename_stall_flags_ratio_0,
                {{0x0399, 5}, {0x0159, 20}, {0x0158, 10}, {0x015A, 5}});
}
BENCHMARK(BM_compute_rename_stall_flags_ratio);

// A sum per cycle of the group's cycle counter.
void BM_compute_fp_ops_per_cycle(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_fp_ops_per_cycle_0,
                {{0x0011, 100}, {0x80C0, 150}, {0x80C1, 51}});
}
BENCHMARK(BM_compute_fp_ops_per_cycle);

// Five events, four additions and subtractions, one division.
void BM_compute_l2_prefetcher_coverage(benchmark::State& state)
{
    run_compute(state, metrics::formulas::create_metric_processor_l2_prefetcher_coverage_l1hwprf_exclusive_0,
                {{0x0017, 50}, {0x01B9, 10}, {0x81ED, 30}, {0x81BD, 20}, {0x826D, 7}});
}
BENCHMARK(BM_compute_l2_prefetcher_coverage);

void run_lookup(benchmark::State& state, std::string_view name)
{
    static const metrics::testing::fixture_catalogue_t fixture;
    const allocations_t allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(name);
        auto result = metrics::find_metric_for_counter(fixture.catalogue, name);
        benchmark::DoNotOptimize(result);
    }
}

void BM_lookup_common(benchmark::State& state)
{
    run_lookup(state, "V_metric_retiring");
}
BENCHMARK(BM_lookup_common);

// Common set misses, the smallest variant answers.
void BM_lookup_smallest_variant(benchmark::State& state)
{
    run_lookup(state, "V_metric_frontend_bound");
}
BENCHMARK(BM_lookup_smallest_variant);

void BM_lookup_explicit_variant(benchmark::State& state)
{
    run_lookup(state, "V_metric_frontend_bound_+00_0003");
}
BENCHMARK(BM_lookup_explicit_variant);

void BM_lookup_miss(benchmark::State& state)
{
    run_lookup(state, "Q_metric_frontend_bound");
}
BENCHMARK(BM_lookup_miss);

} // namespace
