// Packed-integer decoding and encoding, in values per second, for values of
// 1, 2, 5 and 10 encoded bytes; and the cost of log records that are
// disabled by the minimum level.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/codec/packed_int.hpp"
#include "core/logging/logging.hpp"

namespace {

using vantor::codec::max_packed_int_size;

constexpr std::size_t values_per_batch = 4096;

// Values whose shortest form takes exactly `size` bytes.
std::vector<std::int64_t> values_of_encoded_size(std::size_t size)
{
    std::mt19937_64 random(size);
    std::vector<std::int64_t> values;
    while (values.size() < values_per_batch) {
        const int magnitude_bits = size == 10 ? 63 : static_cast<int>(7 * size - 1);
        std::int64_t value = static_cast<std::int64_t>(random() >> (64 - magnitude_bits));
        value = (random() & 1) != 0 ? -value - 1 : value;
        if (vantor::codec::packed_int_size(value) == size) {
            values.push_back(value);
        }
    }
    return values;
}

std::vector<std::uint8_t> encode_all(const std::vector<std::int64_t>& values)
{
    std::vector<std::uint8_t> bytes(values.size() * max_packed_int_size);
    std::size_t used = 0;
    for (const auto value : values) {
        used += vantor::codec::pack_packed_int(value, std::span(bytes).subspan(used));
    }
    bytes.resize(used);
    return bytes;
}

void unpack_packed_int(benchmark::State& state)
{
    const auto bytes = encode_all(values_of_encoded_size(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        vantor::byte_span_t rest = bytes;
        std::int64_t sum = 0;
        while (!rest.empty()) {
            const auto [value, size] = vantor::codec::unpack_packed_int<std::int64_t>(rest);
            sum += value;
            rest = rest.subspan(size);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values_per_batch));
}
BENCHMARK(unpack_packed_int)->Arg(1)->Arg(2)->Arg(5)->Arg(10);

void pack_packed_int(benchmark::State& state)
{
    const auto values = values_of_encoded_size(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> out(values.size() * max_packed_int_size);
    for (auto _ : state) {
        std::size_t used = 0;
        for (const auto value : values) {
            used += vantor::codec::pack_packed_int(value, std::span(out).subspan(used));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(used);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values_per_batch));
}
BENCHMARK(pack_packed_int)->Arg(1)->Arg(2)->Arg(5)->Arg(10);

class null_sink_t final : public vantor::logging::log_sink_t {
public:
    void flush() override {}
    void write(std::uint64_t, vantor::logging::log_level_t, const std::int64_t&, const vantor::source_location_t&,
               const char* text, std::uint64_t length) override
    {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(length);
    }
};

// A debug record under the default minimum level (warning), through the
// logging macro: the operands are not even evaluated.
void disabled_log_record(benchmark::State& state)
{
    null_sink_t sink;
    auto* const previous = vantor::logging::set_global_sink(&sink);
    std::int64_t i = 0;
    for (auto _ : state) {
        VANTOR_LOG(debug) << "discarded sample " << ++i << " of thread " << 42;
    }
    benchmark::DoNotOptimize(i);
    vantor::logging::set_global_sink(previous);
}
BENCHMARK(disabled_log_record);

// The same record built as a log_message_t object directly: the operands are
// evaluated, the record constructs no stream and formats nothing.
void disabled_log_message_object(benchmark::State& state)
{
    null_sink_t sink;
    auto* const previous = vantor::logging::set_global_sink(&sink);
    std::int64_t i = 0;
    for (auto _ : state) {
        vantor::logging::log_message_t(vantor::logging::log_level_t::debug, VANTOR_CURRENT_LOCATION())
            << "discarded sample " << ++i << " of thread " << 42;
    }
    benchmark::DoNotOptimize(i);
    vantor::logging::set_global_sink(previous);
}
BENCHMARK(disabled_log_message_object);

// For scale: an enabled record formatted and delivered to a sink that drops it.
void enabled_log_record(benchmark::State& state)
{
    null_sink_t sink;
    auto* const previous = vantor::logging::set_global_sink(&sink);
    std::int64_t i = 0;
    for (auto _ : state) {
        VANTOR_LOG(warning) << "discarded sample " << ++i << " of thread " << 42;
    }
    vantor::logging::set_global_sink(previous);
}
BENCHMARK(enabled_log_record);

} // namespace
