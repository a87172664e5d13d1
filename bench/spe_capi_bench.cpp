// The SPE report through the C interface, on an ozq capture of SPE samples
// taken in a program compiled here (64 functions, with its debug lines):
// a million samples of 8 threads on 8 CPUs in two clusters, the threads
// moving between CPUs now and then. zq_report_open with bit 5: first, with
// the database and the report generated (both passes, the images, the SPE
// post-processing and the reload); with the SPE report alone generated anew
// over the existing database; and reusing both. zq_load_samples of group 3,
// plain and with code annotated, and of group 4 (records/s throughout).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/capi-core/vantor_capi.h"
#include "temporary_directory.hpp"
#include "testing/recorded_program.hpp"
#include "testing/shell_text.hpp"
#include "testing/spe_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace spe = vantor::testing::spe;

constexpr std::size_t sample_count = 1'000'000;
constexpr std::uint32_t thread_count = 8;
constexpr std::uint32_t cpu_count = 8;
constexpr int function_count = 64;
// Samples a thread takes on a CPU before the threads move on.
constexpr std::size_t slice = 4000;

// Functions of a few lines each, so that samples fall on many lines.
std::string program_source()
{
    std::ostringstream source;
    source << "#include <stddef.h>\n\n";
    for (int f = 0; f < function_count; ++f) {
        source << "long f" << f << "(const long *values, size_t count)\n{\n"
               << "    long total = " << f << ";\n"
               << "    for (size_t i = 0; i < count; ++i) {\n"
               << "        total += values[i] * " << f + 3 << ";\n"
               << "        total ^= total >> " << f % 7 + 1 << ";\n"
               << "    }\n"
               << "    return total;\n}\n\n";
    }
    source << "int main(void)\n{\n    static long values[16];\n    long total = 0;\n";
    for (int f = 0; f < function_count; ++f) {
        source << "    total += f" << f << "(values, 16);\n";
    }
    source << "    return (int)total;\n}\n";
    return source.str();
}

// The functions' [start, end) virtual addresses, as nm lists them.
std::vector<std::pair<std::uint64_t, std::uint64_t>> function_ranges(const fs::path& binary)
{
    const auto listed =
        vantor::testing::run_shell("nm -S --defined-only " + vantor::testing::shell_quoted(binary) + " 2>&1");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (listed.status != 0) {
        return ranges;
    }
    std::istringstream text(listed.output);
    std::string line;
    while (std::getline(text, line)) {
        // "0000000000001139 000000000000001f T f12"; symbols without a size
        // have three fields.
        std::istringstream fields(line);
        std::string address;
        std::string size;
        std::string type;
        std::string name;
        if (!(fields >> address >> size >> type >> name) || (type != "T" && type != "t") || name.size() < 2 ||
            name[0] != 'f' || name.find_first_not_of("0123456789", 1) != std::string::npos) {
            continue;
        }
        const std::uint64_t start = std::stoull(address, nullptr, 16);
        ranges.emplace_back(start, start + std::stoull(size, nullptr, 16));
    }
    return ranges;
}

// Loads and stores over every source, with latencies now and then
// saturated, branches and other operations.
spe::spe_sample_t random_sample(std::mt19937_64& random)
{
    spe::spe_sample_t s;
    const auto total = static_cast<std::uint16_t>(random() % 64 == 0 ? 4095 : random() % 600);
    s.counters = {
        {0, total}, {1, static_cast<std::uint16_t>(random() % 100)}, {2, static_cast<std::uint16_t>(random() % 40)}};
    s.events = random() & random() & 0xffffff;
    s.events_width = 4;
    constexpr std::uint16_t sources[] = {0, 8, 9, 10, 11, 12, 13, 14};
    if (random() % 8 != 0) {
        s.data_source = sources[random() % std::size(sources)];
    }
    s.operation_type =
        std::make_pair(static_cast<std::uint8_t>(random() % 3), static_cast<std::uint8_t>(random() % 16));
    return s;
}

// The capture, written once; the library opened once.
class capture_t {
public:
    capture_t()
    {
        const fs::path source = directory_.path() / "spe_program.c";
        const fs::path binary = directory_.path() / "spe_program";
        std::ofstream(source) << program_source();
        const auto compiled =
            vantor::testing::run_shell("gcc -g -O1 -fno-inline -o " + vantor::testing::shell_quoted(binary) + " " +
                                       vantor::testing::shell_quoted(source) + " 2>&1");
        if (compiled.status != 0) {
            error_ = "gcc could not build the program: " + compiled.output;
            return;
        }
        const auto functions = function_ranges(binary);
        if (functions.size() != function_count) {
            error_ = "nm did not list the program's functions";
            return;
        }

        spe::capture_description_t description;
        description.program = binary;
        for (std::uint32_t t = 0; t < thread_count; ++t) {
            description.threads.push_back({900, 900 + t, t == 0 ? "spe_program" : "spe_worker"});
        }
        for (std::uint32_t cpu = 0; cpu < cpu_count; ++cpu) {
            description.cpu_clusters.emplace_back(cpu < cpu_count / 2 ? "little" : "big");
        }
        description.samples.reserve(sample_count);
        std::mt19937_64 random(36);
        for (std::size_t i = 0; i < sample_count; ++i) {
            // Each CPU takes every 8th sample; its thread changes every slice.
            const auto cpu = static_cast<std::uint32_t>(i % cpu_count);
            const auto round = static_cast<std::uint32_t>(i / cpu_count / slice);
            spe::capture_sample_t entry;
            entry.cpu = cpu;
            entry.tid = 900 + (cpu + round) % thread_count;
            entry.sample = random_sample(random);
            // Skewed towards a few functions, as real profiles are.
            const auto& [start, end] = functions[random() % 64 == 0 ? random() % functions.size() : random() % 8];
            entry.sample.pc = spe::runtime_address(description, start + random() % (end - start));
            entry.sample.timestamp = 1000 + 100 * (i / cpu_count);
            description.samples.push_back(std::move(entry));
        }
        spe::write_capture(path_, description);

        zq_open_settings_t settings;
        zq_open_settings_get_default(&settings);
        zq_open(settings, &library_, ZQ_API_VERSION);
        zq_cancellation_predicate_create(&cancellation_);
        zq_progress_monitor_factory_create_quiet(&factory_);
    }
    ~capture_t()
    {
        zq_progress_monitor_factory_destroy(&factory_);
        zq_cancellation_predicate_destroy(&cancellation_);
        zq_close(&library_);
    }

    // Empty when the capture could be made.
    const std::string& error() const noexcept { return error_; }

    zq_report_t* open(std::uint32_t options) const
    {
        zq_report_t* report = nullptr;
        if (zq_report_open(path_.c_str(), options | ZQ_OPTION_TAKE_IMAGES_DIRECTORY | ZQ_OPTION_SPE_REPORT,
                           cancellation_, factory_, &report) != ZQ_STATUS_OK) {
            return nullptr;
        }
        return report;
    }

    zq_samples_t* load(zq_report_t* report, std::uint64_t group, bool annotated) const
    {
        zq_load_options_t options{};
        options.load_flag_1 = annotated ? 1 : 0;
        zq_samples_t* samples = nullptr;
        if (zq_load_samples(report, cancellation_, factory_, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END, options, 0,
                            group, &samples) != ZQ_STATUS_OK) {
            return nullptr;
        }
        return samples;
    }

private:
    vantor::testing::temporary_directory_t directory_;
    fs::path path_ = directory_.path() / "capture";
    std::string error_;
    zq_library_t* library_ = nullptr;
    zq_cancellation_predicate_t* cancellation_ = nullptr;
    zq_progress_monitor_factory_t* factory_ = nullptr;
};

// How many of the program's functions the report's symbols name: all of
// them when the samples resolved into the program.
int sampled_functions(zq_report_t* report)
{
    zq_symbol_table_t* table = nullptr;
    zq_symbol_table_iterator_t* iterator = nullptr;
    if (zq_symbol_table_open_by_report_group(report, ZQ_REPORT_GROUP_SPE, &table) != ZQ_STATUS_OK ||
        zq_symbol_table_iterator_create(table, &iterator) != ZQ_STATUS_OK) {
        zq_symbol_table_close(&table);
        return 0;
    }
    int count = 0;
    for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        const std::string_view name = zq_symbol_iterator_get_item(iterator)->name;
        if (name.size() > 1 && name[0] == 'f' && name.find_first_not_of("0123456789", 1) == std::string_view::npos) {
            ++count;
        }
    }
    zq_symbol_table_iterator_destroy(&iterator);
    zq_symbol_table_close(&table);
    return count;
}

capture_t& shared_capture()
{
    static capture_t capture;
    return capture;
}

void set_records_per_s(benchmark::State& state)
{
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * sample_count), benchmark::Counter::kIsRate);
}

// Regenerating: ZQ_OPTION_REGENERATE_DATABASE (everything) or
// ZQ_OPTION_REGENERATE_REPORTS (the SPE report only); 0 reuses both.
void open(benchmark::State& state)
{
    const auto regenerate = static_cast<std::uint32_t>(state.range(0));
    auto& capture = shared_capture();
    if (!capture.error().empty()) {
        state.SkipWithError(capture.error().c_str());
        return;
    }
    if (regenerate == 0) {
        zq_report_t* first = capture.open(0);
        zq_report_close(&first);
    }
    for (auto _ : state) {
        zq_report_t* report = capture.open(regenerate);
        if (report == nullptr) {
            state.SkipWithError("zq_report_open failed");
            return;
        }
        zq_report_close(&report);
    }
    set_records_per_s(state);
}
BENCHMARK(open)
    ->ArgName("regenerate")
    ->Arg(ZQ_OPTION_REGENERATE_DATABASE)
    ->Arg(ZQ_OPTION_REGENERATE_REPORTS)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void load_samples(benchmark::State& state)
{
    const auto group = static_cast<std::uint64_t>(state.range(0));
    const bool annotated = state.range(1) != 0;
    auto& capture = shared_capture();
    if (!capture.error().empty()) {
        state.SkipWithError(capture.error().c_str());
        return;
    }
    zq_report_t* report = capture.open(0);
    if (report == nullptr) {
        state.SkipWithError("zq_report_open failed");
        return;
    }
    if (sampled_functions(report) != function_count) {
        state.SkipWithError("the report does not name every sampled function");
        zq_report_close(&report);
        return;
    }
    for (auto _ : state) {
        zq_samples_t* samples = capture.load(report, group, annotated);
        if (samples == nullptr) {
            state.SkipWithError("zq_load_samples failed");
            break;
        }
        zq_samples_close(&samples);
    }
    zq_report_close(&report);
    set_records_per_s(state);
}
BENCHMARK(load_samples)
    ->ArgNames({"group", "annotated"})
    ->Args({ZQ_REPORT_GROUP_SPE, 0})
    ->Args({ZQ_REPORT_GROUP_SPE, 1})
    ->Args({ZQ_REPORT_GROUP_SPE_PER_CLUSTER, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
