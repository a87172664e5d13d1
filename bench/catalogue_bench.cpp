// Cost of building the derived-metric catalogue, which the library pays once
// while it loads.

#include "analysis/metrics/metric_catalogue_builder.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace vantor::analysis::metrics;

void build_whole_catalogue(benchmark::State& state)
{
    std::size_t nodes = 0;
    for (auto _ : state) {
        auto catalogue = build_metric_catalogue(counter_sets);
        benchmark::DoNotOptimize(catalogue);
        nodes = 0;
        for (const auto& [key, variants] : catalogue) {
            for (const auto& [version, set] : variants) {
                nodes += set.metrics.size();
            }
        }
    }
    state.counters["name_map_entries"] = static_cast<double>(nodes);
}
BENCHMARK(build_whole_catalogue)->Unit(benchmark::kMicrosecond);

} // namespace
