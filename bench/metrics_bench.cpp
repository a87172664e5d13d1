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
        state_.counters["allocs_per_iter"] = benchmark::Counter(
            static_cast<double>(allocation_count.load() - start_), benchmark::Counter::kAvgIterations);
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
