// Real recordings of `perf record`, transcoded into ozq captures and handed
// to generate_db as the report driver hands them: every thread's samples in
// the database must be the ones perf itself reads from the file, every
// document must be there and well-formed, and the next open reuses it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>

#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "ozqformat/capture/generate_db.hpp"
#include "generation_test_support.hpp"
#include "recording_log_sink.hpp"
#include "recording_progress_monitor.hpp"
#include "recording_support.hpp"
#include "temporary_directory.hpp"
#include "testing/perf2ozq.hpp"
#include "testing/perf_data_file.hpp"
#include "testing/recorded_program.hpp"
#include "testing/shell_text.hpp"

namespace vantor::ozqformat::capture {
namespace {

namespace fs = std::filesystem;
using analysis::analysis_result_t;
using recording_support::shell;

// Samples per tid in perf script's output: the tid is each sample line's
// first field.
std::map<std::uint32_t, std::size_t> perf_samples_per_tid(const std::string& text)
{
    // Takes one count per line. Lines starting with 12, 12 and 15 give {12: 2, 15: 1}.
    std::map<std::uint32_t, std::size_t> counts;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::uint32_t tid = 0;
        // Extraction fails on an empty line or one that starts with a word. Such lines add
        // nothing, and tid is reset for each line, so no count carries over from the line before.
        if (fields >> tid) {
            ++counts[tid];
        }
    }
    return counts;
}

// The capture of a recording, generated (and opened again) through
// generate_db with the library's image side.
void check_generation(const fs::path& perf_data, const std::map<std::uint32_t, std::size_t>& perf_counts,
                      bool open_again = true)
{
    // Declared first, so it is destroyed after everything below that works on paths inside it.
    vantor::testing::temporary_directory_t directory;
    const analysis::capture_directory_t capture{directory.path() / "capture"};
    vantor::testing::transcode_perf_data(perf_data, capture.root);

    const analysis::analysis_options_t options;
    const cancellation_predicate_t cancellation;
    // The executor is built on the factory, so the factory has to come first and outlive it.
    vantor::testing::recording_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 4);
    // The parameters are loaded from the capture directory, so this must follow the transcoding.
    // The same object then serves both opens.
    analysis_session_parameters_t session = load_session_parameters(capture, options);
    // The two null arguments mean that no image collector and no JIT dump collector take part, so
    // the database comes from the capture alone.
    auto [result, code] =
        generate_db(capture, options, session, cancellation, executor, nullptr, nullptr, test::all_features());
    // A fatal assertion returns from this helper only. The calling test then goes on to its next
    // recording.
    ASSERT_EQ(code, analysis_result_t::success);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->regenerate_reports);

    // The maps are compared whole: a lost thread, an extra one, or a single sample too many or too
    // few for one tid fails the check.
    EXPECT_EQ(test::samples_per_tid(capture.db_directory()), perf_counts);
    const char* documents[] = {"state.xml",        "devices.xml",        "counters.xml", "executable_paths.xml",
                               "applications.xml", "kernel-symbols.xml", "warnings.xml", "virtual-machines.xml",
                               "summary.txt"};
    // The shell helper's text carries the command's exit status as "exit=N". Without xmllint on
    // the machine, the loop checks only that the documents exist.
    const bool xmllint = shell("command -v xmllint").find("exit=0") != std::string::npos;
    for (const char* name : documents) {
        const fs::path path = capture.db_directory() / name;
        EXPECT_TRUE(fs::is_regular_file(path)) << name;
        if (xmllint && path.extension() == ".xml") {
            // With --noout a well-formed document prints nothing, and a malformed one gives a
            // non-zero status. Checking the end of the text is therefore enough.
            EXPECT_THAT(shell("xmllint --noout " + vantor::testing::shell_quoted(path)),
                        ::testing::EndsWith("exit=0\n"))
                << name;
        }
    }
    // The model the report driver reads: the recorded threads are in it.
    std::size_t threads = 0;
    // Counts only threads whose tid perf sampled; others in the model are passed over. With perf
    // tids {10, 11} and model threads 10, 11 and 12 the sum is 2, which matches the size of
    // perf_counts.
    for (const auto& [upid, process] : result->db_metadata_model.applications().processes()) {
        for (const auto& [utid, thread] : process.threads) {
            threads += perf_counts.contains(thread.tid) ? 1 : 0;
        }
    }
    EXPECT_EQ(threads, perf_counts.size());
    // Callers that only want the first generation checked stop here.
    if (!open_again) {
        return;
    }

    const test::debug_logging_t debug;
    // The sink is created after the first generation, so the records examined below come from the
    // second call.
    vantor::testing::recording_log_sink_t log;
    auto [reused, reused_code] =
        generate_db(capture, options, session, cancellation, executor, nullptr, nullptr, test::all_features());
    ASSERT_EQ(reused_code, analysis_result_t::success);
    // A reuse and a new generation both answer success. The log text is what tells them apart
    // here.
    bool skipped = false;
    for (const auto& record : log.records()) {
        skipped = skipped || record.text == "Database already generated - Skipping";
    }
    EXPECT_TRUE(skipped);
    EXPECT_EQ(test::samples_per_tid(capture.db_directory()), perf_counts);
}

std::string read_text(const fs::path& path)
{
    return vantor::testing::read_text_file(path);
}

TEST(generate_db_recording, committed_recordings_become_the_databases_perf_reads)
{
    const fs::path recordings = recording_support::recordings_directory();
    {
        SCOPED_TRACE("four threads: perf record -e cpu-clock -c 500000 -g --sample-cpu");
        const auto counts = perf_samples_per_tid(read_text(recordings / "threads.samples.txt"));
        // Five tids have samples although the trace text names four threads. The exact number
        // shows that the committed text was read as expected before it serves as the reference.
        ASSERT_EQ(counts.size(), 5u);
        check_generation(recordings / "threads.data", counts);
    }
    {
        SCOPED_TRACE("two events: perf record -e cpu-clock,task-clock --sample-cpu");
        const auto counts = perf_samples_per_tid(read_text(recordings / "sample_cpu.ip.txt"));
        // An empty reference would match a database without samples, so it is ruled out before the
        // comparison.
        ASSERT_FALSE(counts.empty());
        check_generation(recordings / "sample_cpu.data", counts);
    }
}

// Recorded here and now; skipped where perf may not record.
TEST(generate_db_recording, live_recordings_of_four_threads_become_the_databases_perf_reads)
{
    // The shell's own lookup decides: a status other than 0 means that no perf command was found,
    // and the test is skipped.
    if (shell("command -v perf").find("exit=0") == std::string::npos) {
        GTEST_SKIP() << "perf is not installed";
    }
    const std::pair<const char*, const char*> forms[] = {
        {"one event with call chains", "-e cpu-clock -g --sample-cpu"},
        {"two events", "-e cpu-clock,task-clock --sample-cpu"},
    };
    vantor::testing::temporary_directory_t directory;
    // Each form becomes a background command ending in "&". The two recordings run side by side,
    // each writing its own file, 0.data or 1.data.
    std::string command;
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        command += "perf record -q -N -o " +
                   vantor::testing::shell_quoted(directory.path() / (std::to_string(i) + ".data")) + " " +
                   forms[i].second + " -- " + vantor::testing::shell_quoted(std::string(VANTOR_BUSY_THREADS)) +
                   " 4 20 & ";
    }
    // The shell's "wait" without operands returns 0 whatever the jobs returned. The status
    // therefore says nothing about perf, and the files are examined instead.
    const std::string recorded = shell(command + "wait");
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        SCOPED_TRACE(forms[i].first);
        const fs::path data = directory.path() / (std::to_string(i) + ".data");
        // A missing or empty file is taken as a refusal, and perf's output becomes the reason. The
        // skip leaves the whole test, so a refused first form also ends the check of the second.
        if (!fs::exists(data) || fs::file_size(data) == 0) {
            GTEST_SKIP() << "perf record was refused: " << recorded;
        }
        // Standard error is dropped so that perf's messages do not mix with the tid lines.
        const std::string script = shell("perf script -i " + data.string() + " -F tid 2>/dev/null");
        ASSERT_NE(script.find("exit=0"), std::string::npos) << script;
        // Cuts at the last "exit=", leaving only what perf script printed.
        const auto counts = perf_samples_per_tid(script.substr(0, script.rfind("exit=")));
        // A live run varies, so this is a lower bound where the committed recording has an exact
        // number.
        ASSERT_GE(counts.size(), 4u) << script;
        check_generation(data, counts, /*open_again=*/false);
    }
}

// Two events of one program: each sample keeps its event, so every thread's
// samples of each event are the ones perf itself attributes to that event.
TEST(generate_db_recording, per_event_samples_of_each_thread_are_perfs)
{
    vantor::testing::temporary_directory_t directory;
    const auto recorded = vantor::testing::record_c_program_with(directory.path(), "worker_threads",
                                                                 vantor::testing::worker_threads_c_source,
                                                                 "-e cpu-clock,task-clock -g --sample-cpu", "4 150");
    if (!recorded.unavailable.empty()) {
        GTEST_SKIP() << recorded.unavailable;
    }
    // "  1234  cpu-clock: ": the tid, then the event's name and a colon.
    std::map<std::pair<std::uint32_t, std::string>, std::size_t> expected;
    const std::string script =
        shell("perf script -i " + vantor::testing::shell_quoted(recorded.perf_data) + " -F tid,event 2>/dev/null");
    ASSERT_THAT(script, ::testing::EndsWith("exit=0\n"));
    std::istringstream lines(script.substr(0, script.rfind("exit=")));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::uint32_t tid = 0;
        std::string event;
        // "1234 cpu-clock:" becomes the key {1234, "cpu-clock"}. The colon must go because the
        // names taken from the file's header below are compared without it. A line whose second
        // field has no colon is left out.
        if (fields >> tid >> event && event.ends_with(':')) {
            event.pop_back();
            ++expected[{tid, event}];
        }
    }
    std::set<std::uint32_t> threads;
    std::set<std::string> events;
    for (const auto& [key, count] : expected) {
        threads.insert(key.first);
        events.insert(key.second);
    }
    // Both checks guard the reference: if a thread or an event were absent from perf's own output,
    // the final comparison could succeed without covering it.
    ASSERT_EQ(threads.size(), 4u);
    ASSERT_EQ(events, (std::set<std::string>{"cpu-clock", "task-clock"}));

    const analysis::capture_directory_t capture{directory.path() / "capture"};
    ASSERT_EQ(test::generate_transcoded(recorded.perf_data, capture).second, analysis_result_t::success);

    // The transcoder keys perf's attributes 1, 2 … in the file's order; a
    // sample's own value is its first.
    std::map<std::uint32_t, std::string> event_of_key;
    const auto header = vantor::testing::parse_perf_data_header(
        std::span<const std::uint8_t>(test::read_file_bytes(recorded.perf_data)));
    for (std::size_t i = 0; i < header.attributes.size(); ++i) {
        // Index 0 becomes key 1 and index 1 becomes key 2, so a sample's key leads back to the
        // event name.
        event_of_key[static_cast<std::uint32_t>(i + 1)] = header.attributes[i].name;
    }
    std::map<std::pair<std::uint32_t, std::string>, std::size_t> ours;
    test::for_each_sample(capture.db_directory(),
                          [&](std::uint32_t tid, const ::vantor::codec::capture_sample_record_t& record) {
                              // Inside the lambda a fatal assertion returns from this one call,
                              // which keeps front() from being reached on an empty list.
                              ASSERT_FALSE(record.counter_values.empty());
                              // A key outside the header's range would yield an empty name. No
                              // expected entry has one, so the comparison below would fail.
                              ++ours[{tid, event_of_key[record.counter_values.front().key]}];
                          });
    EXPECT_EQ(ours, expected);
}

} // namespace
} // namespace vantor::ozqformat::capture
