// A real recording of a program compiled here, carried from perf.data to the
// samples report's records: every thread has as many report records as perf
// has samples of it, and wherever perf places a sample's leaf in the
// program's own binary, the report's leaf symbol is the function perf names.
// Skipped where gcc or perf is missing or perf may not record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "recorded_report_support.hpp"
#include "temporary_directory.hpp"
#include "testing/recorded_program.hpp"

namespace vantor::ozqformat::test {
namespace {

namespace fs = std::filesystem;

TEST(backtrace_report_of_recording, records_per_thread_and_leaf_symbols_are_perfs)
{
    vantor::testing::temporary_directory_t directory;
    // Three threads, one per leaf function, 0.3 s each at a sample every
    // 250 us of user time: about 3,600 samples.
    const auto recorded = vantor::testing::record_c_program(directory.path(), "worker_threads",
                                                            vantor::testing::worker_threads_c_source, 250000, "3 300");
    if (!recorded.unavailable.empty()) {
        GTEST_SKIP() << recorded.unavailable;
    }
    const auto perf_samples = vantor::testing::perf_script_samples(recorded.perf_data);
    std::map<std::uint32_t, std::vector<const vantor::testing::perf_script_sample_t*>> perf_by_tid;
    for (const auto& sample : perf_samples) {
        perf_by_tid[sample.tid].push_back(&sample);
    }
    ASSERT_EQ(perf_by_tid.size(), 3u);

    const recorded_capture_t capture(recorded.perf_data, recorded.binary, directory.path());
    EXPECT_TRUE(capture.generation_warnings().empty()) << capture.generation_warnings().front();
    const fs::path report = directory.path() / "report";
    fs::create_directories(report);
    ASSERT_TRUE(capture.post_process(report, 4));
    const auto ours = capture.read_report(report);

    std::map<std::uint32_t, std::size_t> perf_counts;
    std::map<std::uint32_t, std::size_t> our_counts;
    for (const auto& [tid, samples] : perf_by_tid) {
        perf_counts[tid] = samples.size();
    }
    for (const auto& [tid, leaves] : ours) {
        our_counts[tid] = leaves.size();
    }
    ASSERT_EQ(our_counts, perf_counts);

    // Records are in time order within a thread, as perf script's samples
    // are, so the n-th of each is the same sample.
    std::map<std::string, std::size_t> compared;
    const std::string binary = recorded.binary.string();
    for (const auto& [tid, samples] : perf_by_tid) {
        const auto& leaves = ours.at(tid);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            ASSERT_FALSE(samples[i]->frames.empty()) << "tid " << tid << " sample " << i;
            const auto& leaf = samples[i]->frames.front();
            if (leaf.dso != binary) {
                continue;
            }
            // A stub of the PLT has no symbol of its own: perf names it by
            // the nearest symbol before it (_init), we by its section. Such a
            // sample must at least not be one of the program's functions.
            if (leaves[i].symbol.starts_with(".plt")) {
                EXPECT_EQ(
                    std::ranges::count(vantor::testing::worker_threads_leaf_functions, std::string_view(leaf.symbol)),
                    0)
                    << "tid " << tid << " sample " << i << " at 0x" << std::hex << leaf.ip;
                continue;
            }
            EXPECT_EQ(leaves[i].symbol, leaf.symbol)
                << "tid " << tid << " sample " << i << " at 0x" << std::hex << leaf.ip;
            EXPECT_EQ(fs::path(leaves[i].image).filename(), recorded.binary.filename());
            ++compared[leaf.symbol];
        }
    }
    // Each thread's leaf function is among the compared samples.
    for (const std::string_view function : vantor::testing::worker_threads_leaf_functions) {
        EXPECT_GT(compared[std::string(function)], 0u) << function;
    }
}

TEST(backtrace_report_of_recording, perf_script_text_parses_into_samples_leaf_first)
{
    const auto samples = vantor::testing::parse_perf_script_samples(" 4711 \n"
                                                                    "\t            1139 mix_bits (/tmp/w t/prog)\n"
                                                                    "\t            11f0 run_mix_bits (/tmp/w t/prog)\n"
                                                                    "\n"
                                                                    "12345 \n"
                                                                    "\t      7f00001000 [unknown] ([vdso])\n");
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].tid, 4711u);
    ASSERT_EQ(samples[0].frames.size(), 2u);
    EXPECT_EQ(samples[0].frames[0].ip, 0x1139u);
    EXPECT_EQ(samples[0].frames[0].symbol, "mix_bits");
    EXPECT_EQ(samples[0].frames[0].dso, "/tmp/w t/prog");
    EXPECT_EQ(samples[0].frames[1].symbol, "run_mix_bits");
    EXPECT_EQ(samples[1].tid, 12345u);
    ASSERT_EQ(samples[1].frames.size(), 1u);
    EXPECT_EQ(samples[1].frames[0].symbol, "[unknown]");
    EXPECT_EQ(samples[1].frames[0].dso, "[vdso]");
}

} // namespace
} // namespace vantor::ozqformat::test
