// One post-processing task over a small capture database: report streams per
// group under its thread, records that decode back to the mapper's output in
// the capture's order, nothing for an empty call path, and cancellation.

#include <gtest/gtest.h>

#include <vector>

#include "postprocess_task_fixture.hpp"

namespace vantor::analysis::profile {
namespace {

using testing::capture_entry_t;
using testing::capture_record;
using testing::fixture_t;

TEST(backtrace_postprocess_task, samples_land_in_their_groups_streams)
{
    fixture_t f;
    f.write_capture({
        {100, 0, capture_record(1, 0, {{0x1010, f.app_id}}, {})},
        // Equal timestamps keep their sequence order.
        {200, 1, capture_record(2, 0, {{0x1208, f.app_id}, {0x1010, f.app_id}}, {{9, 3}})},
        {200, 2, capture_record(3, 0, {{0x1020, f.app_id}}, {})},
        {300, 0, capture_record(4, 1, {{0x1010, f.app_id}}, {{7, 100}, {9, 3}})},
        {400, 0, capture_record(5, 2, {{0x1010, f.app_id}}, {}, 50)},
        // No frames: no call path, no record.
        {500, 0, capture_record(6, 0, {}, {})},
    });
    const cancellation_predicate_t cancellation;
    const auto result = f.run(cancellation);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.done, 1u);
    EXPECT_TRUE(result.progress.completed);
    EXPECT_EQ(result.progress.percents.back(), 100);

    ASSERT_EQ(result.groups.size(), 3u);
    const auto& periodic = result.groups.at(2);
    ASSERT_EQ(periodic.size(), 3u);
    std::vector<std::uint32_t> keys;
    for (const auto& [entry, sample] : periodic) {
        keys.push_back(sample.sample_key);
        EXPECT_EQ(entry.extra, static_cast<std::uint64_t>(sample.backtrace.front().uid)) << "the leaf's uid";
    }
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(periodic[1].first.key, 200);
    EXPECT_EQ(periodic[1].first.sequence, 1u);
    EXPECT_EQ(periodic[1].second.backtrace.size(), 2u);
    EXPECT_EQ(periodic[1].second.counters,
              (std::vector<backtrace_counter_t>{{backtrace_column_uid_t{0}, 1}, {backtrace_column_uid_t{1}, 3}}));
    EXPECT_EQ(periodic[0].second.backtrace, (std::vector<backtrace_frame_t>{{global_symbol_uid_t{1}, 0x10, false}}));

    const auto& event = result.groups.at(12);
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0].second.counters.size(), 3u);
    const auto& off_cpu = result.groups.at(0);
    ASSERT_EQ(off_cpu.size(), 1u);
    EXPECT_EQ(off_cpu[0].second.counters, (std::vector<backtrace_counter_t>{{backtrace_column_uid_t{0}, 50}}));
}

TEST(backtrace_postprocess_task, an_empty_stream_counts_itself_done)
{
    fixture_t f;
    f.write_capture({});
    const cancellation_predicate_t cancellation;
    const auto result = f.run(cancellation);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.done, 1u);
    EXPECT_TRUE(result.groups.empty());
}

// The flag is read after each record: with a record left, the task stops
// after the one in hand; after the last record nothing is left to stop, and
// the stream counts as complete.
TEST(backtrace_postprocess_task, cancellation_stops_after_the_record_in_hand_unless_it_was_the_last)
{
    struct case_t {
        const char* name;
        std::size_t records;
        bool finished;
    };
    for (const case_t c : {case_t{"a record left", 2, false}, case_t{"after the last record", 1, true}}) {
        SCOPED_TRACE(c.name);
        fixture_t f;
        std::vector<capture_entry_t> entries;
        for (std::size_t i = 0; i < c.records; ++i) {
            entries.push_back({static_cast<std::int64_t>(100 * (i + 1)), 0,
                               capture_record(static_cast<std::uint32_t>(i + 1), 0, {{0x1010, f.app_id}}, {})});
        }
        f.write_capture(entries);
        cancellation_predicate_t cancellation;
        cancellation.cancel();
        const auto result = f.run(cancellation);
        EXPECT_EQ(result.finished, c.finished);
        EXPECT_EQ(result.done, c.finished ? 1u : 0u);
        EXPECT_EQ(result.progress.completed, c.finished);
        ASSERT_EQ(result.groups.at(2).size(), 1u) << "the first record is written and indexed";
        EXPECT_EQ(result.groups.at(2)[0].second.sample_key, 1u);
    }
}

TEST(backtrace_postprocess_task, progress_labels_name_the_thread)
{
    EXPECT_EQ(backtrace_progress_label(unique_thread_id_t{0}), "Backtrace report generation for idle");
    EXPECT_EQ(backtrace_progress_label(unique_thread_id_t{~std::uint64_t{0}}),
              "Backtrace report generation for system_wide");
    EXPECT_EQ(backtrace_progress_label(unique_thread_id_t{42}), "Backtrace report generation for 42");
}

} // namespace
} // namespace vantor::analysis::profile
