/*
 * Checks the index of a capture's frames, perf record runs, aux chunks and aux markers by calling
 * its add methods directly and comparing the lists it builds. The lists are kept per vm and,
 * except for the frame entries, per device. A new item is merged with, appended after or checked
 * against the last entry of its list, so the order of the calls is part of each case. Failures are
 * compared by their full text.
 */
#include "ozqformat/state/frame_index.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pass_one_test_support.hpp"

namespace vantor::ozqformat::state {
namespace {

using capture::clock_source_t;
using testing::failure_of;

constexpr vm_uid_t vm0{0};
// A tuple without a clock source. It orders before tuples of any clock used here and can be
// compared with them, while two different real clocks cannot be compared.
constexpr timestamp_tuple_t none{};

timestamp_tuple_t delta(std::int64_t value)
{
    return {clock_source_t::delta, static_cast<std::uint64_t>(value)};
}

timestamp_tuple_t perf(std::uint64_t value)
{
    return {clock_source_t::perf, value};
}

// The second number is where the frame's content starts and the third how long it is: an aux chunk
// at 10 in this frame is stored at 110, and nothing may reach beyond 50.
const frame_address_t frame_a{0, 100, 50};
const frame_address_t frame_b{0, 200, 5000};

TEST(frame_index, sub_frames_of_one_frame)
{
    // Items at the same offset share an entry that keeps the earliest time, so 5 and 3 give 3. The
    // item at 20 opens a new entry and ends the first one there; the last entry of a frame reaches
    // to the frame's end, 50. In the second frame the missing time counts as earliest and stays
    // when 0 follows.
    frame_index_t index;
    index.add_frame(frame_a, vm0, 3, 2, delta(5));
    index.add_frame(frame_a, vm0, 3, 2, delta(3));
    index.add_frame(frame_a, vm0, 3, 20, delta(9));
    index.add_frame(frame_b, vm0, 0, 0, delta(1));
    index.add_frame(frame_b, vm0, 0, 0, none);
    index.add_frame(frame_b, vm0, 0, 0, delta(0));
    EXPECT_THAT(index.frame_entries.at(vm0), ::testing::ElementsAre(frame_entry_t{frame_a, delta(3), 2, 20, 3},
                                                                    frame_entry_t{frame_a, delta(9), 20, 50, 3},
                                                                    frame_entry_t{frame_b, none, 0, 5000, 0}));
}

TEST(frame_index, perf_records_form_runs_of_at_most_1001_under_1_ms)
{
    struct case_t {
        const char* name;
        std::vector<std::uint64_t> times; // contiguous 10-byte records
        std::vector<std::uint64_t> run_counts;
    };
    // The 1002 records span 100,100 ns, far below 1 ms, so only the limit on the count can split
    // them, into 1001 and 1.
    std::vector<std::uint64_t> dense(1002);
    for (std::size_t i = 0; i < dense.size(); ++i) {
        dense[i] = 1000 + 100 * i;
    }
    // The limit applies to the span between a run's earliest and latest times: 1,000,000 ns starts
    // a new run and 999,999 ns does not. It does not depend on arrival order, so 5000, 4000, 6000
    // stay together.
    const std::vector<case_t> cases{
        {"1002 records 100 ns apart", dense, {1001, 1}},
        {"exactly 1 ms apart", {1000, 1'001'000}, {1, 1}},
        {"just under 1 ms apart", {1000, 1'000'999}, {2}},
        {"a later record before an earlier one", {5000, 4000, 6000}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame_index_t index;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            // The records lie back to back in one frame on one device, so no gap can start a run
            // and only time and count matter.
            index.add_record(frame_b, {10 * i, 10}, vm0, perf(c.times[i]), 1);
        }
        std::vector<std::uint64_t> counts;
        for (const record_entry_t& run : index.record_entries.at(vm0).at(1)) {
            counts.push_back(run.record_count);
            EXPECT_LE(compare(run.earliest, run.latest), 0);
        }
        EXPECT_EQ(counts, c.run_counts);
    }
}

TEST(frame_index, record_runs_follow_frames_devices_and_gaps)
{
    frame_index_t index;
    index.add_record(frame_b, {10, 10}, vm0, perf(100), 1);
    index.add_record(frame_b, {20, 10}, vm0, none, 1); // no time joins any run
    index.add_record(frame_b, {30, 5}, vm0, perf(50), 2);
    index.add_record(frame_b, {40, 10}, vm0, perf(120), 1); // a gap: a new run
    // The record is recognised by ending where the last run ends. The earliest time moves to 90
    // while the count stays 1 and the length 10.
    index.add_record(frame_b, {40, 10}, vm0, perf(90), 1);  // the same record again widens it
    index.add_record(frame_a, {0, 10}, vm0, perf(130), 1);  // another frame
    const auto& runs = index.record_entries.at(vm0).at(1);
    EXPECT_THAT(runs, ::testing::ElementsAre(record_entry_t{frame_b, none, perf(100), 10, 20, 2},
                                             record_entry_t{frame_b, perf(90), perf(120), 40, 10, 1},
                                             record_entry_t{frame_a, perf(130), perf(130), 0, 10, 1}));
    // The record of device 2 fills part of the space between the runs of device 1 but goes to its
    // own list, so it does not close that gap.
    EXPECT_EQ(index.record_entries.at(vm0).at(2).size(), 1u);

    // The last run covers 0 to 10 of this frame. A record from 5 to 15 neither starts at or after
    // its end nor ends at the same place, so it is refused.
    EXPECT_EQ(failure_of([&] {
                  index.add_record(frame_a, {5, 10}, vm0, perf(140), 1);
              }),
              "assertion: (last_entry.frame_address != frame_address) || ((last_entry.records_offset_in_frame + "
              "last_entry.records_length) <= record_address.record_offset_in_frame) || "
              "((last_entry.records_offset_in_frame + last_entry.records_length) == "
              "(record_address.record_offset_in_frame + record_address.record_length))");
    // The position is fine here, directly after the last run; what fails is comparing a delta time
    // with the run's perf times.
    EXPECT_EQ(failure_of([&] {
                  index.add_record(frame_a, {10, 10}, vm0, delta(1), 1);
              }),
              "invalid_argument: cannot compare timestamp_tuple_t with different clock sources");
}

// Random record sequences keep the invariants pass two relies on.
TEST(frame_index, record_runs_keep_their_invariants)
{
    // The fixed seed gives the same sequences on each run, so a failure can be repeated.
    std::mt19937_64 random(15);
    for (int round = 0; round < 50; ++round) {
        frame_index_t index;
        std::uint64_t offset = 0;
        std::uint64_t time = 1'000'000;
        for (int i = 0; i < 3000; ++i) {
            const std::uint64_t length = 1 + random() % 40;
            // About one record in four may be preceded by a gap of up to 19 bytes, which has to
            // break the run.
            offset += random() % 4 == 0 ? random() % 20 : 0;
            time += random() % 3000;
            const bool untimed = random() % 50 == 0;
            index.add_record(frame_b, {offset, length}, vm0, untimed ? none : perf(time), random() % 2);
            offset += length;
        }
        for (const auto& [device, runs] : index.record_entries.at(vm0)) {
            // Starts again for each device, because the records of both devices are interleaved in
            // the frame and only the runs of one device must not overlap.
            std::uint64_t end = 0;
            for (const record_entry_t& run : runs) {
                EXPECT_GE(run.records_offset_in_frame, end);
                end = run.records_offset_in_frame + run.records_length;
                EXPECT_LE(run.record_count, 1001u);
                // A run that holds an untimed record has no earliest time to measure from, so its
                // span is not checked.
                if (run.earliest.clock_source != clock_source_t::none) {
                    EXPECT_LT(run.latest.value - run.earliest.value, 1'000'000u);
                }
            }
        }
    }
}

TEST(frame_index, aux_chunks_stay_inside_their_frame_and_go_forward)
{
    // The first chunk ends exactly at the frame's end, 10 + 40 = 50, which is allowed. The second
    // may use the same bytes of the frame, because only the aux offsets have to go forward.
    frame_index_t index;
    index.add_aux_chunk(vm0, 2, frame_a, 10, 40, 0, 30);
    index.add_aux_chunk(vm0, 2, frame_a, 10, 40, 30, 5);
    EXPECT_THAT(index.spe_aux_chunks.at(vm0).at(2),
                ::testing::ElementsAre(aux_chunk_entry_t{0, 110, 40, 0, 30}, aux_chunk_entry_t{0, 110, 40, 30, 5}));
    // The last chunk ends at aux offset 35, so one starting at 34 overlaps it by a single byte.
    EXPECT_EQ(failure_of([&] { index.add_aux_chunk(vm0, 2, frame_a, 10, 40, 34, 1); }),
              "assertion: (last_entry.aux_offset + last_entry.aux_length) <= aux_offset");
    // An empty chunk at the very end of the frame is refused too. Device 3 has no chunks yet, so
    // the order check cannot be what fails.
    EXPECT_EQ(failure_of([&] { index.add_aux_chunk(vm0, 3, frame_a, 50, 0, 0, 1); }),
              "invalid_argument: Invalid sub-frame address");
    EXPECT_EQ(failure_of([&] { index.add_aux_chunk(vm0, 3, frame_a, 10, 41, 0, 1); }),
              "invalid_argument: Invalid sub-frame address");
    // Offsets near the top of 64 bits: the check does not wrap.
    frame_index_t wrapping;
    wrapping.add_aux_chunk(vm0, 0, frame_a, 0, 50, ~std::uint64_t{0} - 4, 10);
    EXPECT_EQ(failure_of([&] { wrapping.add_aux_chunk(vm0, 0, frame_a, 0, 50, 2, 1); }),
              "assertion: (last_entry.aux_offset + last_entry.aux_length) <= aux_offset");
}

TEST(frame_index, aux_markers_move_forward_in_time)
{
    struct step_t {
        timestamp_tuple_t time;
        std::uint64_t offset;
        std::uint64_t size;
        std::uint64_t flags;
        // Empty when the step has to succeed.
        const char* failure;
    };
    struct case_t {
        const char* name;
        std::vector<step_t> steps;
        std::vector<aux_marker_entry_t> markers;
    };
    // A marker stores the end of its range, so offset 100 with size 50 gives 150. When the end
    // repeats, the first time is kept and the flags are merged, but not by a plain OR: 0x13 and
    // 0x20 give 0x23, not 0x33.
    const std::vector<case_t> cases{
        {"later positions, later times",
         {{perf(10), 0, 100, 1, ""}, {perf(20), 100, 50, 2, ""}},
         {{perf(10), 100, 1}, {perf(20), 150, 2}}},
        {"the same end again merges flags",
         {{perf(10), 0, 100, 0x13, ""}, {perf(12), 50, 50, 0x20, ""}},
         {{perf(10), 100, 0x23}}},
        {"the same end earlier fails",
         {{perf(10), 0, 100, 0, ""}, {perf(9), 0, 100, 0, "assertion: last.timestamp <= timestamp"}},
         {{perf(10), 100, 0}}},
        {"a new end at the same time fails",
         {{perf(10), 0, 100, 0, ""}, {perf(10), 100, 1, 0, "assertion: last.timestamp < timestamp"}},
         {{perf(10), 100, 0}}},
        {"no time after no time fails",
         {{none, 0, 100, 0, ""}, {none, 100, 1, 0, "assertion: last.timestamp < timestamp"}},
         {{none, 100, 0}}},
        {"a time after no time",
         {{none, 0, 100, 0, ""}, {perf(1), 100, 1, 0, ""}},
         {{none, 100, 0}, {perf(1), 101, 0}}},
        {"a lower end fails",
         {{perf(10), 0, 100, 0, ""}, {perf(11), 0, 99, 0, "assertion: last.aux_offset == aux_pos"}},
         {{perf(10), 100, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame_index_t index;
        for (const step_t& step : c.steps) {
            EXPECT_EQ(failure_of([&] { index.add_aux_marker(vm0, 0, step.time, step.offset, step.size, step.flags); }),
                      step.failure);
        }
        // Compared after the failing step as well, which shows that a refused marker leaves the
        // list as it was.
        EXPECT_EQ(index.aux_markers.at(vm0).at(0), c.markers);
    }
}

} // namespace
} // namespace vantor::ozqformat::state
