/*
 * Checks how raw clock values become nanoseconds since the capture start, with -1 for times that
 * lie before it or come out negative. Perf, monotonic, delta and daemon values each have an origin
 * subtracted, and then the earliest delta. SPE counts first pass through map_sync_count, which
 * picks a sync point as anchor and scales ticks by a fraction, and the result is then treated as
 * monotonic time. The sync mapping remembers its last anchor in a cursor, so the tests also start
 * from differing cursors to show that the result does not depend on it.
 */
#include "ozqformat/capture/timestamp_mapper.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::capture {
namespace {

using enum clock_source_t;

// Turns the result into a plain integer that can be compared with the expected number.
std::int64_t ns(delta_timestamp_t value)
{
    return static_cast<std::int64_t>(value);
}

// The capture starts at 1050 on the monotonic clock and at 100050 on the perf clock, so a value
// mapped from the wrong base misses the expected result by far.
timesync_info_t base_1000_start_50()
{
    timesync_info_t info;
    info.monotonic_base = 1000;
    info.earliest_monotonic_delta = 50;
    info.perf_clock_base = 100000;
    return info;
}

TEST(timestamp_mapper, maps_each_clock_from_its_origin)
{
    const timesync_info_t info = base_1000_start_50();
    timesync_info_t monotonic_perf = info;
    monotonic_perf.perf_clock_is_monotonic = true;
    timesync_info_t nosync = info;
    nosync.nosync = true;
    struct case_t {
        const char* name;
        const timesync_info_t* info;
        timestamp_tuple_t tuple;
        std::int64_t expected;
    };
    // Perf value 100060 gives 100060 - 100000 - 50 = 10, and 1060 gives the same from the
    // monotonic base. In the last case the difference to the base, read as a signed number, is
    // -1001, hence -1.
    const case_t cases[] = {
        {"none", &info, {none, 5000}, -1},
        {"monotonic at the start", &info, {monotonic, 1050}, 0},
        {"monotonic before the start", &info, {monotonic, 1049}, -1},
        {"monotonic before the base", &info, {monotonic, 999}, -1},
        {"delta at the start", &info, {delta, 50}, 0},
        {"delta before the start", &info, {delta, 49}, -1},
        {"delta with the top bit set", &info, {delta, 0x8000'0000'0000'0050ull}, -1},
        {"perf from its own base", &info, {perf, 100060}, 10},
        {"perf from the monotonic base", &monotonic_perf, {perf, 1060}, 10},
        {"daemon from the perf base", &info, {daemon, 100060}, 10},
        {"daemon from the monotonic base without sync", &nosync, {daemon, 1060}, 10},
        {"daemon from the monotonic base", &monotonic_perf, {daemon, 1060}, 10},
        {"far after the base wraps negative", &info, {monotonic, 0xFFFF'FFFF'FFFF'FFFFull}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ns(timestamp_mapper_t(*c.info).map(c.tuple)), c.expected) << c.name;
    }
}

TEST(timestamp_mapper, an_unknown_clock_breaks_the_invariant)
{
    const timesync_info_t info = base_1000_start_50();
    try {
        timestamp_mapper_t(info).map({static_cast<clock_source_t>(5), 1});
        // Reached only if map() returns. An exception of another type is not caught here and fails
        // the test as well.
        ADD_FAILURE() << "clock source 5 was mapped";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "unexpected clock source");
    }
}

// At 10 ns per tick the first point would put count 200 at 6000, but the second point says 6100.
// The 100 ns jump reveals which point was used as anchor.
spe_sync_mapping_t two_points()
{
    spe_sync_mapping_t mapping;
    mapping.sync_points = {{100, 5000}, {200, 6100}};
    mapping.ns_per_tick_num = 10;
    mapping.ns_per_tick_den = 1;
    return mapping;
}

// Count 150 gives 5000 + 50 * 10 = 5500. Count 50 lies before both points and is projected back
// from the first, 5000 - 500 = 4500; count 300 runs on from the last, 6100 + 1000 = 7100. Starting
// with the cursor at 1 covers the case where it has to move back.
TEST(map_sync_count, anchors_on_the_point_at_or_before_the_count)
{
    struct case_t {
        std::uint64_t count;
        std::uint64_t cursor_before;
        std::uint64_t expected;
        std::uint64_t anchor;
    };
    const case_t cases[] = {
        {150, 0, 5500, 0}, {150, 1, 5500, 0}, {200, 0, 6100, 1}, {200, 1, 6100, 1}, {50, 0, 4500, 0},
        {50, 1, 4500, 0},  {300, 0, 7100, 1}, {300, 1, 7100, 1}, {100, 1, 5000, 0},
    };
    for (const auto& c : cases) {
        spe_sync_mapping_t mapping = two_points();
        mapping.cursor = c.cursor_before;
        EXPECT_EQ(mapping.map_sync_count(c.count), c.expected) << c.count << " from " << c.cursor_before;
        EXPECT_EQ(mapping.cursor, c.anchor) << c.count << " from " << c.cursor_before;
    }
}

TEST(map_sync_count, forward_and_random_counts_agree)
{
    spe_sync_mapping_t mapping;
    for (std::uint64_t i = 0; i < 100; ++i) {
        mapping.sync_points.push_back({1000 * i, 7 + 41 * i});
    }
    mapping.ns_per_tick_num = 125;
    mapping.ns_per_tick_den = 3;
    std::vector<std::uint64_t> forward;
    for (std::uint64_t count = 0; count < 101000; count += 997) {
        forward.push_back(mapping.map_sync_count(count));
    }
    std::size_t i = forward.size();
    for (std::uint64_t count = 101000; count-- > 0;) {
        if (count % 997 == 0) {
            // A copy with an arbitrary but valid cursor, 0 to 99, must give what the forward walk
            // gave. Counts descend here, so --i runs through the stored results from the end.
            spe_sync_mapping_t fresh = mapping;
            fresh.cursor = (count * 31) % 100;
            EXPECT_EQ(fresh.map_sync_count(count), forward[--i]) << count;
        }
    }
}

// t * num and v * num overflow 64 bits for a 32768 Hz timer; the reference
// values are exact (Python integers), reduced mod 2^64 at the end.
TEST(map_sync_count, products_are_formed_in_128_bits)
{
    struct case_t {
        std::uint64_t vcount;
        std::uint64_t raw;
        std::uint64_t count;
        std::uint64_t expected;
    };
    // The last case shows the rounding: both products are divided on their own and cut to whole
    // numbers, 4577636 - 3051757 + 5000 = 1530879. Scaling the difference of 50 ticks in one step
    // would give 1530878.
    const case_t cases[] = {
        {1'000'000'000'000, 5000, 10'000'000'000'000, 274658203125005000ull},
        {0, 0, 10'000'000'000'000, 305175781250000000ull},
        {1ull << 40, 777, (1ull << 63) + 12345, 14522079564038183350ull},
        {100, 5000, 150, 1530879},
    };
    for (const auto& c : cases) {
        spe_sync_mapping_t mapping;
        mapping.sync_points = {{c.vcount, c.raw}};
        // 1953125 / 64 is 10^9 / 32768 in lowest terms, about 30517.58 ns per tick.
        mapping.ns_per_tick_num = 1953125;
        mapping.ns_per_tick_den = 64;
        EXPECT_EQ(mapping.map_sync_count(c.count), c.expected) << c.count;
    }
}

TEST(spe_timestamp_mapper, maps_counts_through_the_sync_points_to_deltas)
{
    timesync_info_t info = base_1000_start_50();
    info.spe_timestamp_mapper = two_points();
    const spe_timestamp_mapper_t mapper(info);
    EXPECT_EQ(ns(mapper.map(150)), 5500 - 1000 - 50);
    EXPECT_EQ(info.spe_timestamp_mapper->cursor, 0u);
    EXPECT_EQ(ns(mapper.map(0)), 4000 - 1000 - 50);

    timesync_info_t before = info;
    // Count 150 still maps to 5500, which now lies before the base of 6000.
    before.monotonic_base = 6000;
    EXPECT_EQ(ns(spe_timestamp_mapper_t(before).map(150)), -1);

    timesync_info_t without = base_1000_start_50();
    try {
        spe_timestamp_mapper_t(without).map(1);
        ADD_FAILURE() << "a count was mapped without sync points";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "timesync_info.spe_timestamp_mapper");
    }
}

} // namespace
} // namespace vantor::ozqformat::capture
