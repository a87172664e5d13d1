/*
 * Tests the walk over a capture's records and the tick-to-time conversion, on images built in
 * memory. Most tests fill a store through the writer, render it to bytes and run the whole
 * pipeline with convert(), then check the outcome, the recorded lines and the progress calls. The
 * timestamp test instead calls walk_records directly with a hand-written index, because convert()
 * derives the index from the records and so could not make the two disagree.
 */
#include "hoskel/capture/record_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hoskel/codec/find_header_magic.hpp"
#include "hoskel/codec/v1/database_time.hpp"
#include "support/writer.hpp"
#include "support/conversion.hpp"
#include "support/failure_text.hpp"
#include "support/fixtures.hpp"

namespace vantor::hoskel::testing {
namespace {

// Ten type 7 records, with t and pc tied together so that a line shows which record it came from:
// the fifth has t=50 and pc=0x5.
capture_description_t ten_pc_samples()
{
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
    store_writer_t store(layout_of(capture));
    for (std::uint64_t t = 1; t <= 10; ++t) {
        store.record({.type = 7, .timestamp = t * 10, .pc = t});
    }
    place_generic(capture, store);
    return capture;
}

TEST(hoskel_record_walk, an_empty_store_walks_nothing)
{
    const bytes_t file = render_capture(one_core_capture(byte_order_t::big_endian, true, true));
    recording_step_progress_t progress;
    const conversion_t result = convert(file, 8, &progress);
    EXPECT_EQ(result.outcome, capture::walk_outcome_t::completed);
    EXPECT_TRUE(result.index.empty());
    EXPECT_TRUE(result.records.empty());
    // The walk itself calls neither set_step nor complete, as the empty list shows.
    EXPECT_TRUE(progress.calls.empty());
}

TEST(hoskel_record_walk, reports_progress_before_each_record)
{
    const bytes_t file = render_capture(ten_pc_samples());
    recording_step_progress_t progress;
    const conversion_t result = convert(file, 8, &progress);
    EXPECT_EQ(result.outcome, capture::walk_outcome_t::completed);
    // The first number counts the records already finished, so the series starts at 0/10, and 9/10
    // precedes the tenth record. No 10/10 follows.
    EXPECT_EQ(progress.calls, (std::vector<std::string>{"0/10", "1/10", "2/10", "3/10", "4/10", "5/10", "6/10", "7/10",
                                                        "8/10", "9/10"}));
}

TEST(hoskel_record_walk, cancelling_after_record_5_of_10_stops_before_the_sixth)
{
    const bytes_t file = render_capture(ten_pc_samples());
    cancellation_predicate_t cancel;
    // The monitor cancels when done + 1 reaches 5, which is the call with done = 4 made just
    // before the fifth record. That record is still delivered, and the walk stops before the
    // sixth.
    cancelling_step_progress_t progress(cancel, 5);
    const conversion_t result = convert(file, 8, &progress, &cancel);
    EXPECT_EQ(result.outcome, capture::walk_outcome_t::cancelled);
    EXPECT_EQ(result.records.size(), 5u);
    EXPECT_EQ(result.records.back(), "pc t=50 core=0 task=0 reason=0 pc=0x5");
}

TEST(hoskel_record_walk, a_record_type_outside_1_to_9_ends_the_walk)
{
    for (const std::uint32_t type : {0u, 10u, 0xFFFFFFFFu}) {
        capture_description_t capture = one_core_capture(byte_order_t::big_endian, false, false);
        store_writer_t store(layout_of(capture));
        // A valid record comes first, so the bad type is met in the middle of a walk and not at
        // its start.
        store.record({.type = 7, .timestamp = 1}).record({.type = type, .timestamp = 2});
        place_generic(capture, store);
        const bytes_t file = render_capture(capture);
        EXPECT_EQ(failure_of([&] { convert(file); }), "assertion: Unexpected hoskel_record_type_t");
    }
}

TEST(hoskel_record_walk, record_timestamps_must_match_the_index)
{
    const bytes_t file = render_capture(ten_pc_samples());
    const codec::header_magic_t magic = codec::find_header_magic(file);
    const codec::v1::header_data_t header = decode_header(file);
    // One core and no custom series.
    const numbered_series_lookup_t series(1, 0);
    const cancellation_predicate_t cancel;
    recording_step_progress_t progress;
    recording_consumer_t consumer;

    struct case_t {
        std::uint64_t entry_timestamp;
        std::uint64_t first_timestamp;
        std::string expected;
    };
    // The first record in the store has timestamp 10. The first case agrees with it, the second
    // gives an index entry of 11 against that 10, and the third starts the codec at 11, later than
    // the record. In the second case first_timestamp is 0, so only the index check can fail.
    const case_t cases[] = {
        {10, 10, ""},
        {11, 0,
         "assertion: (codec::v1::hoskel_timestamp_t(timestamp) == frame_timestamp) || "
         "(codec::v1::hoskel_timestamp_t(timestamp) == codec::v1::hoskel_timestamp_t::use_last_timestamp)"},
        {10, 11, "assertion: frame_timestamp >= first_timestamp"},
    };
    for (const case_t& c : cases) {
        // Each case gets its own buffer and codec, so a walk that ended in a failure leaves no
        // state in them for the next.
        auto buffer = recordbuffer::create_record_buffer(header.data_store_type, magic, header.data_store_params,
                                                         header.file_contents_after_header);
        const std::vector<recordbuffer::timestamp_index_entry_t> index = {{8, 24, c.entry_timestamp}};
        codec::v1::record_codec_t codec(header, series, c.first_timestamp);
        EXPECT_EQ(failure_of([&] { capture::walk_records(index, *buffer, codec, consumer, cancel, progress); }),
                  c.expected);
    }
}

TEST(hoskel_record_walk, records_carry_absolute_ticks_converted_once_like_task_times)
{
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, true);
    capture.base_timestamp = 1000;
    capture.tasks[0].timestamp = 1500;
    store_writer_t store(layout_of(capture));
    // One record lies a tick before the base of 1000 and one 500 ticks after it, which covers both
    // sides of the subtraction.
    store.record({.type = 7, .timestamp = 999}).record({.type = 7, .timestamp = 1500});
    place_generic(capture, store);
    const bytes_t file = render_capture(capture);
    const conversion_t result = convert(file);
    ASSERT_EQ(result.records.size(), 2u);
    // The line still shows tick 1500, not 500: the base is subtracted only by database_time, so a
    // record and a task with the same tick both end at 500.
    EXPECT_EQ(result.records[1], "pc t=1500 core=0 task=0 reason=0 pc=0x0");

    const codec::v1::header_data_t& header = *result.header;
    EXPECT_EQ(codec::v1::database_time(header, 999), 0u);
    EXPECT_EQ(codec::v1::database_time(header, result.index[1].timestamp), 500u);
    EXPECT_EQ(codec::v1::database_time(header, header.tasks[0].timestamp), 500u);
}

TEST(hoskel_record_walk, database_time_rule)
{
    struct case_t {
        std::uint64_t tick, base, multiplier, divisor, expected;
    };
    // The rule is (tick - base) * multiplier / divisor, for example (1030 - 1000) * 125 / 3 =
    // 1250. A tick before the base gives 0 instead of wrapping around, and a zero divisor gives 0
    // as well.
    const case_t cases[] = {
        {1500, 1000, 1, 1, 500},
        {999, 1000, 1, 1, 0},
        {1500, 1000, 1, 0, 0},
        {1030, 1000, 125, 3, 1250},
        // The product is formed in 128 bits (a 64-bit product would
        // give 16945405098288256).
        {10'000'000'000'000, 0, 1953125, 64, 305175781250000000},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(codec::v1::database_time(c.tick, c.base, c.multiplier, c.divisor), c.expected) << c.tick;
    }
}

} // namespace
} // namespace vantor::hoskel::testing
