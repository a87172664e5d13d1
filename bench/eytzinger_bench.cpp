// Upper-bound lookups per second in the Eytzinger map of core, beside
// std::upper_bound over the same sorted keys, for 10^5 and 10^6 keys and for
// random and ascending query streams. The ratio of the two is what the
// layout buys once the keys leave the caches.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/types/eytzinger_map.hpp"

namespace {

constexpr std::size_t queries_per_batch = 1 << 16;

struct fixture_t {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> queries;
};

// Keys spread over 48 bits like kernel addresses; queries over the same
// range, shuffled or ascending.
fixture_t make_fixture(std::size_t key_count, bool sorted_queries)
{
    std::mt19937_64 random(key_count);
    fixture_t fixture;
    fixture.keys.resize(key_count);
    for (auto& key : fixture.keys) {
        key = random() >> 16;
    }
    std::sort(fixture.keys.begin(), fixture.keys.end());
    fixture.queries.resize(queries_per_batch);
    for (auto& query : fixture.queries) {
        query = random() >> 16;
    }
    if (sorted_queries) {
        std::sort(fixture.queries.begin(), fixture.queries.end());
    }
    return fixture;
}

void eytzinger_upper_bound(benchmark::State& state)
{
    const auto fixture = make_fixture(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    const auto map = vantor::eytzinger_map_t<std::uint32_t>::build(
        fixture.keys, [](std::uint64_t key) { return key; }, [](std::uint64_t key) { return std::uint32_t(key); });
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const std::uint64_t q : fixture.queries) {
            sum += map.upper_bound_position(q);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries_per_batch));
}

void std_upper_bound(benchmark::State& state)
{
    const auto fixture = make_fixture(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const std::uint64_t q : fixture.queries) {
            sum += static_cast<std::uint64_t>(std::upper_bound(fixture.keys.begin(), fixture.keys.end(), q) -
                                              fixture.keys.begin());
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries_per_batch));
}

void lookup_arguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"keys", "sorted_queries"});
    for (const std::int64_t keys : {100'000, 1'000'000}) {
        for (const std::int64_t sorted : {0, 1}) {
            benchmark->Args({keys, sorted});
        }
    }
}

} // namespace

BENCHMARK(eytzinger_upper_bound)->Apply(lookup_arguments);
BENCHMARK(std_upper_bound)->Apply(lookup_arguments);
