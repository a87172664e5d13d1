// The per-frame and per-sample costs of report generation that do not need
// the image model: global symbol uids on a cache hit and on a miss, and the
// L1 index of a report stream (entries per second, bytes per entry).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "analysis/profile/global_symbol_tracker.hpp"
#include "analysis/profile/sorted_record_writer.hpp"
#include "core/binary_file_sink.hpp"
#include "core/mapped_file.hpp"
#include "db/read/db_metadata_file.hpp"
#include "temporary_directory.hpp"

namespace {

using namespace vantor;
using namespace vantor::analysis;
using profile::global_symbol_tracker_t;

constexpr std::uint64_t symbol_count = 10000;
constexpr std::uint64_t image_count = 20;

// 10 k symbols over 20 images, every fourth inlined somewhere.
std::vector<profile::image_symbol_key_t> make_keys()
{
    std::vector<profile::image_symbol_key_t> keys;
    keys.reserve(symbol_count);
    for (std::uint64_t i = 0; i < symbol_count; ++i) {
        keys.push_back({images::image_instance_uid_t{3 + i % image_count}, images::symbol_uid_t{i / image_count + 1},
                        images::inlined_subroutine_uid_t{i % 4 == 3 ? i % 7 + 1 : 0}});
    }
    return keys;
}

profile::global_symbol_uid_t look_up(global_symbol_tracker_t& tracker, const profile::image_symbol_key_t& key)
{
    return tracker.get_inlined_symbol_uid(key.image, key.symbol, key.inlined);
}

// Every key known to the task's cache: the per-frame path once a task has
// seen a symbol.
void tracker_cache_hit(benchmark::State& state)
{
    const auto keys = make_keys();
    global_symbol_tracker_t::shared_state_t shared;
    global_symbol_tracker_t tracker(shared);
    for (const auto& key : keys) {
        look_up(tracker, key);
    }
    std::mt19937_64 random(1);
    std::vector<std::uint32_t> order(1 << 16);
    for (auto& i : order) {
        i = static_cast<std::uint32_t>(random() % keys.size());
    }
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(look_up(tracker, keys[order[next++ & (order.size() - 1)]]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(tracker_cache_hit);

// Keys new to the task: lock, shared table, cache insert. Half the keys are
// new to the shared state as well, half were given by another task since
// this one started.
void tracker_cache_miss(benchmark::State& state)
{
    const auto keys = make_keys();
    std::size_t looked_up = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto shared = std::make_unique<global_symbol_tracker_t::shared_state_t>();
        auto cold = std::make_unique<global_symbol_tracker_t>(*shared);
        {
            global_symbol_tracker_t other(*shared);
            for (std::size_t i = 0; i < keys.size(); i += 2) {
                look_up(other, keys[i]);
            }
        }
        state.ResumeTiming();
        for (const auto& key : keys) {
            benchmark::DoNotOptimize(look_up(*cold, key));
        }
        state.PauseTiming();
        cold.reset();
        shared.reset();
        looked_up += keys.size();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(looked_up));
}
BENCHMARK(tracker_cache_miss);

// Appends of the L1 entries of one report stream in sample order, flushed
// into blocks: timestamps 1 µs apart, records of 30 to 60 bytes back to
// back, leaf uids over 10 k symbols.
void sorted_record_writer_append(benchmark::State& state)
{
    const auto entries = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t appended = 0;
    std::uint64_t block_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testing::temporary_directory_t directory;
        auto root =
            std::make_unique<profile::report_root_t>(std::make_unique<binary_file_sink_t>(directory / "index.db"),
                                                     std::make_unique<binary_file_sink_t>(directory / "data.db"));
        const auto node_id = root->get_or_add_directory(db::report_root_type_key_t::samples);
        profile::samples_node_writer_t<profile::report_root_t> node(*root, node_id);
        auto writer = profile::open_sorted_record_writer(node, profile::profiling_report_group_t::periodic_samples,
                                                         vm_uid_t{0}, unique_thread_id_t{1});
        std::mt19937_64 random(7);
        state.ResumeTiming();
        std::uint64_t offset = 0;
        for (std::uint64_t i = 0; i < entries; ++i) {
            const auto size = 30 + random() % 31;
            writer->append(static_cast<std::int64_t>(1000000 + i * 1000), i, {offset, size},
                           1 + random() % symbol_count);
            offset += size;
        }
        writer->close();
        state.PauseTiming();
        writer.reset();
        root->close();
        const mapped_file_t index(directory / "index.db");
        const auto contents = db::read::parse_db_metadata_file(db::no_features_policy(), index.span());
        for (const auto& [stream, l0] : contents.l0_index) {
            for (const auto& entry : l0) {
                block_bytes += entry.l1_offset.size;
            }
        }
        appended += entries;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(appended));
    state.counters["bytes_per_l1_entry"] = static_cast<double>(block_bytes) / static_cast<double>(appended);
}
BENCHMARK(sorted_record_writer_append)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace
