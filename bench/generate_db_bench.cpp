// generate_db on an ozq capture transcoded from a recording of over a
// million samples (bench/generate_db_setup.sh records it when the benchmarks
// start, and the files are removed when they end): the first generation and
// the reuse of the database, each in a child process so that its wall time
// and peak RSS (getrusage of the child) are its own, beside `perf report
// --stdio --no-children --sort sym` (with its call graph) on the same
// perf.data in the same run; the samples report's per-function rows of the
// same capture (tools/samples_rows: report generation and load); and the
// time a generation spends opening and mapping files (strace -f -T of
// openat, mmap and munmap), with how often the data file was opened.
//
// Needs perf (as root), strace for the last, and 4 GB of free disk under
// $VANTOR_BENCH_DIR (default /tmp); otherwise each benchmark says why it did
// not run.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analysis_options.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "db/db_feature_flags.hpp"
#include "ozqformat/capture/generate_db.hpp"

namespace {

using namespace vantor;
namespace fs = std::filesystem;

constexpr const char* generate_only_variable = "VANTOR_GENERATE_DB_ONLY";

fs::path bin_directory()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// Generates (or reuses) the capture's database; false when it did not
// succeed.
bool generate(const fs::path& root, bool regenerate)
{
    static const db::dbgen_feature_flags_t flags(true, true, true, true, true);
    const analysis::capture_directory_t capture{root};
    analysis::analysis_options_t options;
    options.regenerate_database = regenerate;
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 4);
    const cancellation_predicate_t cancellation;
    ozqformat::capture::analysis_session_parameters_t session =
        ozqformat::capture::load_session_parameters(capture, options);
    return ozqformat::capture::generate_db(capture, options, session, cancellation, executor, nullptr, nullptr, flags)
               .second == analysis::analysis_result_t::success;
}

// The program traced by strace runs only one generation, before any
// benchmark starts.
[[maybe_unused]] const bool generate_only = [] {
    if (const char* capture = std::getenv(generate_only_variable)) {
        std::_Exit(generate(capture, true) ? 0 : 1);
    }
    return false;
}();

struct bench_capture_t {
    fs::path work;
    std::string error;
    std::uint64_t samples = 0;

    bench_capture_t()
    {
        const char* base = std::getenv("VANTOR_BENCH_DIR");
        char pattern[4096];
        std::snprintf(pattern, sizeof pattern, "%s/vantor-generate-db-XXXXXX", base != nullptr ? base : "/tmp");
        if (::mkdtemp(pattern) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        work = pattern;
        const std::string setup = (fs::path(VANTOR_SOURCE_DIR) / "bench/generate_db_setup.sh").string() + " " +
                                  bin_directory().string() + " " + work.string();
        const int status = std::system(setup.c_str());
        if (status != 0) {
            error = WEXITSTATUS(status) == 3 ? "less than 4 GB of free disk: capture not recorded"
                                             : "recording or transcoding failed (perf not installed or refused?)";
            return;
        }
        std::ifstream(work / "perf_samples.txt") >> samples;
    }
    bench_capture_t(const bench_capture_t&) = delete;
    bench_capture_t& operator=(const bench_capture_t&) = delete;
    ~bench_capture_t()
    {
        if (!work.empty()) {
            fs::remove_all(work);
        }
    }

    fs::path capture() const { return work / "capture"; }
    fs::path perf_data() const { return work / "bench.data"; }
};

const bench_capture_t& bench_capture()
{
    static const bench_capture_t instance;
    return instance;
}

struct child_run_t {
    double seconds = 0;
    double peak_rss_mib = 0;
    bool succeeded = false;
};

// Runs body in a child process, whose exit status is body's answer.
child_run_t run_child(const std::function<bool()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::_Exit(body() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    child_run_t run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.succeeded = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Runs a program with its output thrown away.
child_run_t run_program(std::vector<std::string> arguments)
{
    return run_child([&] {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        return false;
    });
}

void report(benchmark::State& state, const child_run_t& run, double peak_rss_mib)
{
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(bench_capture().samples), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib;
    if (!run.succeeded) {
        state.SkipWithError("the run failed");
    }
}

void measure(benchmark::State& state, const std::function<child_run_t()>& run_once)
{
    const bench_capture_t& bench = bench_capture();
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    double peak = 0;
    child_run_t run;
    for (auto _ : state) {
        run = run_once();
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peak_rss_mib);
    }
    report(state, run, peak);
}

void generate_db_first(benchmark::State& state)
{
    measure(state, [] { return run_child([] { return generate(bench_capture().capture(), true); }); });
}
BENCHMARK(generate_db_first)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void generate_db_reuse(benchmark::State& state)
{
    if (bench_capture().error.empty() && !fs::exists(bench_capture().capture() / "db" / "state.xml")) {
        generate(bench_capture().capture(), true);
    }
    measure(state, [] { return run_child([] { return generate(bench_capture().capture(), false); }); });
}
BENCHMARK(generate_db_reuse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void perf_report_call_graph(benchmark::State& state)
{
    measure(state, [] {
        return run_program({"perf", "report", "-i", bench_capture().perf_data().string(), "--stdio", "--no-children",
                            "--sort", "sym"});
    });
}
BENCHMARK(perf_report_call_graph)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The samples report of the same recording through the rows printer, in a
// child as perf report runs: the report generated and the periodic samples
// loaded and printed per function, over the database of the benchmarks
// above (reused), and the whole path from the capture with the database
// generated again. Compare with perf_report_call_graph of the same run.
void samples_rows(benchmark::State& state)
{
    const bool whole_path = state.range(0) != 0;
    if (bench_capture().error.empty() && !fs::exists(bench_capture().capture() / "db" / "state.xml")) {
        generate(bench_capture().capture(), true);
    }
    measure(state, [whole_path] {
        std::vector<std::string> arguments{(bin_directory() / "samples_rows").string(),
                                           bench_capture().capture().string(), "--regenerate-reports"};
        if (whole_path) {
            arguments.emplace_back("--regenerate-database");
        }
        return run_program(arguments);
    });
}
BENCHMARK(samples_rows)
    ->ArgName("with_database")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// strace's record of one generation: the seconds spent in the traced calls,
// how many there were, and how often the data file was opened.
struct traced_calls_t {
    double seconds = 0;
    std::uint64_t opens = 0;
    std::uint64_t maps = 0;
    std::uint64_t unmaps = 0;
    std::uint64_t data_file_opens = 0;
};

traced_calls_t read_trace(const fs::path& path)
{
    traced_calls_t calls;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto open = line.rfind('<');
        if (open != std::string::npos && line.back() == '>') {
            calls.seconds += std::strtod(line.c_str() + open + 1, nullptr);
        }
        if (line.find("openat(") != std::string::npos) {
            ++calls.opens;
            calls.data_file_opens += line.find("/capture/0000000000\"") != std::string::npos ? 1 : 0;
        } else if (line.find("munmap(") != std::string::npos) {
            ++calls.unmaps;
        } else if (line.find("mmap(") != std::string::npos) {
            ++calls.maps;
        }
    }
    return calls;
}

void generate_db_file_calls(benchmark::State& state)
{
    const bench_capture_t& bench = bench_capture();
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    if (std::system("command -v strace > /dev/null 2>&1") != 0) {
        state.SkipWithError("strace is not installed");
        return;
    }
    const fs::path trace = bench.work / "strace.txt";
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    child_run_t run;
    for (auto _ : state) {
        run = run_child([&] {
            ::setenv(generate_only_variable, bench.capture().c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execlp("strace", "strace", "-f", "-T", "-e", "trace=openat,mmap,munmap", "-o", trace.c_str(),
                     program.c_str(), static_cast<char*>(nullptr));
            return false;
        });
        state.SetIterationTime(run.seconds);
    }
    const traced_calls_t calls = read_trace(trace);
    state.counters["file_call_s"] = calls.seconds;
    state.counters["file_call_share_%"] = run.seconds > 0 ? 100.0 * calls.seconds / run.seconds : 0;
    state.counters["openat"] = static_cast<double>(calls.opens);
    state.counters["mmap"] = static_cast<double>(calls.maps);
    state.counters["munmap"] = static_cast<double>(calls.unmaps);
    state.counters["data_file_opens"] = static_cast<double>(calls.data_file_opens);
    if (!run.succeeded) {
        state.SkipWithError("the traced generation failed");
    }
}
BENCHMARK(generate_db_file_calls)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace
