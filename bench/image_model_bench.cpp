// The image model: record lookups by address (10^3 to 10^6 records, random
// and ascending queries, hits and misses, one and two threads) beside
// std::upper_bound; loading an entry of 10^7 instructions; resolve_mapping
// from warm caches and on new paths under contention; source-line models
// over 10^6 slots. The anchor: lookups of 10^5 addresses of a compiled image
// (load, resolve, name, line, inlined subroutine) beside llvm-symbolizer
// on the same list, in one run.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/images/const_image_map.hpp"
#include "analysis/images/function_record_map.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "analysis/images/name_files.hpp"
#include "analysis/images/source_line_instruction_model.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/warning_tracker.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "elfdwarf/targets.hpp"

#include "../modules/core/tests/temporary_directory.hpp"
#include "testing/shell_text.hpp"

namespace {

using namespace vantor;
using namespace vantor::analysis::images;
using clock_type = std::chrono::steady_clock;

// Measures the image model from single lookups up to a whole symbolising run. The lookup
// benchmarks share generated records kept by count, while loading and source-line models read an
// entry that write_entry puts in a temporary directory. The resolve benchmarks share one
// process-wide fixture of images and interned paths, and each thread has its own image_map_t over
// a state shared with the others. The anchor compiles a generated C source, turns the image into
// an entry, times its own lookups by hand and then runs the external tool on the same addresses.
// Setup that fails aborts the process, so no figures come from a broken run.
double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A /proc/self/status figure in MiB.
double status_mib(const char* key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The key has to include the colon, as in "VmHWM:". What follows is blanks, a number and a
        // unit; stod skips the blanks and stops at the unit, so 204800 kB gives 200.
        if (line.starts_with(key)) {
            return std::stod(line.substr(std::string(key).size())) / 1024;
        }
    }
    // Also the answer when the file cannot be opened or has no such line.
    return 0;
}

// Bytes the allocator has handed out and not taken back, in MiB.
double heap_in_use_mib()
{
    const struct mallinfo2 info = mallinfo2();
    // Large blocks get mappings of their own, which glibc counts in hblkhd and not in uordblks; a
    // big vector would be missed without the second term.
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// --- record lookups ------------------------------------------------------

constexpr std::size_t queries_per_batch = 1 << 16;

// starts[i] and ends[i] bound record i as a half-open range and describe the same records as map,
// which lets BM_std_upper_bound work without it. The query lists are in random order.
struct lookup_fixture_t {
    std::unique_ptr<function_record_map_t> map;
    std::vector<std::uint64_t> ends; // address + size, in address order
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> hits;
    std::vector<std::uint64_t> misses;
};

// Records of 16 to 2 KiB bytes with gaps of 0 to 64 bytes, as in code.
const lookup_fixture_t& lookup_fixture(std::size_t count)
{
    static std::map<std::size_t, std::unique_ptr<lookup_fixture_t>> fixtures;
    static std::mutex mutex;
    // Benchmarks with two threads enter here together: one builds the fixture while the other
    // waits. The reference stays valid after the lock is released, since nothing erases an entry.
    const std::lock_guard lock(mutex);
    auto& fixture = fixtures[count];
    if (fixture != nullptr) {
        return *fixture;
    }
    fixture = std::make_unique<lookup_fixture_t>();
    // Seeded by the count, so each size has the same records and queries in every run.
    std::mt19937_64 random(count);
    std::vector<function_record_t> records(count);
    std::uint64_t address = 0x400000;
    for (std::size_t i = 0; i < count; ++i) {
        // A gap of 0, 16, 32 or 48 bytes, so about one record in four follows the one before
        // directly.
        address += (random() % 4) * 16;
        records[i].uid = static_cast<symbol_uid_t>(i + 1);
        records[i].address = address;
        records[i].file_offset = address - 0x400000;
        // Sizes run from 16 to 2,048 in steps of 16. None is zero, which the modulo for the hits
        // depends on.
        records[i].size = 16 + (random() % 128) * 16;
        address += records[i].size;
        fixture->starts.push_back(records[i].address);
        fixture->ends.push_back(address);
    }
    for (std::size_t q = 0; q < queries_per_batch; ++q) {
        const std::size_t i = random() % count;
        // Start plus something less than the size, so the address lies inside record i, its end
        // excluded.
        fixture->hits.push_back(fixture->starts[i] + random() % (fixture->ends[i] - fixture->starts[i]));
        // Before the first record, or in a gap (a record start one less
        // when there is no gap).
        fixture->misses.push_back(fixture->starts[i] - 1);
    }
    // Built last because the records are moved into it; starts and ends were copied out before.
    // The empty location and tables are enough, as the benchmarks ask for nothing but records by
    // address.
    fixture->map = std::make_unique<function_record_map_t>(
        image_instance_uid_t{3}, image_metadata_location_t{}, image_metadata_header_t{}, std::move(records),
        std::vector<region_t>{}, inline_name_table_t{}, source_file_map_t{}, 0, 0, 0, 0);
    return *fixture;
}

// Returns a copy, so sorting does not touch the fixture that other threads read. In ascending
// order, neighbouring queries reach neighbouring records and find them in the cache more often.
std::vector<std::uint64_t> queries_of(const lookup_fixture_t& fixture, bool hits, bool sorted)
{
    std::vector<std::uint64_t> queries = hits ? fixture.hits : fixture.misses;
    if (sorted) {
        std::sort(queries.begin(), queries.end());
    }
    return queries;
}

void BM_find_record_by_address(benchmark::State& state)
{
    const auto& fixture = lookup_fixture(static_cast<std::size_t>(state.range(0)));
    const auto queries = queries_of(fixture, state.range(2) != 0, state.range(1) != 0);
    for (auto _ : state) {
        std::uint64_t found = 0;
        for (const std::uint64_t q : queries) {
            // Counting the answers makes each lookup's result needed, so the compiler cannot drop
            // it.
            found += fixture.map->find_record_by_address(q).first != nullptr ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}

// The same answer from a binary search over the end addresses.
void BM_std_upper_bound(benchmark::State& state)
{
    const auto& fixture = lookup_fixture(static_cast<std::size_t>(state.range(0)));
    const auto queries = queries_of(fixture, state.range(2) != 0, state.range(1) != 0);
    for (auto _ : state) {
        std::uint64_t found = 0;
        for (const std::uint64_t q : queries) {
            // Finds the first end above q, which belongs to the one record that could hold q. With
            // records [0x400000, 0x400020) and [0x400030, 0x400040), q = 0x400020 selects the
            // second, whose start is above q: a miss. Past the last record the result is end(),
            // tested before starts is indexed.
            const auto it = std::upper_bound(fixture.ends.begin(), fixture.ends.end(), q);
            found +=
                it != fixture.ends.end() && fixture.starts[static_cast<std::size_t>(it - fixture.ends.begin())] <= q
                    ? 1
                    : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}

// Three sizes, two orders and two kinds of query make 12 cases, each with one and with two
// threads. The benchmarks read them by position: range(0) is records, range(1) sorted, range(2)
// hits.
void lookup_arguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"records", "sorted", "hits"});
    for (const std::int64_t records : {1'000, 100'000, 1'000'000}) {
        for (const std::int64_t sorted : {0, 1}) {
            for (const std::int64_t hits : {1, 0}) {
                benchmark->Args({records, sorted, hits});
            }
        }
    }
    benchmark->Threads(1)->Threads(2);
}
BENCHMARK(BM_find_record_by_address)->Apply(lookup_arguments);
BENCHMARK(BM_std_upper_bound)->Apply(lookup_arguments);

// --- loading -------------------------------------------------------------

// An entry of `symbols` A64 functions of `per_symbol` instructions, with
// lines changing every three instructions, an inlined call in each
// function, and frame rows changing after the prologue and before the
// epilogue.
image_metadata_location_t write_entry(const std::filesystem::path& root, std::uint64_t symbols,
                                      std::uint64_t per_symbol)
{
    // Laid out below root as in a capture directory, so that resolve_fixture_t can load the entry
    // by passing the same root to load_image_map.
    const std::filesystem::path directory = root / "db" / "image-metadata" / "libbig.so";
    std::filesystem::create_directories(directory);
    std::ofstream(root / "libbig.so") << "image";
    auto writer = make_image_metadata_writer(directory / functions_file_name, directory / opcodes_file_name, {});
    // Four bytes for each instruction; every symbol shares these bytes, and their number is also
    // the symbol's size.
    const std::vector<std::uint8_t> code(per_symbol * 4, 0x1f);
    // Reused for all symbols, as opcode is for all instructions. What is set up here stays the
    // same; each field that varies has to be assigned in the loops, or it keeps the value of the
    // one before.
    symbol_record_t symbol;
    symbol.size = code.size();
    symbol.stack_frame_size = 32;
    opcode_properties_t opcode;
    opcode.size = 4;
    opcode.valid = true;
    for (std::uint64_t s = 0; s < symbols; ++s) {
        symbol.names.name = "function_" + std::to_string(s);
        // Symbols lie back to back. With 100 instructions each takes 400 bytes, so symbol 2 starts
        // at 0x400320.
        symbol.address = 0x400000 + s * code.size();
        symbol.file_offset = symbol.address - 0x400000;
        // Files 1 to 50 in turn; 51 is left for the lines of inlined code.
        symbol.source_line_mapping = source_line_t{source_file_uid_t{1 + s % 50}, static_cast<std::uint32_t>(s)};
        writer->write_symbol(symbol, code);
        // One A64 region covers the whole symbol, and its opcodes follow with positions counted
        // from 0.
        writer->add_region(instruction_family_t::a64, code.size());
        for (std::uint64_t i = 0; i < per_symbol; ++i) {
            opcode.pos = i * 4;
            opcode.outer_source_line = {symbol.source_line_mapping->source_file_uid,
                                        static_cast<std::uint32_t>(s + i / 3)};
            // For 100 instructions these are 33 to 49, for 16 they are 5 to 7.
            const bool inlined = i >= per_symbol / 3 && i < per_symbol / 2;
            opcode.inlined_subroutine_uid =
                inlined ? inlined_subroutine_uid_t{1 + s % 100} : inlined_subroutine_uid_t{};
            opcode.inner_source_line =
                inlined ? source_line_t{source_file_uid_t{51}, static_cast<std::uint32_t>(i)} : source_line_t{};
            // Leaves out the first two and the last two instructions: of 100, 2 to 97 are in the
            // frame. Writing i + 2 avoids per_symbol - 2, which would wrap below zero for a very
            // short symbol.
            const bool in_frame = i >= 2 && i + 2 < per_symbol;
            // Register 31 is the stack pointer in A64 DWARF numbering. The offset of 32 inside the
            // frame agrees with stack_frame_size, and is 0 before the frame is set up and after it
            // is gone.
            opcode.cfa = {in_frame ? 32 : 0, 31, frame_location_t::type_t::register_offset};
            opcode.frame_pointer = {in_frame ? -32 : 0, 0,
                                    in_frame ? frame_location_t::type_t::frame_record_slot
                                             : frame_location_t::type_t::same_value};
            writer->add_opcode(opcode);
        }
    }
    writer->finish();
    inline_name_table_t inlines;
    // Has to name each uid that the opcodes use, 1 + s % 100, so it runs from 1 to 100; likewise
    // the sources below run to 51.
    for (std::uint64_t i = 1; i <= 100; ++i) {
        inlines[inlined_subroutine_uid_t{i}] = {"inline_" + std::to_string(i), ""};
    }
    write_inlines_xml(inlines, directory);
    source_name_table_t sources;
    for (std::uint64_t i = 1; i <= 51; ++i) {
        sources["/src/file" + std::to_string(i) + ".c"] = source_file_uid_t{i};
    }
    write_sources_xml(sources, directory, root / "libbig.so", "");
    return {directory, "libbig.so", ""};
}

void BM_load_10M_instructions(benchmark::State& state)
{
    vantor::testing::temporary_directory_t directory;
    // 100,000 functions of 100 instructions. The check on the slot count and the 1e7 and 1e5 of
    // the rates depend on these two numbers.
    const auto location = write_entry(directory.path(), 100'000, 100);
    const auto bytes = std::filesystem::file_size(location.metadata_dir / functions_file_name);
    const cancellation_predicate_t cancellation;
    warning_tracker_t warnings;
    double map_heap = 0;
    for (auto _ : state) {
        // The heap the map holds: RSS barely moves, as the allocator reuses
        // what writing the entry freed.
        const double before = heap_in_use_mib();
        const auto map = function_record_map_t::load(image_instance_uid_t{3}, location, cancellation, warnings);
        // Stops the clock while the map is still alive, as its heap cannot be measured later. The
        // map is destroyed at the end of the loop body, after ResumeTiming, so freeing it is part
        // of the time.
        state.PauseTiming();
        map_heap = std::max(map_heap, heap_in_use_mib() - before);
        // A load that fails or loses instructions would look fast, so it ends the run instead.
        if (map == nullptr || map->instruction_slot_count() != 10'000'000) {
            std::abort();
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["instructions_per_s"] =
        benchmark::Counter(1e7 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["records_per_s"] =
        benchmark::Counter(1e5 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["functions_bin_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["map_heap_MiB"] = map_heap;
    // The peak of the whole process, so it also covers writing the entry and any benchmark run
    // before.
    state.counters["peak_rss_MiB"] = status_mib("VmHWM:");
}
BENCHMARK(BM_load_10M_instructions)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- source-line models ----------------------------------------------------

void BM_source_line_models_1M_slots(benchmark::State& state)
{
    vantor::testing::temporary_directory_t directory;
    // 10,000 functions of 100 instructions make the 10^6 slots.
    const auto location = write_entry(directory.path(), 10'000, 100);
    const cancellation_predicate_t cancellation;
    warning_tracker_t warnings;
    const auto map = function_record_map_t::load(image_instance_uid_t{3}, location, cancellation, warnings);
    quiet_progress_monitor_factory_t quiet;
    std::size_t files = 0;
    for (auto _ : state) {
        // Empty at the start of each pass, so each one builds the models from nothing.
        std::optional<source_line_insn_models_t> models;
        // The C interface keeps the slots that have samples: one in ten.
        build_source_line_insn_models(*map, models, cancellation, quiet,
                                      [](instruction_slot_index_t slot) { return slot % 10 == 0; });
        files = models->size();
    }
    // Counts all slots, not just the tenth that the predicate keeps, since the rate is meant per
    // slot of the image.
    state.SetItemsProcessed(static_cast<std::int64_t>(map->instruction_slot_count()) * state.iterations());
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_source_line_models_1M_slots)->Unit(benchmark::kMillisecond);

// --- resolve_mapping -------------------------------------------------------

struct resolve_fixture_t {
    vantor::testing::temporary_directory_t directory;
    std::shared_ptr<const const_image_map_t> const_map;
    // Owns the paths that known and unknown point to, so it has to live as long as they do.
    vantor::analysis::db::executable_path_pool_storage_t paths;
    std::vector<const vantor::analysis::db::executable_path_t*> known;
    // Paths of no image, by thread.
    std::vector<std::vector<const vantor::analysis::db::executable_path_t*>> unknown;
    warning_tracker_t warnings;

    resolve_fixture_t()
    {
        write_entry(directory.path(), 16, 16);
        const cancellation_predicate_t cancellation;
        const_map = load_image_map(analysis::capture_directory_t{directory.path()}, {}, {}, warnings, cancellation);
        for (int i = 0; i < 16; ++i) {
            std::ostringstream path;
            // Sixteen directories, one file name: each path is distinct but ends in the name of
            // the image that write_entry made.
            path << "/system/lib" << i << "/libbig.so";
            known.push_back(paths.intern(path.str(), {}));
        }
        // One list for each thread of the largest run, Threads(4). A higher thread count needs
        // more lists, as the thread index selects one.
        unknown.resize(4);
        for (std::size_t t = 0; t < unknown.size(); ++t) {
            for (int i = 0; i < 100'000; ++i) {
                std::ostringstream path;
                // Thread and number are both in the name, so no two threads ask for the same path.
                path << "/data/app/com.example.app-AbC==/lib/t" << t << "_" << i << ".so";
                unknown[t].push_back(paths.intern(path.str(), {}));
            }
        }
    }
};

resolve_fixture_t& resolve_fixture()
{
    // A function's static is initialised by one thread while others wait, which the benchmarks
    // with several threads rely on.
    static resolve_fixture_t fixture;
    return fixture;
}

// Every resolution a hit in the task's own caches: no lock, so tasks sharing
// the state do not slow each other down.
void BM_resolve_mapping_warm(benchmark::State& state)
{
    auto& fixture = resolve_fixture();
    // Shared by all threads, whereas the map and its caches below belong to one thread.
    static std::shared_ptr<image_map_mutable_state_t> shared = make_image_map_mutable_state();
    image_map_t map(fixture.warnings, fixture.const_map, shared);
    // Asks beforehand for the same path, vm and address as the timed loop, so the loop finds each
    // answer cached.
    for (const auto* path : fixture.known) {
        map.resolve_mapping(path, vm_uid_t{1}, 0x400010);
    }
    std::uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.resolve_mapping(fixture.known[i++ % fixture.known.size()], vm_uid_t{1}, 0x400010));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_resolve_mapping_warm)->Threads(1)->Threads(2)->Threads(4);

// Every resolution a miss on a new path: the package-name search, the state's
// lock and a new empty record map, with 1, 2 and 4 tasks sharing the state.
void BM_resolve_mapping_cold(benchmark::State& state)
{
    auto& fixture = resolve_fixture();
    static std::shared_ptr<image_map_mutable_state_t> shared;
    // A new state for each run: the path lists start again at 0, and in the old state those paths
    // would already be known.
    if (state.thread_index() == 0) {
        shared = make_image_map_mutable_state();
    }
    std::unique_ptr<image_map_t> map;
    std::size_t next = 0;
    const auto& paths = fixture.unknown[static_cast<std::size_t>(state.thread_index())];
    for (auto _ : state) {
        // Made inside the loop because threads wait for each other at its start; before that,
        // another thread could read shared while thread 0 is still setting it. The cost falls on
        // the first of 50,000 iterations.
        if (map == nullptr) {
            map = std::make_unique<image_map_t>(fixture.warnings, fixture.const_map, shared);
        }
        benchmark::DoNotOptimize(map->resolve_mapping(paths[next++], vm_uid_t{1}, 0x10));
    }
    state.SetItemsProcessed(state.iterations());
}
// The fixed count keeps next inside the 100,000 paths of a thread; left to choose, the library
// could ask for more.
BENCHMARK(BM_resolve_mapping_cold)->Iterations(50'000)->Threads(1)->Threads(2)->Threads(4);

// --- anchor against llvm-symbolizer ---------------------------------------

std::string anchor_source()
{
    std::ostringstream source;
    for (int i = 0; i < 1500; ++i) {
        // Shifts go from 1 to 13 and the odd multipliers all differ, so no two bodies are alike:
        // mix20 shifts by 8 and multiplies by 41. Forced inlining gives the step functions inlined
        // subroutines to look up.
        source << "static inline __attribute__((always_inline)) unsigned mix" << i << "(unsigned v) { v ^= v >> "
               << 1 + i % 13 << "; return v * " << 2 * i + 1 << "u; }\n";
    }
    for (int i = 0; i < 1500; ++i) {
        // Each function inlines three mix functions, with the modulo keeping the numbers below
        // 1500: step200 uses mix200, mix700 and mix1000. noinline keeps each one a symbol of its
        // own.
        source << "__attribute__((noinline)) unsigned step" << i << "(unsigned v, unsigned n) {\n"
               << "  for (unsigned k = 0; k < n; ++k) { v = mix" << i << "(v) + mix" << (i * 11) % 1500 << "(k); }\n"
               << "  return v ^ mix" << (i * 5) % 1500 << "(n);\n}\n";
    }
    return source.str();
}

// The command goes through the shell, so callers may redirect but have to quote paths. Any nonzero
// status aborts.
void run_command(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::abort();
    }
}

using vantor::testing::shell_quoted;

void BM_anchor_lookups_vs_llvm_symbolizer(benchmark::State& state)
{
    vantor::testing::temporary_directory_t directory;
    const analysis::capture_directory_t capture{directory.path()};
    std::filesystem::create_directories(capture.debug_files_directory());
    std::ofstream(directory.path() / "anchor.c") << anchor_source();
    const auto image = capture.images_directory() / "libanchor.so";
    // Debug information supplies the lines and inlined calls. The no-partition flag keeps gcc from
    // splitting cold blocks off a function, so each one stays in one piece.
    run_command("gcc-12 -g -O2 -fno-reorder-blocks-and-partition -fPIC -shared -o " + shell_quoted(image) + " " +
                shell_quoted(directory.path() / "anchor.c"));
    elfdwarf::initialize_targets();
    quiet_progress_monitor_t monitor;
    elfdwarf::image_progress_t progress(monitor);
    // Writes the entry that load_image_map reads below. It happens once, outside the timed part.
    if (!elfdwarf::process_capture_images(capture, {"libanchor.so"}, true, false, progress, [] { return false; })) {
        std::abort();
    }

    // 10^5 instruction starts, drawn from the entry.
    const cancellation_predicate_t cancellation;
    warning_tracker_t warnings;
    std::vector<std::uint64_t> addresses;
    {
        const auto map = load_image_map(capture, {}, {}, warnings, cancellation);
        const function_record_map_t* frm = (*map)[image_instance_uid_t{3}];
        std::vector<std::uint64_t> starts;
        for (const auto& record : frm->symbols()) {
            for (const auto& region : frm->regions_of(record)) {
                for (const auto& range : region.frame_location_ranges) {
                    // A range's position counts from its region and the region's start from the
                    // record, so all three add up to an address.
                    starts.push_back(record.address + region.start + range.pos);
                }
            }
        }
        std::mt19937_64 random(5);
        for (int i = 0; i < 100'000; ++i) {
            // Drawn with repetition from a fixed seed, so each run asks for the same list; starts
            // must not be empty.
            addresses.push_back(starts[random() % starts.size()]);
        }
    }
    {
        // The scope closes the list before the symbolizer, a separate process, reads it.
        std::ofstream list(directory.path() / "addresses");
        for (const auto address : addresses) {
            list << "0x" << std::hex << address << "\n";
        }
        std::ofstream(directory.path() / "one") << "0x" << std::hex << addresses.front() << "\n";
    }

    vantor::analysis::db::executable_path_pool_storage_t paths;
    // Ends in the image's file name, which is what links this path to the entry.
    const auto* path = paths.intern("/system/lib64/libanchor.so", {});
    double ours = 0;
    std::uint64_t answered = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        // Loading is inside the measured time because the symbolizer also has to open and read its
        // image in each run.
        const auto const_map = load_image_map(capture, {}, {}, warnings, cancellation);
        image_map_t map(warnings, const_map, make_image_map_mutable_state());
        for (const std::uint64_t address : addresses) {
            const function_record_map_t* frm = map.resolve_mapping(path, vm_uid_t{1}, address).first;
            const auto [record, offset] = frm->find_record_by_address(address);
            if (record == nullptr) {
                continue;
            }
            const region_t* region = frm->find_region(*record, offset);
            const source_line_range_t* lines = region->find_source_lines(offset);
            const inlined_subroutine_range_t* inlined = region->find_inlined_subroutine(offset);
            // An address may have no line or no inlined call; the name lookups are then skipped
            // and the pointer stays null.
            const source_file_t* file =
                lines == nullptr ? nullptr : frm->get_source_file(lines->outer_source_line.source_file_uid);
            const symbol_names_t* inline_name =
                inlined == nullptr ? nullptr : frm->get_inlined_subroutine(inlined->inlined_subroutine_uid);
            benchmark::DoNotOptimize(record->names.name.data());
            benchmark::DoNotOptimize(file);
            benchmark::DoNotOptimize(inline_name);
            ++answered;
        }
        // Overwritten in each pass, so the rates below come from the last one, while the library
        // averages the times it is given here.
        ours = seconds_since(start);
        state.SetIterationTime(ours);
    }
    const std::string symbolizer = "llvm-symbolizer-19 --inlining --obj=" + shell_quoted(image) + " < ";
    auto start = clock_type::now();
    // One address shows what starting the tool and reading the image cost. It is reported beside
    // the full run and not subtracted from it.
    run_command(symbolizer + shell_quoted(directory.path() / "one") + " > /dev/null");
    const double startup = seconds_since(start);
    start = clock_type::now();
    run_command(symbolizer + shell_quoted(directory.path() / "addresses") + " > /dev/null");
    const double theirs = seconds_since(start);
    state.counters["ours_addresses_per_s"] = static_cast<double>(addresses.size()) / ours;
    state.counters["symbolizer_addresses_per_s"] = static_cast<double>(addresses.size()) / theirs;
    state.counters["symbolizer_startup_s"] = startup;
    state.counters["symbolizer_over_ours"] = theirs / ours;
    // Summed over all passes, hence the division; 100,000 means that each address found a record.
    state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_anchor_lookups_vs_llvm_symbolizer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
