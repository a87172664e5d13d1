// The jitdump reader in MB/s and records/s, over a dump node writes with
// --perf-prof and over a synthetic 100 MB dump; lookups in a map of 10^5
// entries, in one generation and in many; and the reading of a real
// recording's jitted code against perf's own: our parse plus a lookup of
// every sample beside `perf inject --jit` and `perf script` on the same
// perf.data (the ratio of the two is the figure to compare); and the writing
// of jitted code metadata in symbols/s.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/images/detail/jitdump_metadata_writer.hpp"
#include "jitdump/jitdump_parser.hpp"
#include "jitdump/jitdump_records.hpp"
#include "temporary_directory.hpp"
#include "testing/jitdump_writer.hpp"

namespace {

namespace enc = vantor::testing::jitdump;
using vantor::jitdump::jitted_code_map_t;

// Runs the command in a subshell, appending stdout and stderr to output when one is given. The
// result is true only if the pipe opened and the command exited with status zero.
bool run(const std::string& command, std::string* output = nullptr)
{
    // The parentheses put a whole "a && b" chain under the one 2>&1; without them the redirection
    // would bind to the last command alone. A redirection inside the command still wins for its
    // own part.
    FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    char buffer[65536];
    std::size_t got = 0;
    // The pipe is drained even when output is null, because a child that fills an unread pipe
    // would block, and closing early could kill it with SIGPIPE and spoil the exit status.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output != nullptr) {
            output->append(buffer, got);
        }
    }
    return ::pclose(pipe) == 0;
}

// One line of perf script's output, with time in nanoseconds. The three fields are what
// lookup_code_entry takes, in the same order.
struct sample_t {
    std::uint32_t pid;
    std::uint64_t time;
    std::uint64_t ip;
};

// One node run under perf record, shared by every benchmark below.
struct node_recording_t {
    // The dump, the perf data and the injected recording are all paths in this directory, so it
    // has to live as long as they are used.
    vantor::testing::temporary_directory_t directory;
    std::filesystem::path dump;
    std::filesystem::path perf_data;
    std::uint64_t dump_size = 0;
    std::int64_t records = 0;
    std::vector<sample_t> samples;
    // Empty means the recording succeeded. After a failure the constructor returns early and the
    // other fields stay unfilled, so a benchmark must check this before it touches them.
    std::string problem;

    node_recording_t()
    {
        // The script stops after 1000 ms of wall time rather than after a fixed amount of work, so
        // a slow and a fast machine record for about as long.
        vantor::testing::write_text_file(directory / "work.js",
                                         "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }\n"
                                         "let sum = 0; const end = Date.now() + 1000;\n"
                                         "while (Date.now() < end) { sum += fib(18); }\n");
        perf_data = directory / "perf.data";
        std::string output;
        // The cd matters because node puts its jit dump in the working directory. Clock 1 is
        // CLOCK_MONOTONIC, the clock of the dump's timestamps, without which samples and code
        // loads could not be compared in time. The cpu-clock period is in nanoseconds, so 100000
        // gives a sample every 0.1 ms, about 10000 per CPU second.
        if (!run("cd '" + directory.path().string() + "' && perf record -q -k 1 -e cpu-clock -c 100000 -o '" +
                     perf_data.string() + "' node --perf-prof --perf-prof-unwinding-info work.js",
                 &output)) {
            problem = "perf record with node failed: " + output;
            return;
        }
        // The dump's name holds the process id, which is not known here, so the file is found by
        // its prefix.
        for (const auto& item : std::filesystem::directory_iterator(directory.path())) {
            if (item.path().filename().string().starts_with("jit-")) {
                dump = item.path();
            }
        }
        dump_size = std::filesystem::file_size(dump);
        std::string script;
        // Stderr is dropped inside the command, before run merges the two streams, so warnings do
        // not land among the sample lines.
        run("perf script --ns -F pid,time,ip -i '" + perf_data.string() + "' 2>/dev/null", &script);
        std::istringstream in(script);
        for (std::string line; std::getline(in, line);) {
            sample_t sample{};
            unsigned long long seconds = 0;
            unsigned long long nanoseconds = 0;
            unsigned long long ip = 0;
            // With --ns the fraction has nine digits and can be read as a whole number of
            // nanoseconds: "4242 12.000000345: 7f00" gives 12 and 345, so time becomes
            // 12000000345. A line that does not yield all four values is skipped.
            if (std::sscanf(line.c_str(), "%u %llu.%llu: %llx", &sample.pid, &seconds, &nanoseconds, &ip) == 4) {
                sample.time = seconds * 1'000'000'000 + nanoseconds;
                sample.ip = ip;
                samples.push_back(sample);
            }
        }
        records = count_records(dump);
    }

    // Walks the record headers without the parser, so the records/s figure does not depend on the
    // code being measured.
    static std::int64_t count_records(const std::filesystem::path& path)
    {
        const std::string bytes = vantor::testing::read_text_file(path);
        std::int64_t count = 0;
        // Records start after the 40-byte file header, and each opens with a 16-byte header whose
        // second 32-bit word is the record's total size. A tail shorter than 16 bytes is not
        // counted.
        for (std::size_t at = 40; at + 16 <= bytes.size(); ++count) {
            std::uint32_t size = 0;
            std::memcpy(&size, bytes.data() + at + 4, 4);
            // A size below 16 cannot even cover the record's own header, and zero would keep the
            // loop in place forever. Adding the whole file length ends the walk, with that record
            // still counted.
            at += size < 16 ? bytes.size() : size;
        }
        return count;
    }
};

const node_recording_t& node_recording()
{
    // Recorded on the first call, so a run filtered to other benchmarks does not start node or
    // perf. A failed recording is kept too and is not tried again.
    static const node_recording_t recording;
    return recording;
}

// About 100 MB of what a long-running JIT writes: debug information, a load
// and unwinding data per function, code allocated upward through a code
// space that is reused once it is full (so regions are loaded over old ones).
struct synthetic_dump_t {
    vantor::testing::temporary_directory_t directory;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::int64_t records = 0;

    synthetic_dump_t()
    {
        // The fixed seed gives the same code sizes in each run, so figures from different runs
        // stay comparable.
        std::mt19937_64 random(100);
        enc::jitdump_writer_t file(vantor::byte_order_t::little_endian, {.elf_mach = enc::elf_mach_aarch64});
        constexpr std::uint64_t code_space = 64 << 20;
        std::uint64_t next = 0;
        std::uint64_t time = 1;
        for (std::uint64_t index = 0; file.size() < (std::uint64_t{100} << 20); ++index) {
            // Sizes run from 64 to 64 + 63 * 16 = 1072 bytes in steps of 16. The minimum of 64
            // keeps the debug entry at address + 32 inside the function.
            const std::size_t code_size = 64 + (random() % 64) * 16;
            // A function that would cross the end of the 64 MiB space starts again at its
            // beginning, so no region straddles the end and later loads land on older addresses.
            if (next + code_size > code_space) {
                next = 0;
            }
            const std::uint64_t address = 0x7f0000000000 + next;
            next += code_size;
            // One function in four has line information. It goes before the load of the same
            // address, as the jitdump format requires of debug records.
            if (index % 4 == 0) {
                file.debug_info(time, {.code_addr = address,
                                       .entries = {{address, 10, 0, "/app/src/module.js"},
                                                   {address + 16, 11, 0, "/app/src/module.js"},
                                                   {address + 32, 14, 2, "/app/src/inlined.js"}}});
                ++records;
            }
            enc::code_load_t load{.pid = 4242,
                                  .tid = 4243,
                                  .vma = address,
                                  .code_addr = address,
                                  .code_index = index,
                                  .name = "JS:*function_" + std::to_string(index)};
            // The fill byte is the low byte of the index, so function 257 is filled with 1.
            load.code.assign(code_size, static_cast<std::uint8_t>(index));
            // Time advances once per function, so a load over a reused address is later than the
            // load it replaces.
            file.code_load(time++, load);
            file.unwinding_info(time, {.eh_frame_hdr_size = 20, .mapped_size = 64, .data = enc::bytes_t(64)});
            // The load and the unwinding record; debug records are counted where they are written.
            // Four consecutive functions thus make 9 records.
            records += 2;
        }
        path = directory / "jit-4242.dump";
        enc::write_file(path, file.bytes());
        size = file.size();
    }
};

void parse_jitdump_files_node_dump(benchmark::State& state)
{
    const node_recording_t& recording = node_recording();
    if (!recording.problem.empty()) {
        state.SkipWithError(recording.problem.c_str());
        return;
    }
    // The map is built and destroyed inside the loop, so the time covers freeing it as well as
    // parsing.
    for (auto _ : state) {
        jitted_code_map_t map = vantor::jitdump::parse_jitdump_files({recording.dump});
        benchmark::DoNotOptimize(map);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(recording.dump_size));
    state.SetItemsProcessed(state.iterations() * recording.records);
}
// Wall time is used because parsing includes reading the file, and waiting for the disk would not
// show in CPU time.
BENCHMARK(parse_jitdump_files_node_dump)->Unit(benchmark::kMillisecond)->UseRealTime();

void parse_jitdump_files_synthetic_100mb(benchmark::State& state)
{
    // The library may call this function several times while it settles on an iteration count; the
    // static keeps the dump from being generated again each time.
    static const synthetic_dump_t dump;
    for (auto _ : state) {
        jitted_code_map_t map = vantor::jitdump::parse_jitdump_files({dump.path});
        benchmark::DoNotOptimize(map);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(dump.size));
    state.SetItemsProcessed(state.iterations() * dump.records);
}
BENCHMARK(parse_jitdump_files_synthetic_100mb)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10^5 regions of 0x100 bytes in rounds of `per_generation`: each round loads
// the same addresses again, so each round is a generation of its own.
jitted_code_map_t map_of_generations(std::uint64_t per_generation)
{
    constexpr std::uint64_t entries = 100000;
    vantor::jitdump::jitdump_records_t records;
    records.set_file_header({});
    // With per_generation 1000, entry 1000 returns to address 0x10000 at time 1000, and the 100000
    // entries make 100 rounds. The index doubles as timestamp and code index, so later rounds are
    // newer.
    for (std::uint64_t i = 0; i < entries; ++i) {
        records.add_code_load(
            {0, 0, i},
            {.pid = 1, .code_addr = 0x10000 + (i % per_generation) * 0x100, .code_size = 0x100, .code_index = i});
    }
    // Has to come after the last add_code_load and before take_map, which is called on an rvalue
    // and uses the records up.
    records.process_pending_records();
    return std::move(records).take_map({});
}

void lookup_code_entry(benchmark::State& state)
{
    const auto per_generation = static_cast<std::uint64_t>(state.range(0));
    const jitted_code_map_t map = map_of_generations(per_generation);
    std::mt19937_64 random(7);
    // The queries are drawn before timing starts, so the loop does not pay for the random
    // generator.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> queries(4096);
    for (auto& [time, address] : queries) {
        // Times span all the loads and addresses stay within one round: for 1000 regions, offsets
        // 0 to 0x3e7ff. A query can be earlier than the first load of its region, so lookups
        // without a result are part of the mix.
        time = random() % 100000;
        address = 0x10000 + random() % (per_generation * 0x100);
    }
    std::size_t next = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        const auto& [time, address] = queries[next++ % queries.size()];
        found += map.lookup_code_entry(1, time, address) != nullptr;
    }
    benchmark::DoNotOptimize(found);
    // Taken from the finished map rather than computed from the argument, so it shows how the map
    // really split the loads. The key 1 is the pid given to each load.
    state.counters["generations"] = static_cast<double>(map.timelines().at(1).generations.size());
    state.SetItemsProcessed(state.iterations());
}
// The arguments are regions per round, which makes 1, 100 and 1000 rounds of the same 100000
// entries.
BENCHMARK(lookup_code_entry)->Arg(100000)->Arg(1000)->Arg(100);

// Ours: read the dump and name every sample of the recording.
void node_recording_our_parse_and_lookups(benchmark::State& state)
{
    const node_recording_t& recording = node_recording();
    if (!recording.problem.empty()) {
        state.SkipWithError(recording.problem.c_str());
        return;
    }
    std::size_t named = 0;
    for (auto _ : state) {
        const jitted_code_map_t map = vantor::jitdump::parse_jitdump_files({recording.dump});
        // Reset in each iteration, so the "jitted" counter is the count of a single pass and does
        // not grow with the iterations.
        named = 0;
        for (const sample_t& sample : recording.samples) {
            // A sample outside jitted code finds no entry; it adds to "samples" but not to
            // "jitted".
            named += map.lookup_code_entry(sample.pid, sample.time, sample.ip) != nullptr;
        }
        benchmark::DoNotOptimize(named);
    }
    state.counters["samples"] = static_cast<double>(recording.samples.size());
    state.counters["jitted"] = static_cast<double>(named);
}
BENCHMARK(node_recording_our_parse_and_lookups)->Unit(benchmark::kMillisecond)->UseRealTime();

// perf's: write the jitted images and the injected recording, then name
// every sample.
void node_recording_perf_inject_and_script(benchmark::State& state)
{
    const node_recording_t& recording = node_recording();
    if (!recording.problem.empty()) {
        state.SkipWithError(recording.problem.c_str());
        return;
    }
    const std::string injected = (recording.directory / "perf.jit.data").string();
    // The && keeps perf script from reading an injected file that was not completed. Its listing
    // goes to /dev/null, so the time does not include passing the text through run's pipe.
    const std::string command = "perf inject --jit -i '" + recording.perf_data.string() + "' -o '" + injected +
                                "' && perf script --ns -F pid,time,ip,sym,dso -i '" + injected + "' > /dev/null";
    for (auto _ : state) {
        if (!run(command)) {
            state.SkipWithError("perf inject --jit failed");
            // SkipWithError does not leave the loop by itself, so the return is needed.
            return;
        }
    }
    state.counters["samples"] = static_cast<double>(recording.samples.size());
}
// The work happens in child processes, whose CPU time is not charged to this one, so only wall
// time is meaningful. The count is fixed at 3 instead of being chosen by the library.
BENCHMARK(node_recording_perf_inject_and_script)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 10^4 AArch64 functions of 256 bytes, a line every 16 bytes, every other
// function with inlined code and extra lines.
void write_jitdump_metadata_symbols(benchmark::State& state)
{
    namespace images = vantor::analysis::images;
    constexpr std::size_t count = 10000;
    constexpr std::size_t code_size = 256;
    // One buffer holds the code of all the symbols back to back. Each symbol.code is a span into
    // it, so it must outlive them.
    static const std::vector<std::uint8_t> code(code_size * count, 0xd5);
    std::vector<vantor::analysis::profile::resolved_jitted_symbol_t> symbols(count);
    std::vector<std::string> names(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto& symbol = symbols[i];
        names[i] = "JS:*function_" + std::to_string(i) + " /app/src/module.js:" + std::to_string(i);
        symbol.symbol_uid = i + 1;
        symbol.file_offset = i * code_size;
        symbol.code_address = 0x7f0000000000 + i * code_size;
        symbol.elf_machine = 183;
        symbol.name = names[i];
        symbol.code = std::span(code).subspan(i * code_size, code_size);
        symbol.debug_info.emplace().code_addr = symbol.code_address;
        for (std::uint64_t offset = 0; offset < code_size; offset += 16) {
            // In odd functions the offsets 32, 96, 160 and 224 are marked, 4 of the 16 line
            // entries; even functions have none.
            const bool inlined = i % 2 == 1 && offset % 64 == 32;
            symbol.debug_info->entries.push_back({symbol.code_address + offset, static_cast<std::uint32_t>(offset),
                                                  inlined ? 5u : 0u, "/app/src/module.js"});
        }
        if (i % 2 == 1) {
            // The extra entry sits at offset 32, the same address as the first marked line above,
            // so both tables describe that instruction.
            symbol.extra_debug_info.emplace().code_addr = symbol.code_address;
            symbol.extra_debug_info->entries.push_back({symbol.code_address + 32, 7, 0, "/app/src/inlined.js"});
        }
    }
    const images::inline_name_table_t inlines = {{images::inlined_subroutine_uid_t{6}, {"JS:inlined", ""}}};
    const vantor::testing::temporary_directory_t directory;
    for (auto _ : state) {
        images::write_jitdump_metadata(directory / "jitdump", directory.path(), symbols, inlines, {});
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
    // AArch64 instructions are 4 bytes long, so a function has 64 and one iteration covers 640000.
    state.counters["instructions"] = benchmark::Counter(static_cast<double>(state.iterations() * count * code_size / 4),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(write_jitdump_metadata_symbols)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
