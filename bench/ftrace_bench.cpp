// Tracepoint formats: parsing every format file of this machine's tracefs (or
// the committed selection when tracefs is not readable), in files and bytes
// per second; and the fields of sched_switch records read from their raw
// payloads, beside perf script -F trace on the same recording.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data-source/ftrace/tracepoint_format.hpp"
#include "testing/perf_data_file.hpp"
#include "testing/perf_raw_samples.hpp"

namespace {

namespace fs = std::filesystem;

// Gathers the full text of each file named "format" at any depth below the directory. A directory
// that is missing or can't be listed gives an empty vector, and an error part way through ends the
// walk with the texts found so far.
std::vector<std::string> read_formats(const fs::path& events)
{
    std::vector<std::string> texts;
    std::error_code error;
    for (fs::recursive_directory_iterator it(events, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() == "format") {
            std::ifstream in(it->path(), std::ios::binary);
            // A file that can't be opened still adds an entry, an empty string, which is what
            // formats() tests for.
            texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return texts;
}

// The texts are read on the first call and kept for the process, so the returned reference stays
// valid and later calls touch no files.
const std::vector<std::string>& formats()
{
    static const std::vector<std::string> texts = [] {
        auto live = read_formats("/sys/kernel/tracing/events");
        // The first text stands for the rest: if it is empty, the event directories could be
        // listed but that file gave no content, and the committed files are used instead.
        if (!live.empty() && !live.front().empty()) {
            return live;
        }
        const char* root = std::getenv("VANTOR_SOURCE_DIR");
        return read_formats(fs::path(root != nullptr ? root : ".") /
                            "modules/data-source/tests/fixtures/ftrace/events");
    }();
    return texts;
}

// The texts are loaded and their sizes summed before the timed loop, so it covers parsing alone.
// One iteration parses the whole set: 3 files of 6,000 bytes in total over 10 iterations count as
// 30 items and 60,000 bytes.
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

// A sched_switch recording of this machine (perf bench sched pipe makes about
// 40,000 switches), or the committed one when perf may not record here.
struct sched_switch_recording_t {
    // Empty unless mkdtemp succeeded; the destructor removes this directory and nothing else, so a
    // committed recording in data is left alone.
    fs::path directory;
    fs::path data;
    // When not empty, format and samples may be unfilled, so the benchmarks test it before using
    // them.
    std::string error;
    vantor::ds::ftrace::tracepoint_format_t format;
    std::vector<vantor::testing::perf_raw_sample_t> samples;

    sched_switch_recording_t()
    {
        const char* root = std::getenv("VANTOR_SOURCE_DIR");
        const auto fixtures = fs::path(root != nullptr ? root : ".") / "modules/data-source/tests/fixtures/ftrace";
        auto format_path = fs::path("/sys/kernel/tracing/events/sched/sched_switch/format");
        // mkdtemp replaces the trailing X characters in place, hence a mutable string and not a
        // path.
        std::string pattern = (fs::temp_directory_path() / "vantor-ftrace-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            directory = pattern;
            data = directory / "sched_switch.data";
            const std::string command = "perf record -q -e sched:sched_switch -a -o '" + data.string() +
                                        "' -- perf bench sched pipe -l 20000 >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0 || !fs::exists(data)) {
                data.clear();
            }
        }
        // The recording and its format file are switched together, because the event id and the
        // field layout must come from the system that made the recording.
        if (data.empty()) {
            data = fixtures / "sched_switch.perf.data";
            format_path = fixtures / "events/sched/sched_switch/format";
        }
        // A failure is kept as text instead of leaving the constructor: a throw would leave the
        // static instance unbuilt, and the next benchmark would record all over again.
        try {
            std::ifstream in(format_path, std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            format = vantor::ds::ftrace::parse_tracepoint_format(text);
            samples = vantor::testing::tracepoint_raw_samples(vantor::testing::read_perf_data(data), format.id);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
    }
    // A copy would remove the same directory a second time, while the other object still pointed
    // into it.
    sched_switch_recording_t(const sched_switch_recording_t&) = delete;
    sched_switch_recording_t& operator=(const sched_switch_recording_t&) = delete;
    ~sched_switch_recording_t()
    {
        if (!directory.empty()) {
            std::error_code ignored;
            fs::remove_all(directory, ignored);
        }
    }
};

// Built on first use and destroyed at program exit, so both benchmarks share one recording and its
// file is still there when perf script reads it.
const sched_switch_recording_t& sched_switch_recording()
{
    static const sched_switch_recording_t instance;
    return instance;
}

// What perf script -F trace shows of each switch: both tasks' comm, pid and
// priority, read from the sample's raw payload.
void read_sched_switch_fields(benchmark::State& state)
{
    // Fetched before the loop, so that recording and parsing stay out of the measured time.
    const auto& r = sched_switch_recording();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    // The names are looked up once here, leaving only the payload reads inside the loop.
    std::vector<const vantor::ds::ftrace::tracepoint_field_t*> fields;
    for (const auto* name : {"prev_comm", "prev_pid", "prev_prio", "next_comm", "next_pid", "next_prio"}) {
        fields.push_back(vantor::ds::ftrace::find_field(r.format, name));
    }
    for (auto _ : state) {
        for (const auto& sample : r.samples) {
            for (const auto* field : fields) {
                benchmark::DoNotOptimize(vantor::ds::ftrace::read_tracepoint_field(*field, sample.payload));
            }
        }
    }
    state.counters["records"] = static_cast<double>(r.samples.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(r.samples.size()));
}
BENCHMARK(read_sched_switch_fields)->Unit(benchmark::kMillisecond);

// perf script -F trace on the same recording, output to /dev/null, whole
// process included.
void perf_script_trace(benchmark::State& state)
{
    const auto& r = sched_switch_recording();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const std::string command = "perf script -F trace -i '" + r.data.string() + "' >/dev/null 2>&1";
    for (auto _ : state) {
        // The work happens in a child process, so the wall time around std::system is handed over
        // by SetIterationTime, as UseManualTime requires; it includes starting the shell.
        const auto begin = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("perf script -F trace failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    state.counters["records"] = static_cast<double>(r.samples.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(r.samples.size()));
}
BENCHMARK(perf_script_trace)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
