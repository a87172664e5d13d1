// Tracepoint formats: parsing every format file of this machine's tracefs (or
// the committed selection when tracefs is not readable), in files and bytes
// per second.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data-source/ftrace/tracepoint_format.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> read_formats(const fs::path& events)
{
    std::vector<std::string> texts;
    std::error_code error;
    for (fs::recursive_directory_iterator it(events, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() == "format") {
            std::ifstream in(it->path(), std::ios::binary);
            texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return texts;
}

const std::vector<std::string>& formats()
{
    static const std::vector<std::string> texts = [] {
        auto live = read_formats("/sys/kernel/tracing/events");
        if (!live.empty() && !live.front().empty()) {
            return live;
        }
        const char* root = std::getenv("VANTOR_SOURCE_DIR");
        return read_formats(fs::path(root != nullptr ? root : ".") /
                            "modules/data-source/tests/fixtures/ftrace/events");
    }();
    return texts;
}

void parse_all_format_files(benchmark::State& state)
{
    const auto& texts = formats();
    std::int64_t bytes = 0;
    for (const auto& text : texts) {
        bytes += static_cast<std::int64_t>(text.size());
    }
    for (auto _ : state) {
        for (const auto& text : texts) {
            benchmark::DoNotOptimize(vantor::ds::ftrace::parse_tracepoint_format(text));
        }
    }
    state.counters["files"] = static_cast<double>(texts.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(parse_all_format_files)->Unit(benchmark::kMillisecond);

} // namespace
