// Counter-set and CPU display names: calls per second over a mix of names
// that the table, the family rows and the name patterns answer, and of names
// that nothing answers.

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "analysis/report/cpu_names.hpp"

namespace {

constexpr std::array<std::string_view, 8> cpu_names = {
    "KV8_Brenna_A1_cnt3",   "kv9_velmar_c2",      "Brenna",     "KV8",
    "KV8_Brenna_A77_extra", "Kesh_Q12_Gold_cnt0", "Other_cnt0", "Unknown thing",
};

constexpr std::array<std::string_view, 6> counter_names = {
    "KV8_Brenna_A1_cnt12", "KV9_Velmar_C1_ccnt", "Cpu_freq", "Linux_irq_softirq", "X_cnt", "plain",
};

void canonical_cpu_name(benchmark::State& state)
{
    const bool allow_family = state.range(0) != 0;
    for (auto _ : state) {
        for (const auto name : cpu_names) {
            benchmark::DoNotOptimize(vantor::analysis::profile::canonical_cpu_name(name, allow_family));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cpu_names.size()));
}
BENCHMARK(canonical_cpu_name)->ArgName("allow_family")->Arg(0)->Arg(1);

void counter_set_name_of(benchmark::State& state)
{
    for (auto _ : state) {
        for (const auto name : counter_names) {
            benchmark::DoNotOptimize(vantor::analysis::profile::counter_set_name_of(name));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(counter_names.size()));
}
BENCHMARK(counter_set_name_of);

} // namespace
