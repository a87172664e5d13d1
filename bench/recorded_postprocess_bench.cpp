// Backtrace post-processing of a real recording beside perf's own reading of
// it: a C program of four threads compiled when the benchmark starts and
// recorded with `perf record -N -e cpu-clock:u -c 100000 -g --sample-cpu`
// for 2 s, its capture database generated once; then, in each iteration,
// our post-processing of every sample into a new report database and
// `perf report --stdio --no-children --sort sym` on the same perf.data, one
// after the other. Reports both times and their ratio (ours over perf's),
// and the samples per second of ours.
//
// Needs gcc and perf (allowed to record); otherwise it says why it did not
// run. The files live under $VANTOR_BENCH_DIR (default /tmp) until the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "outside_tool_time.hpp"
#include "recorded_report_support.hpp"
#include "testing/recorded_program.hpp"

namespace {

using namespace vantor;
namespace fs = std::filesystem;

struct recording_t {
    fs::path work;
    std::string error;
    vantor::testing::recorded_program_t program;
    std::unique_ptr<ozqformat::test::recorded_capture_t> capture;
    std::size_t samples = 0;

    recording_t()
    {
        const char* base = std::getenv("VANTOR_BENCH_DIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vantor-recorded-postprocess-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        work = pattern;
        try {
            program = vantor::testing::record_c_program(work, "worker_threads",
                                                        vantor::testing::worker_threads_c_source, 100000, "4 2000");
            if (!program.unavailable.empty()) {
                error = program.unavailable;
                return;
            }
            samples = vantor::testing::perf_script_samples(program.perf_data).size();
            capture = std::make_unique<ozqformat::test::recorded_capture_t>(program.perf_data, program.binary, work);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    recording_t(const recording_t&) = delete;
    recording_t& operator=(const recording_t&) = delete;
    ~recording_t()
    {
        if (!work.empty()) {
            fs::remove_all(work);
        }
    }
};

const recording_t& recording()
{
    static const recording_t instance;
    return instance;
}

// perf report's wall time, its output thrown away; negative when it failed.
double time_perf_report(const fs::path& perf_data)
{
    return vantor::bench::time_quiet_command(
        {"perf", "report", "-i", perf_data.string(), "--stdio", "--no-children", "--sort", "sym"});
}

void postprocess_beside_perf_report(benchmark::State& state)
{
    const recording_t& r = recording();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const auto workers = static_cast<std::uint64_t>(state.range(0));
    double ours = 0;
    double theirs = 0;
    int run = 0;
    for (auto _ : state) {
        // New files every run: truncating the last run's would make the file
        // system write them out while we measure.
        const fs::path report = r.work / ("report-" + std::to_string(run++));
        fs::create_directories(report);
        const auto start = std::chrono::steady_clock::now();
        const bool finished = r.capture->post_process(report, workers);
        const double seconds = vantor::bench::seconds_since(start);
        state.SetIterationTime(seconds);
        state.PauseTiming();
        fs::remove_all(report);
        const double perf = time_perf_report(r.program.perf_data);
        state.ResumeTiming();
        if (!finished || perf < 0) {
            state.SkipWithError(!finished ? "post-processing did not finish" : "perf report failed");
            return;
        }
        ours += seconds;
        theirs += perf;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["samples"] = static_cast<double>(r.samples);
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(r.samples), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ours_ms"] = 1000 * ours / iterations;
    state.counters["perf_report_ms"] = 1000 * theirs / iterations;
    state.counters["ours/perf"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(postprocess_beside_perf_report)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("workers")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

} // namespace
