// The C interface on the bundled capture (examples/bundled): a first open
// that generates the database and the samples report, a reopen that reuses
// both, and a load of the timer group; beside them, perf report on the same
// recording, for the ratio.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capi/capi-core/vantor_capi.h"
#include "temporary_directory.hpp"
#include "testing/shell_text.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path bundled = fs::path(VANTOR_SOURCE_DIR) / "examples" / "bundled";
constexpr std::uint64_t timer_group = 2;

// The library opened once, a copy of the capture, and the handles of one
// open.
struct bundled_capture_t {
    // Has to come before capture, whose initializer uses it; being first, it is also destroyed
    // last, after the destructor body has closed the library.
    vantor::testing::temporary_directory_t directory;
    fs::path capture = directory / "capture";
    zq_library_t* library = nullptr;
    zq_cancellation_predicate_t* cancellation = nullptr;
    zq_progress_monitor_factory_t* factory = nullptr;

    bundled_capture_t()
    {
        fs::copy(bundled / "capture", capture, fs::copy_options::recursive);
        zq_open_settings_t settings;
        zq_open_settings_get_default(&settings);
        zq_open(settings, &library, ZQ_API_VERSION);
        zq_cancellation_predicate_create(&cancellation);
        zq_progress_monitor_factory_create_quiet(&factory);
    }
    // Releases the handles in reverse order of creation, the library last. A report opened from
    // this object has to be closed before it goes, as the benchmarks below do.
    ~bundled_capture_t()
    {
        zq_progress_monitor_factory_destroy(&factory);
        zq_cancellation_predicate_destroy(&cancellation);
        zq_close(&library);
    }

    // Adds the same two options to the caller's own in each open, so generating and reusing differ
    // only in the regenerate flag. The caller owns the report and closes it; null means the open
    // failed.
    zq_report_t* open(std::uint32_t options) const
    {
        zq_report_t* report = nullptr;
        if (zq_report_open(capture.c_str(), options | ZQ_OPTION_TAKE_IMAGES_DIRECTORY | ZQ_OPTION_SAMPLES_REPORT,
                           cancellation, factory, &report) != ZQ_STATUS_OK) {
            return nullptr;
        }
        return report;
    }
};

void BM_report_open_generating(benchmark::State& state)
{
    bundled_capture_t capture;
    for (auto _ : state) {
        // The flag is needed in each iteration: without it, the second open could reuse the
        // database left by the first.
        zq_report_t* report = capture.open(ZQ_OPTION_REGENERATE_DATABASE);
        if (report == nullptr) {
            state.SkipWithError("zq_report_open failed");
            return;
        }
        zq_report_close(&report);
    }
}
// Wall time, since the CPU time measured by default covers the main thread alone and would miss
// waiting and work on other threads.
BENCHMARK(BM_report_open_generating)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_report_open_reusing(benchmark::State& state)
{
    bundled_capture_t capture;
    // This untimed open leaves the database and report behind, so even the first timed one finds
    // them.
    zq_report_t* first = capture.open(0);
    zq_report_close(&first);
    for (auto _ : state) {
        zq_report_t* report = capture.open(0);
        if (report == nullptr) {
            state.SkipWithError("zq_report_open failed");
            return;
        }
        zq_report_close(&report);
    }
}
BENCHMARK(BM_report_open_reusing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_load_samples(benchmark::State& state)
{
    bundled_capture_t capture;
    zq_report_t* report = capture.open(0);
    if (report == nullptr) {
        state.SkipWithError("zq_report_open failed");
        return;
    }
    zq_load_options_t options{};
    options.load_flag_1 = 1;
    for (auto _ : state) {
        zq_samples_t* samples = nullptr;
        if (zq_load_samples(report, capture.cancellation, capture.factory, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END,
                            options, 0, timer_group, &samples) != ZQ_STATUS_OK) {
            state.SkipWithError("zq_load_samples failed");
            // Leaves the loop instead of returning, so the report is still closed below.
            break;
        }
        zq_samples_close(&samples);
    }
    zq_report_close(&report);
}
BENCHMARK(BM_load_samples)->Unit(benchmark::kMillisecond)->UseRealTime();

// perf's per-symbol table of the same recording, the binary given at its
// recorded path.
void BM_perf_report(benchmark::State& state)
{
    vantor::testing::temporary_directory_t symfs;
    std::ifstream recorded(bundled / "recorded_path.txt");
    std::string binary;
    std::getline(recorded, binary);
    // The paths are joined as strings because operator/ with an absolute right side would drop the
    // temporary directory before it. A recorded /opt/app/run thus lands at opt/app/run under that
    // directory, where perf looks for it.
    fs::create_directories(symfs.path().string() + fs::path(binary).parent_path().string());
    fs::copy_file(bundled / "capture" / "images" / fs::path(binary).filename(), symfs.path().string() + binary);
    const std::string command = "perf report -i " + vantor::testing::shell_quoted(bundled / "perf.data") + " --symfs " +
                                vantor::testing::shell_quoted(symfs.path()) +
                                " --stdio --no-children --sort sym >/dev/null 2>&1";
    for (auto _ : state) {
        // Each iteration pays for a shell and a new perf process. A non-zero status, as when perf
        // is not installed, ends the benchmark with an error.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("perf report failed");
            return;
        }
    }
}
BENCHMARK(BM_perf_report)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
