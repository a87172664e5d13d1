// Pass one over a transcoded capture of over 1 GB (bench/pass_one_setup.sh
// records it when the benchmarks start, and the files are removed when they
// end): the whole driver with a pass two that does nothing, in MB/s and
// records/s, with the anonymous memory it holds when it hands over (the
// index, not the file) and the reload items per million records; the reload
// list alone (its build and sort); beside `perf script -F tid,time` on the
// same perf.data in the same run.
//
// Needs perf (as root) and 4 GB of free disk under $VANTOR_BENCH_DIR (default
// /tmp); otherwise each benchmark reports why it did not run.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "ozqformat/xml/captured_xml.hpp"
#include "testing/quiet_step_monitor.hpp"

namespace {

using namespace vantor;
using namespace vantor::ozqformat;

// Reads the link the kernel keeps for the running program, so the result does not depend on the
// working directory or on how the benchmark was started. The setup script gets this directory as
// its first argument.
std::filesystem::path bin_directory()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// Matches by prefix, so the field has to be passed with its colon. What follows the prefix goes to
// stoull, which skips the padding and stops at the unit: for "RssAnon:", a line "RssAnon:   2048
// kB" gives 2048. A field that no line starts with gives 0.
std::uint64_t status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            return std::stoull(line.substr(std::string_view(field).size()));
        }
    }
    return 0;
}

// One recording shared by the three benchmarks. A failed mkdtemp or setup does not throw: it
// leaves a text in error, which each benchmark has to test before it uses the other members, since
// records and bytes are then still 0.
struct bench_capture_t {
    std::filesystem::path work;
    std::string error;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;

    bench_capture_t()
    {
        const char* base = std::getenv("VANTOR_BENCH_DIR");
        // mkdtemp replaces the six X in place, so the pattern has to be a writable array and not a
        // literal.
        char pattern[4096];
        std::snprintf(pattern, sizeof pattern, "%s/vantor-pass-one-XXXXXX", base != nullptr ? base : "/tmp");
        if (::mkdtemp(pattern) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        // Set only once the directory exists and before the setup runs. The destructor takes an
        // empty path as nothing to remove, and a failed setup still has its partial files deleted.
        work = pattern;
        const std::string setup = (std::filesystem::path(VANTOR_SOURCE_DIR) / "bench/pass_one_setup.sh").string() +
                                  " " + bin_directory().string() + " " + work.string();
        const int status = std::system(setup.c_str());
        // std::system returns a wait status, not the exit code. An exit code of 3 arrives as 768,
        // and WEXITSTATUS brings it back to 3, the code that is reported as too little disk space.
        if (status != 0) {
            error = WEXITSTATUS(status) == 3 ? "less than 4 GB of free disk: capture not recorded"
                                             : "recording or transcoding failed (perf not installed or refused?)";
            return;
        }
        // The extraction takes just the leading number of the summary; whatever text follows it is
        // ignored.
        std::ifstream summary(work / "perf2ozq.txt");
        summary >> records;
        bytes = std::filesystem::file_size(work / "capture" / "0000000000");
    }
    // A copy would own the same directory, and whichever was destroyed first would delete the
    // files under the other.
    bench_capture_t(const bench_capture_t&) = delete;
    bench_capture_t& operator=(const bench_capture_t&) = delete;
    ~bench_capture_t()
    {
        if (!work.empty()) {
            std::filesystem::remove_all(work);
        }
    }

    std::filesystem::path capture() const { return work / "capture"; }
};

// The static is built on the first call and destroyed at normal program exit. Each benchmark calls
// this ahead of its loop, so the recording time is not measured, whichever benchmark runs first.
const bench_capture_t& bench_capture()
{
    static const bench_capture_t instance;
    return instance;
}

using quiet_progress_t = vantor::testing::quiet_step_monitor_t<capture::ozqformat_progress_step_t>;

// Notes what it is handed and the memory held at that point.
struct null_pass_two_t {
    // Both values are read from the caller's object after the loop, so the driver has to invoke
    // that object and not a copy of it.
    std::size_t reload_items = 0;
    std::uint64_t anonymous_kib = 0;

    // The parameters mirror what the driver passes to the real pass two. Those taken as rvalue
    // references are bound but not moved from, so the reload list and the other structures are
    // still alive when the memory is read.
    template <typename files_t>
    analysis::analysis_result_t
    operator()(const std::filesystem::path&, std::string_view, capture::ozqformat_progress_monitor_t&,
               const cancellation_view_t&, const capture::detail::capture_xml_properties_t&, files_t&,
               state::per_vm_state_trackers_t&, const capture::timestamp_mapper_t&,
               capture::detail::single_vm_spe_target_description_mapper_t&, const capture::spe_timestamp_mapper_t&,
               std::vector<pass_one::frame_reload_item_t>&& reload_list, state::aux_chunks_t&&, state::aux_ranges_t&&,
               pass_one::mapped_aux_markers_t&&, pass_one::external_frame_lists_t&&,
               capture::perfprotocol::core_cluster_map_t&&, const std::optional<pass_one::first_summary_t>&,
               const pass_one::summary_attributes_t&, const pass_one::metadata_records_t&, const std::set<vm_uid_t>&,
               const db::dbgen_feature_flags_t&)
    {
        reload_items = reload_list.size();
        // RssAnon leaves out pages backed by a file, so a mapped capture does not add to the
        // figure.
        anonymous_kib = status_kib("RssAnon:");
        return analysis::analysis_result_t::success;
    }
};

// Fills in just the protocol and the core count from captured.xml; the other properties keep their
// defaults.
capture::detail::capture_xml_properties_t properties_of(const std::filesystem::path& capture)
{
    const ozqformat::xml::captured_xml_t captured = ozqformat::xml::load_captured_xml(capture / "captured.xml");
    capture::detail::capture_xml_properties_t properties;
    properties.protocol = captured.protocol;
    properties.core_count = captured.target.cores;
    return properties;
}

void pass_one_capture(benchmark::State& state)
{
    const bench_capture_t& bench = bench_capture();
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    // Read ahead of the loop so that parsing the XML is not part of the measured time.
    const auto properties = properties_of(bench.capture());
    const db::dbgen_feature_flags_t flags(true, true, true, true, true);
    null_pass_two_t pass_two;
    for (auto _ : state) {
        // Built inside the timed loop, so opening the capture's files counts towards the result.
        capture::data_mapping_set_t files(bench.capture());
        quiet_progress_t progress;
        const cancellation_predicate_t cancellation;
        benchmark::DoNotOptimize(capture::perfprotocol::detail::generate_db_perf_protocol(
            pass_two, bench.capture(), "analyze_capture", progress, cancellation, properties, files, flags));
    }
    const auto iterations = static_cast<double>(state.iterations());
    // kIsRate divides the value by the measured seconds: one iteration over 1,200,000,000 bytes
    // gives 1200, and at 2 s it is shown as 600 MB/s.
    state.counters["MB/s"] =
        benchmark::Counter(iterations * static_cast<double>(bench.bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["records/s"] =
        benchmark::Counter(iterations * static_cast<double>(bench.records), benchmark::Counter::kIsRate);
    state.counters["capture_MB"] = static_cast<double>(bench.bytes) / 1e6;
    state.counters["records"] = static_cast<double>(bench.records);
    // Scaled to be comparable between captures of different length: 3,000 items from 12,000,000
    // records give 250.
    state.counters["reload_items_per_M_records"] =
        static_cast<double>(pass_two.reload_items) * 1e6 / static_cast<double>(bench.records);
    // status_kib returns KiB, so the memory counters are in units of 1024 KiB, while capture_MB
    // and MB/s count 1,000,000 bytes.
    state.counters["anon_MB_at_hand_over"] = static_cast<double>(pass_two.anonymous_kib) / 1024;
    // VmHWM is the peak since the process started and includes resident file pages, so it is not
    // comparable with the anonymous figure above.
    state.counters["peak_rss_MB"] = static_cast<double>(status_kib("VmHWM:")) / 1024;
}
BENCHMARK(pass_one_capture)->Unit(benchmark::kMillisecond)->Iterations(1);

// The reload list of the capture's index: its build, mapping and sort.
void pass_one_reload_list(benchmark::State& state)
{
    const bench_capture_t& bench = bench_capture();
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    const auto properties = properties_of(bench.capture());
    std::size_t items = 0;
    for (auto _ : state) {
        // Decoding the whole capture is only preparation here; the clock stays stopped until the
        // index and the mapper are ready.
        state.PauseTiming();
        pass_one::vm_event_consumer_and_state_t pass_one_state(properties);
        capture::data_mapping_set_t files(bench.capture());
        quiet_progress_t progress;
        const cancellation_predicate_t cancellation;
        const auto mapping = files.get_mapping(0);
        capture::perfprotocol::decode_frames(pass_one_state, progress, cancellation, 0, mapping.data(), mapping.size());
        // Has to come after decode_frames, because the sync information is made from what the
        // timestamp tracker collected while decoding.
        const capture::timesync_info_t timesync = pass_one_state.vm.timestamp_tracker.make_timesync_info();
        const capture::timestamp_mapper_t mapper(timesync);
        state.ResumeTiming();
        items = capture::perfprotocol::detail::make_reload_list(pass_one_state.frame_index, mapper).size();
    }
    state.counters["reload_items"] = static_cast<double>(items);
}
BENCHMARK(pass_one_reload_list)->Unit(benchmark::kMillisecond)->Iterations(1);

// perf itself on the same recording: it reads, orders and prints every
// sample's thread and time.
void perf_script_tid_time(benchmark::State& state)
{
    const bench_capture_t& bench = bench_capture();
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    // Reads the perf.data from which the capture was transcoded. The output is discarded, so no
    // terminal or disk speed enters the time.
    const std::string command =
        "perf script -F tid,time -i " + (bench.work / "bench.data").string() + " >/dev/null 2>&1";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("perf script failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Uses the same record count as pass_one_capture, so the two rates refer to the same amount of
    // input.
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(bench.records), benchmark::Counter::kIsRate);
}
// The work happens in a child process, whose CPU time the library's default clock does not see;
// manual time makes it use the wall time set in the loop.
BENCHMARK(perf_script_tid_time)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace
