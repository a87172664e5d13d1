/*
 * Checks how clock-tagged values become stored timestamps and, at the end, one time base for a
 * capture. Observed values go into bounds kept per clock; the summary supplies the monotonic time
 * from which later monotonic values are stored as deltas, so it matters what is observed before it
 * and what after. Two helper trackers are also driven on their own: one learns the perf clock's
 * offset from thread names, the other collects SPE sync points. The last test feeds in values,
 * then the summary, and reads the result through make_timesync_info, which fails without a
 * summary.
 */
#include "ozqformat/state/timestamp_tracker.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ozqformat/state/frame_index.hpp"
#include "pass_one_test_support.hpp"

namespace vantor::ozqformat::state {
namespace {

using testing::failure_of;

// In nanoseconds, like the times below. It is unsigned, so the signed expectations need their
// casts.
constexpr std::uint64_t second = 1'000'000'000;

timestamp_tuple_t tuple(clock_source_t source, std::uint64_t value)
{
    return {source, value};
}

TEST(timestamp_tracker, observed_values_and_their_stored_form)
{
    frame_index_t index;
    timestamp_tracker_t tracker(index);
    // A value without a clock is dropped: the 5 does not survive into the stored tuple.
    EXPECT_EQ(tracker.observe_timestamp(clock_source_t::none, 5), timestamp_tuple_t{});
    EXPECT_EQ(tracker.observe_timestamp(clock_source_t::perf, 7), tuple(clock_source_t::perf, 7));
    // All ones is no usable delta. It gives the empty tuple and must not reach the bounds either,
    // or it would become their maximum.
    EXPECT_EQ(tracker.observe_timestamp(clock_source_t::delta, ~std::uint64_t{0}), timestamp_tuple_t{});
    EXPECT_TRUE(tracker.bounds(clock_source_t::delta).empty());
    // Before the summary, monotonic values keep their clock.
    EXPECT_EQ(tracker.observe_timestamp(clock_source_t::monotonic, 50), tuple(clock_source_t::monotonic, 50));
    // From here on monotonic values become deltas from 1000: 1500 is stored as 500, while 999 lies
    // before the base and gives the empty tuple. The daemon's 999 is kept, since without nosync
    // its clock is not converted.
    tracker.set_summary(1000, std::nullopt, false);
    EXPECT_EQ(tracker.observe_timestamp(clock_source_t::monotonic, 1500), tuple(clock_source_t::delta, 500));
    EXPECT_EQ(tracker.observe_timestamp(clock_source_t::monotonic, 999), timestamp_tuple_t{});
    EXPECT_EQ(tracker.observe_timestamp(clock_source_t::daemon, 999), tuple(clock_source_t::daemon, 999));
    // The 50 seen before the summary stays in the monotonic bounds; it is not converted
    // afterwards. The converted 1500 counts under delta, as 500.
    EXPECT_EQ(tracker.bounds(clock_source_t::monotonic).min, 50u);
    EXPECT_EQ(tracker.bounds(clock_source_t::delta).max, 500u);
    EXPECT_EQ(failure_of([&] { tracker.observe_timestamp(static_cast<clock_source_t>(5), 1); }),
              "assertion: unexpected clock_source_t");
    // The summary may be set only once per tracker, which is why the nosync case below needs a
    // tracker of its own.
    EXPECT_EQ(failure_of([&] { tracker.set_summary(1, std::nullopt, false); }), "assertion: !summary_data");

    frame_index_t other_index;
    timestamp_tracker_t nosync(other_index);
    // Under nosync the daemon's values are converted like monotonic ones, 1200 - 1000 = 200, and
    // the search for a sync thread is switched off.
    nosync.set_summary(1000, std::nullopt, true);
    EXPECT_EQ(nosync.observe_timestamp(clock_source_t::daemon, 1200), tuple(clock_source_t::delta, 200));
    EXPECT_EQ(nosync.modern_sync_thread.disabled, 1);
}

TEST(timestamp_tracker, sync_thread_names_give_perf_clock_offset)
{
    struct comm_t {
        std::uint32_t tid;
        const char* name;
        std::uint64_t time;
    };
    // The thread names arrive in order. A name announces microseconds, and the offset is the
    // name's time less that number in nanoseconds: "qvk-+7-" at 200'000 gives 200'000 - 7'000 =
    // 193'000.
    struct case_t {
        const char* name;
        std::vector<comm_t> comms;
        // 0 as long as no thread is confirmed.
        std::uint32_t sync_tid;
        std::uint64_t offset;
    };
    constexpr std::uint64_t none = dovekd_modern_sync_thread_tracker_t::no_offset;
    // An unconfirmed thread needs two announcements in a row with different numbers. In the third
    // case 5 and 7 would confirm thread 9, had thread 8 not come between them. In the fourth the
    // candidates are 47'000, 89'000 and 51'000, and the lowest stays.
    const std::vector<case_t> cases{
        {"5 us then 7 us confirms with the second", {{9, "qvk-5-", 100'000}, {9, "qvk-+7-", 200'000}}, 9, 193'000},
        {"an equal second delta stays a candidate", {{9, "qvk-5-", 100'000}, {9, "qvk-5-", 200'000}}, 0, none},
        {"another thread in between drops the candidate",
         {{9, "qvk-5-", 100'000}, {8, "qvk-6-", 150'000}, {9, "qvk-7-", 200'000}},
         0,
         none},
        {"dovek-sync-0 confirms at once; announcements lower the offset",
         {{4, "dovek-sync-0", 10}, {4, "qvk-3-", 50'000}, {4, "qvk-1-", 90'000}, {4, "qvk-9-", 60'000}},
         4,
         47'000},
        {"a confirmed thread ignores others", {{4, "dovek-sync-0", 10}, {5, "qvk-1-", 2000}}, 4, none},
        {"non-digits announce nothing", {{9, "qvk-1x-", 100}, {9, "qvk-2-", 100'000}}, 0, none},
        {"a number beyond 64 bits announces nothing",
         {{9, "qvk-99999999999999999999-", 100}, {9, "qvk-2-", 100'000}},
         0,
         none},
        {"short names are ignored", {{9, "qvk-1", 100}}, 0, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tracker per case, as a confirmed thread would make it ignore the next case's
        // threads.
        dovekd_modern_sync_thread_tracker_t tracker;
        for (const comm_t& comm : c.comms) {
            tracker.observe_comm(comm.tid, comm.name, comm.time);
        }
        EXPECT_EQ(tracker.sync_tid, c.sync_tid);
        EXPECT_EQ(tracker.perf_clock_offset, c.offset);
    }
}

TEST(timestamp_tracker, spe_sync_points_need_one_frequency)
{
    dovekd_spe_sync_thread_tracker_t tracker;
    // A frequency of 0 is ignored and does not count as the first one seen; otherwise the next
    // call would be a mismatch.
    tracker.add_sync_point(0, 5, 6);
    EXPECT_TRUE(tracker.sync_points.empty());
    // Added out of order and with 200 twice: the points come back sorted by their first value, and
    // the later 6200 replaces 6100.
    tracker.add_sync_point(25'000'000, 200, 6100);
    tracker.add_sync_point(25'000'000, 100, 5000);
    tracker.add_sync_point(25'000'000, 200, 6200);
    EXPECT_THAT(tracker.sync_points,
                ::testing::ElementsAre(::testing::Pair(100u, 5000u), ::testing::Pair(200u, 6200u)));
    EXPECT_EQ(failure_of([&] { tracker.add_sync_point(19'200'000, 1, 1); }),
              "invalid_argument: mismatched freq value in dovekd_spe_sync_thread_tracker_t");
}

TEST(timestamp_tracker, time_base_from_the_clocks_seen)
{
    struct case_t {
        const char* name;
        std::uint64_t monotonic_time;
        bool nosync;
        std::vector<timestamp_tuple_t> observed;
        // The earliest value of perf's clock or the daemon's. Delta values do not compete for it,
        // small as they are.
        std::uint64_t perf_clock_base;
        // True up to and including 1 s between the base and monotonic_time, on either side; one
        // nanosecond more makes it false.
        bool perf_clock_is_monotonic;
        // How far the first perf time lies after monotonic_time when the clocks are the same, and
        // 0 when it lies before it or the clocks differ.
        std::int64_t earliest;
        std::int64_t duration;
    };
    const std::uint64_t base = 100 * second;
    const std::vector<case_t> cases{
        {"no timestamps", base, false, {}, 0, false, 0, 0},
        {"perf exactly 1 s after the base",
         base,
         false,
         {tuple(clock_source_t::perf, base + second), tuple(clock_source_t::perf, base + 3 * second)},
         base + second,
         true,
         static_cast<std::int64_t>(second),
         static_cast<std::int64_t>(2 * second)},
        {"perf 1 s and 1 ns after the base",
         base,
         false,
         {tuple(clock_source_t::perf, base + second + 1), tuple(clock_source_t::perf, base + 3 * second)},
         base + second + 1,
         false,
         0,
         static_cast<std::int64_t>(2 * second - 1)},
        {"perf exactly 1 s before the base",
         base,
         false,
         {tuple(clock_source_t::perf, base - second)},
         base - second,
         true,
         0,
         0},
        {"the daemon's clock before perf's",
         base,
         false,
         {tuple(clock_source_t::perf, 50 * second), tuple(clock_source_t::daemon, 40 * second),
          tuple(clock_source_t::delta, 7)},
         40 * second,
         false,
         0,
         static_cast<std::int64_t>(10 * second)},
        {"nosync: perf's minimum",
         base,
         true,
         {tuple(clock_source_t::perf, 50 * second), tuple(clock_source_t::delta, 7)},
         50 * second,
         false,
         0,
         7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame_index_t index;
        timestamp_tracker_t tracker(index);
        for (const timestamp_tuple_t& t : c.observed) {
            if (t.clock_source != clock_source_t::daemon) {
                tracker.observe_timestamp(t);
            }
        }
        // The daemon's values go in after the others, whatever their place in the list.
        for (const timestamp_tuple_t& t : c.observed) {
            if (t.clock_source == clock_source_t::daemon) {
                tracker.observe_timestamp(t); // before the summary, or it would be converted under nosync
            }
        }
        // Set last, so the observed tuples keep the clocks the case gives them. The 7 is only
        // handed through and comes back as clock_monotonic_start.
        tracker.set_summary(c.monotonic_time, 7, c.nosync);
        const capture::timesync_info_t info = tracker.make_timesync_info();
        EXPECT_EQ(info.perf_clock_base, c.perf_clock_base);
        EXPECT_EQ(info.perf_clock_is_monotonic, c.perf_clock_is_monotonic);
        EXPECT_EQ(info.earliest_monotonic_delta, c.earliest);
        EXPECT_EQ(info.duration, c.duration);
        EXPECT_EQ(info.monotonic_base, c.monotonic_time);
        EXPECT_EQ(info.clock_monotonic_start, std::optional<std::uint64_t>(7));
        EXPECT_EQ(info.nosync, c.nosync);
        // No sync points were added, so there is nothing to build a mapper from.
        EXPECT_FALSE(info.spe_timestamp_mapper);
    }

    frame_index_t index;
    timestamp_tracker_t tracker(index);
    EXPECT_EQ(failure_of([&] { tracker.make_timesync_info(); }), "codec 27: ");
    // At 24 MHz a tick lasts 1'000'000'000 / 24'000'000 ns, which reduces to 125/3. The points are
    // added in reverse to show that the mapper gets them sorted.
    tracker.spe_sync_thread.add_sync_point(24'000'000, 300, 9);
    tracker.spe_sync_thread.add_sync_point(24'000'000, 100, 8);
    tracker.set_summary(1, std::nullopt, false);
    const capture::timesync_info_t info = tracker.make_timesync_info();
    ASSERT_TRUE(info.spe_timestamp_mapper);
    EXPECT_EQ(info.spe_timestamp_mapper->ns_per_tick_num, 125u);
    EXPECT_EQ(info.spe_timestamp_mapper->ns_per_tick_den, 3u);
    EXPECT_EQ(info.spe_timestamp_mapper->sync_points, (std::vector<capture::spe_sync_point_t>{{100, 8}, {300, 9}}));
}

} // namespace
} // namespace vantor::ozqformat::state
