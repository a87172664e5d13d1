// The tables keyed by what a capture names hash with a seed drawn once per
// process, so their order differs from one process to the next; nothing a
// generation writes may follow it. One capture is generated in two
// processes (this test program run again for one disabled case) with every
// feature on: every file of the two databases must be the same, byte for
// byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/executors/cancellation_predicate.hpp"
#include "core/types/input_hash.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "data-source/perf/perf_event_attr.hpp"
#include "db/db_feature_flags.hpp"
#include "ozqformat/capture/db_generation_main.hpp"
#include "ozqformat/capture/ozqformat_progress_step.hpp"
#include "pass_two_test_support.hpp"
#include "temporary_directory.hpp"
#include "testing/child_test_process.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/generated_files.hpp"
#include "testing/perf_record_encoder.hpp"
#include "testing/quiet_step_monitor.hpp"

namespace vantor::ozqformat::capture {
// Its own namespace: the tests are compiled in batches.
namespace generation_in_two_processes {
namespace {

namespace fs = std::filesystem;
namespace perf = ::vantor::ds::perf;

constexpr const char* capture_variable = "VANTOR_TWO_PROCESSES_CAPTURE";
constexpr const char* seed_variable = "VANTOR_TWO_PROCESSES_SEED";
const ::vantor::db::dbgen_feature_flags_t every_feature(true, true, true, true, true);

// 300 metric series, an attribute each (the cycles event its metric is
// sampled by), each sampled on core 0 by the main thread of process 100
// before and after 64 switches there between it and a second thread, and
// 150 more threads of the process, each sampled once on core 1 and alive at
// the end. Every series and every thread gets a stream of its own, completed
// at the end; their keys span several runs of keys, which the seed places
// anywhere in the tables that hold them.
void write_capture(const fs::path& to)
{
    using namespace ::vantor::testing;
    constexpr std::int32_t series = 300;
    constexpr std::int32_t first_key = 3;
    constexpr std::int32_t first_metric_key = 1000;
    constexpr std::uint32_t cycles_event_code = 0x11;
    constexpr std::uint32_t cycles_event_type = 1;
    constexpr std::uint64_t first_id = 30000;
    constexpr std::uint32_t pid = 100;
    constexpr std::uint32_t sampled_threads = 150;
    constexpr std::uint64_t start = 0x5458A79ECE5;

    perf::perf_event_attr_t attr;
    attr.type = perf::perf_type_software;
    attr.size = 64;
    attr.config = perf::perf_count_sw_cpu_clock;
    attr.sample_period = 500000;
    attr.sample_type = perf::perf_sample_ip | perf::perf_sample_tid | perf::perf_sample_time |
                       perf::perf_sample_callchain | perf::perf_sample_cpu | perf::perf_sample_identifier;
    attr.read_format = perf::perf_format_id;
    attr.flag_bits = std::uint64_t{1} << perf::perf_attr_flag::sample_id_all;

    smessage_t message;
    message.monotonic_time = static_cast<std::int64_t>(start);
    message.clock_monotonic_start = static_cast<std::int64_t>(start);
    message.attributes = {{"uname", "Linux test 6.1.0"}, {"perf.is_system_wide", "0"}};
    summary_frame_builder_t summary;
    summary.smessage(message);
    for (std::uint32_t core = 0; core < 8; ++core) {
        summary.core(core, 0, "cpu");
    }

    proc_frame_builder_t proc(0);
    for (std::int32_t k = 0; k < series; ++k) {
        const std::pair<std::int64_t, std::int32_t> id_key{static_cast<std::int64_t>(first_id) + k, first_key + k};
        proc.pea(attr, attr.size, first_key + k).keys(std::span(&id_key, 1));
        proc.metric_event_key(first_metric_key + k, cycles_event_code, first_key + k, cycles_event_type);
    }

    std::uint64_t time = start + 10;
    const auto trailer = [&](std::uint32_t tid, std::uint32_t cpu = 0) {
        return perf_sample_id_trailer(attr.sample_type,
                                      {.pid = pid, .tid = tid, .time = time, .cpu = cpu, .identifier = first_id});
    };
    const auto sample = [&](std::int32_t k, std::uint32_t tid, std::uint32_t cpu) {
        time += 1000;
        return perf_sample_record(attr, {.identifier = first_id + static_cast<std::uint64_t>(k),
                                         .ip = 0x400000,
                                         .pid = pid,
                                         .tid = tid,
                                         .time = time,
                                         .cpu = cpu});
    };
    std::vector<perf_words_t> records{perf_task_record(perf::perf_record_type_t::fork, pid, 1, pid, 1, time, trailer(pid)),
                                      perf_task_record(perf::perf_record_type_t::fork, pid, pid, pid + 1, pid, time,
                                                       trailer(pid + 1))};
    for (std::int32_t k = 0; k < series; ++k) {
        records.push_back(sample(k, pid, 0));
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
        time += 1000;
        records.push_back(perf_record_words(perf::perf_record_type_t::switch_, 0, trailer(pid + i % 2)));
    }
    for (std::int32_t k = 0; k < series; ++k) {
        records.push_back(sample(k, pid, 0));
    }
    for (std::uint32_t i = 0; i < sampled_threads; ++i) {
        const std::uint32_t tid = pid + 2 + i;
        time += 1000;
        records.push_back(perf_task_record(perf::perf_record_type_t::fork, pid, pid, tid, pid, time, trailer(tid, 1)));
        records.push_back(sample(0, tid, 1));
    }
    const bytes_t perf_data = perf_data_frame_builder_t().block(0, pack_perf_records(records)).frame();

    bytes_t data;
    append_frame(data, summary.frame());
    append_frame(data, proc.frame());
    append_frame(data, perf_data);
    fs::create_directories(to);
    std::ofstream(to / "0000000000", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    std::ofstream xml(to / "captured.xml", std::ios::binary);
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<captured version=\"1\" type=\"perf\" protocol=\"965\" backtrace_processing=\"perf\">\n"
           "  <target name=\"metrics\" os=\"Linux\" os_version=\"6.1.0\" cores=\"8\"/>\n"
           "  <counters>\n";
    for (std::int32_t k = 0; k < series; ++k) {
        xml << "    <counter counter=\"metric_" << k << "\" key=\"" << first_metric_key + k << "\" metric=\"yes\"/>\n";
    }
    xml << "  </counters>\n"
           "</captured>\n";
}

// The helper process: generates the database of the capture named by the
// environment and writes this process's hash of 0 (which differs between
// processes that drew different seeds).
TEST(generation_in_two_processes, DISABLED_one_generation)
{
    const char* capture = std::getenv(capture_variable);
    const char* seed = std::getenv(seed_variable);
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(seed, nullptr);
    ::vantor::testing::quiet_step_monitor_t<ozqformat_progress_step_t> progress;
    const cancellation_predicate_t cancellation;
    ASSERT_EQ(db_generation_main(capture, "analyze_capture", progress, cancellation, every_feature),
              analysis::analysis_result_t::success);
    std::ofstream(seed, std::ios::binary) << input_hash_t{}(std::uint64_t{0});
}

// The streams two levels below the root key's directory: those of each
// series' directory, or of each VM's.
std::size_t streams_below(const fs::path& db, ::vantor::db::db_root_type_key_t root_key)
{
    const test::capture_db_files_t files(db);
    const auto reader = files.read(every_feature);
    const auto& contents = reader->contents();
    const auto top = test::find_child(contents.directories, ::vantor::db::db_root_id, ::vantor::db::db_key_of(root_key));
    const auto children = top ? contents.directories.find(*top) : contents.directories.end();
    if (children == contents.directories.end()) {
        return 0;
    }
    std::size_t count = 0;
    for (const auto& [key, child] : children->second) {
        const auto streams = contents.streams.find(child);
        count += streams == contents.streams.end() ? 0 : streams->second.size();
    }
    return count;
}

TEST(generation_in_two_processes, write_the_same_database_whatever_their_seeds)
{
    vantor::testing::temporary_directory_t directory;
    const fs::path capture = directory.path() / "capture";
    std::vector<vantor::testing::child_generation_t> runs;
    for (int run = 0; run < 2; ++run) {
        runs.push_back(vantor::testing::generate_in_child_process(
            "generation_in_two_processes.DISABLED_one_generation", capture, write_capture, capture_variable,
            seed_variable));
        ASSERT_EQ(runs.back().status, 0) << "run " << run;
    }
    ASSERT_NE(runs[0].output, runs[1].output) << "each process draws its own seed";
    EXPECT_EQ(streams_below(capture / "db", ::vantor::db::db_root_type_key_t::metric_counter_values), 300u);
    EXPECT_GE(streams_below(capture / "db", ::vantor::db::db_root_type_key_t::backtraces), 150u);
    EXPECT_EQ(vantor::testing::differing_files(runs[0].files, runs[1].files), std::vector<std::string>())
        << "files that differ between the two processes";
}

} // namespace
} // namespace generation_in_two_processes
} // namespace vantor::ozqformat::capture
