// The metadata documents on the report-open path and the generators' hot
// calls:
// - reading a kernel-symbols.xml of 200,000 symbols;
// - find_containing_symbol at 10^5 and 10^6 symbols, beside std::upper_bound
//   (with the same 16 KiB cap) over the same sorted addresses and queries;
//   the ratio of the two is the Eytzinger layout's gain;
// - 10^6 intern calls (10^4 distinct paths) and 10^5 add_mapping calls;
// - building the whole metadata model with 50,000 paths and 5,000 threads.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/db/read/db_metadata_model.hpp"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_applications_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/db/write/metadata/executable_path_map.hpp"
#include "analysis/db/write/metadata/executable_path_pool.hpp"
#include "temporary_directory.hpp"

namespace {

using namespace vantor;
using namespace vantor::analysis::db;

// Each benchmark prepares its input before the timing loop, so the time covers the measured calls
// plus whatever the loop body itself builds and destroys. The symbol benchmarks write generated
// symbols to a scratch directory and read them back through the library's own reader. The two
// lookup benchmarks take their data from one cached fixture per symbol count, so both answer
// identical queries. Random generators have fixed seeds, which keeps the input equal from run to
// run.
constexpr std::size_t queries_per_batch = 1 << 16;
constexpr std::uint64_t kernel_base = 0xffff800010000000;

using scratch_directory_t = vantor::testing::temporary_directory_t;

// Symbols 16 to 4096 bytes apart, like a kernel's text.
std::vector<ds::lnx::kallsyms_entry_t> kernel_symbols(std::size_t count)
{
    std::mt19937_64 random(count);
    std::vector<ds::lnx::kallsyms_entry_t> symbols(count);
    std::uint64_t address = kernel_base;
    for (std::size_t i = 0; i < count; ++i) {
        // Each step adds 16 to 4111, so the addresses strictly ascend without duplicates, as
        // std::upper_bound needs later, and the first one lies above kernel_base.
        address += 16 + random() % 4096;
        // One symbol in eight carries a module name and the rest an empty one: symbol 8 gets
        // "module8", symbol 56 gets "module6".
        symbols[i] = {i % 8 == 0 ? "module" + std::to_string(i % 50) : "", "symbol_" + std::to_string(i), address,
                      ds::lnx::kallsyms_entry_type_t::text_global};
    }
    return symbols;
}

// Everything goes under VM 0, the id that find_containing_symbol must pass to reach these symbols.
// An empty list is a valid argument here; the whole-model benchmark passes one.
void write_kernel_symbols(const std::filesystem::path& directory, const std::vector<ds::lnx::kallsyms_entry_t>& symbols)
{
    write::kernel_symbols_metadata_writer_t writer;
    writer.add_module(vm_uid_t{0}, symbols);
    writer.save(directory);
}

void kernel_symbols_read_200k(benchmark::State& state)
{
    const scratch_directory_t directory;
    write_kernel_symbols(directory.path(), kernel_symbols(200000));
    for (auto _ : state) {
        auto metadata = read::read_kernel_symbols_metadata(directory.path());
        benchmark::DoNotOptimize(metadata);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 200000));
}

struct lookup_fixture_t {
    read::kernel_symbols_metadata_t metadata;
    std::vector<std::uint64_t> addresses;
    std::vector<std::uint64_t> queries;
};

// Builds the fixture on the first request for a count and returns the cached one afterwards, since
// the library may call a benchmark function several times while it settles the iteration count.
// The unique_ptr keeps the returned reference valid when further counts are added. The count must
// not be zero, because the span is taken from the last address.
const lookup_fixture_t& lookup_fixture(std::size_t count)
{
    static std::map<std::size_t, std::unique_ptr<lookup_fixture_t>> fixtures;
    auto& fixture = fixtures[count];
    if (!fixture) {
        const auto symbols = kernel_symbols(count);
        const scratch_directory_t directory;
        write_kernel_symbols(directory.path(), symbols);
        fixture = std::make_unique<lookup_fixture_t>(
            lookup_fixture_t{read::read_kernel_symbols_metadata(directory.path()), {}, {}});
        for (const auto& symbol : symbols) {
            fixture->addresses.push_back(symbol.start_address);
        }
        std::mt19937_64 random(count + 1);
        // Queries run from kernel_base to 0x7fff past the last symbol's start, so a few fall below
        // the first symbol or beyond the capped extent of the last, and misses are measured too.
        const std::uint64_t span = fixture->addresses.back() - kernel_base + 0x8000;
        fixture->queries.resize(queries_per_batch);
        for (auto& query : fixture->queries) {
            query = kernel_base + random() % span;
        }
    }
    return *fixture;
}

void find_containing_symbol(benchmark::State& state)
{
    const auto& fixture = lookup_fixture(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t found = 0;
        for (const std::uint64_t query : fixture.queries) {
            // Summing the hits gives every lookup a used result, so the compiler can't drop the
            // calls.
            found += fixture.metadata.find_containing_symbol(vm_uid_t{0}, query) != nullptr;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries_per_batch));
}

void std_upper_bound_containing(benchmark::State& state)
{
    const auto& fixture = lookup_fixture(static_cast<std::size_t>(state.range(0)));
    const auto& addresses = fixture.addresses;
    for (auto _ : state) {
        std::size_t found = 0;
        for (const std::uint64_t query : fixture.queries) {
            // Finds the first start above the query, so the entry before it is the last start at
            // or below it; a query equal to a start belongs to that symbol.
            const auto next = std::upper_bound(addresses.begin(), addresses.end(), query);
            if (next == addresses.begin()) {
                continue;
            }
            const std::uint64_t start = *(next - 1);
            // A symbol ends at the next start or at the cap, whichever is nearer. With starts
            // 0x1000 and 0x1800 the limit is 0x800, so query 0x17ff, at distance 0x7ff, is inside.
            // For the last symbol, 0 - start wraps to a huge unsigned value and the cap decides.
            // Generated gaps stay below the cap, so it matters only there.
            const std::uint64_t limit =
                std::min<std::uint64_t>((next == addresses.end() ? 0 : *next) - start, read::max_kernel_symbol_extent);
            found += query - start < limit;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries_per_batch));
}

void intern_1m(benchmark::State& state)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 10000; ++i) {
        paths.push_back("/system/lib64/vendor/hw/libexample_" + std::to_string(i) + ".so");
    }
    const build_id_t build_id = build_id_t::from_hex_string("0123456789abcdef0123456789abcdef01234567");
    for (auto _ : state) {
        // A fresh pool per iteration makes the first 10,000 calls meet new paths and the other
        // 990,000 meet repeats.
        write::executable_path_pool_t pool;
        for (std::size_t i = 0; i < 1000000; ++i) {
            // 7919 shares no factor with 10,000, so the index visits every path once before
            // repeating, in a scattered order: 0, 7919, 5838, 3757.
            benchmark::DoNotOptimize(pool.intern(paths[(i * 7919) % paths.size()], build_id));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000000));
}

// 10^5 calls spread over range(0) processes: one process holding them all is
// the worst case for the vector of records; real processes map hundreds to a
// few thousand images.
void add_mapping_100k(benchmark::State& state)
{
    const auto process_count = static_cast<std::size_t>(state.range(0));
    // The pool is declared outside the loop because the calls hold pointers to its entries.
    write::executable_path_pool_t pool;
    std::vector<const executable_path_t*> images;
    for (int i = 0; i < 64; ++i) {
        images.push_back(pool.intern("/lib/lib" + std::to_string(i) + ".so", {}));
    }
    std::mt19937_64 random(100000);
    struct call_t {
        std::size_t process;
        std::uint64_t offset, start, length;
        const executable_path_t* entry;
    };
    std::vector<call_t> calls(100000);
    // Gives each process about twice as many pages as it gets calls: 200,000 pages for one
    // process, 2,000 for each of 100. Mappings are 1 to 16 pages long, so many overlap, at the
    // same density for either argument.
    const std::uint64_t pages = 2 * calls.size() / process_count;
    for (auto& call : calls) {
        const std::uint64_t page = random() % pages;
        call = {random() % process_count, (random() % 16) << 12, 0x7f0000000000 + (page << 12),
                (1 + random() % 16) << 12, images[random() % images.size()]};
    }
    for (auto _ : state) {
        // Maps start empty in each iteration; otherwise later iterations would add to ones already
        // filled.
        std::vector<write::executable_path_map_t> maps(process_count);
        for (const auto& call : calls) {
            maps[call.process].add_mapping(call.offset, call.start, call.length, call.entry);
        }
        benchmark::DoNotOptimize(maps.front().mappings().size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * calls.size()));
}

void metadata_model_50k_paths_5k_threads(benchmark::State& state)
{
    const scratch_directory_t directory;
    write::executable_path_pool_t pool;
    write::executable_paths_metadata_writer_t paths(build_id_t{});
    for (int i = 0; i < 50000; ++i) {
        // The index in the file name makes all 50,000 paths distinct, though they share 100
        // application directories and one build id.
        const auto* entry = pool.intern("/data/app/com.example.app" + std::to_string(i % 100) + "/lib/arm64/lib" +
                                            std::to_string(i) + ".so",
                                        build_id_t::from_hex_string("00112233445566778899aabbccddeeff00112233"));
        paths.add_path(*entry, i % 3 == 0);
    }
    paths.save(directory.path());
    analysis::model::generic_process_model_t processes;
    for (std::uint64_t p = 0; p < 500; ++p) {
        const auto upid = unique_process_id_t{1000000 + p};
        processes.add_process(upid, vm_uid_t{0}, static_cast<std::uint32_t>(p + 100), std::nullopt,
                              "process " + std::to_string(p));
        for (std::uint64_t t = 0; t < 10; ++t) {
            // Thread ids must not collide across processes: p * 10 + t + 1 gives process 0 the ids
            // 1 to 10 and process 1 the ids 11 to 20.
            processes.add_thread(upid, unique_thread_id_t{p * 10 + t + 1}, static_cast<std::uint32_t>(p * 10 + t),
                                 false, false, false, "thread", static_cast<std::int64_t>(t), 1000);
        }
    }
    write::applications_metadata_writer_t(processes).save(directory.path());
    // Kernel symbols are written but left empty, so their volume adds nothing to the time measured
    // here.
    write_kernel_symbols(directory.path(), {});
    const state_metadata_t state_record{"bench", "", 0, 0, false, false, true};
    for (auto _ : state) {
        read::db_metadata_model_t model(directory.path(), state_record);
        benchmark::DoNotOptimize(model);
    }
}

} // namespace

BENCHMARK(kernel_symbols_read_200k)->Unit(benchmark::kMillisecond);
BENCHMARK(find_containing_symbol)->Arg(100000)->Arg(1000000);
// The arguments must match those of find_containing_symbol, or the two timings can't be compared
// size by size.
BENCHMARK(std_upper_bound_containing)->Arg(100000)->Arg(1000000);
BENCHMARK(intern_1m)->Unit(benchmark::kMillisecond);
BENCHMARK(add_mapping_100k)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(metadata_model_50k_paths_5k_threads)->Unit(benchmark::kMillisecond);
