// The kallsyms reader over a snapshot of this machine's /proc/kallsyms, in
// lines and bytes per second, beside awk counting the usable lines of the same
// file (the ratio of the two is the figure to compare).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "data-source/linux/kallsyms_parser.hpp"

namespace {

struct snapshot_t {
    std::string text;
    std::filesystem::path path;
    std::int64_t lines = 0;
};

const snapshot_t& snapshot()
{
    // Taken once, so both benchmarks work on the same text, and the kernel's cost of producing
    // /proc/kallsyms stays out of the timings.
    static const snapshot_t taken = [] {
        snapshot_t s;
        std::ifstream in("/proc/kallsyms", std::ios::binary);
        // Read to the end of the stream, because files in /proc report a size of zero.
        s.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        s.lines = std::count(s.text.begin(), s.text.end(), '\n');
        s.path = std::filesystem::temp_directory_path() / "vantor-kallsyms-bench.txt";
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before awk opens it.
        std::ofstream(s.path, std::ios::binary) << s.text;
        return s;
    }();
    return taken;
}

// Shared by both benchmarks: with equal totals per iteration, the ratio of the rates is the ratio
// of the times.
void set_throughput(benchmark::State& state, const snapshot_t& s)
{
    state.SetItemsProcessed(state.iterations() * s.lines);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.text.size()));
}

void kallsyms_next_entry_add_entry(benchmark::State& state)
{
    const auto& s = snapshot();
    if (s.text.empty()) {
        state.SkipWithError("/proc/kallsyms is not readable");
        return;
    }
    for (auto _ : state) {
        // A new parser per iteration keeps entries from piling up across iterations.
        vantor::ds::lnx::kallsyms_parser_t parser;
        std::string_view rest = s.text;
        std::int64_t entries = 0;
        while (auto next = vantor::ds::lnx::kallsyms_parser_t::next_entry(rest)) {
            // next_entry keeps no position of its own; without this step the loop would read the
            // same entry again.
            rest = next->first;
            parser.add_entry(next->second);
            ++entries;
        }
        benchmark::DoNotOptimize(entries);
    }
    set_throughput(state, s);
}
BENCHMARK(kallsyms_next_entry_add_entry)->Unit(benchmark::kMillisecond)->UseRealTime();

void awk_count_of_usable_lines(benchmark::State& state)
{
    const auto& s = snapshot();
    // Keeps lines with at least three fields and a one-character second field.
    const std::string command = "awk 'NF>=3 && length($2)==1' '" + s.path.string() + "' | wc -l";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        char count[64] = {};
        const auto got = std::fread(count, 1, sizeof count - 1, pipe);
        // Waits for the pipeline to end, so the iteration covers all of it.
        pclose(pipe);
        benchmark::DoNotOptimize(got);
    }
    set_throughput(state, s);
}
BENCHMARK(awk_count_of_usable_lines)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
