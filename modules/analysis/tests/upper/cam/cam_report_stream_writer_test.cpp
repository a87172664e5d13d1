/*
 * Checks the report stream writer, the label table and the jobs tracker by writing through them
 * into a real database and decoding the bytes that come back. The writer tests fix the encoding of
 * definitions and jobs, the order of the index and the points where an L1 block is cut. The
 * tracker tests feed capture records through tracked_stream_t and compare the rebuilt jobs with
 * values built by started() and completed(), which mirror the input helpers start() and
 * complete(). Writers must leave scope before anything is read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "analysis/cam/cam_jobs_tracker.hpp"
#include "analysis/cam/cam_report_stream_writer.hpp"
#include "cam_report_db_fixture.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec/packed_int.hpp"
#include "core/warning_tracker.hpp"

namespace vantor::analysis::cam::test {
namespace {

namespace capture = ::vantor::db::codec;
using ::vantor::db::l1_index_entry_t;

// A job record decoded from its bytes with the packed-integer decoder only.
struct decoded_job_t {
    std::uint32_t job_uid = 0;
    std::uint32_t track_uid = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint32_t label_id = 0;
    std::string text;
    std::uint32_t linked_job_uid = 0;
    std::vector<std::uint32_t> dependencies;
    std::uint32_t ordinal = 0;
    friend bool operator==(const decoded_job_t&, const decoded_job_t&) = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it when a comparison fails,
// so the message shows the fields of a job and not a dump of its memory.
std::ostream& operator<<(std::ostream& out, const decoded_job_t& job)
{
    out << "{job " << job.job_uid << ", track " << job.track_uid << ", " << job.start << ".." << job.end << ", label "
        << job.label_id << " \"" << job.text << "\", linked " << job.linked_job_uid << ", deps [";
    for (const auto d : job.dependencies) {
        out << d << ' ';
    }
    return out << "], ordinal " << job.ordinal << '}';
}

// Reads the fields in the order they are stored: job, track, start, end, the alternative byte,
// label, text, linked job, counted dependencies, ordinal. Any byte left over fails the test.
decoded_job_t decode_job(std::span<const std::uint8_t> bytes)
{
    using ::vantor::codec::consume_packed_int;
    decoded_job_t job;
    job.job_uid = consume_packed_int<std::uint32_t>(bytes);
    job.track_uid = consume_packed_int<std::uint32_t>(bytes);
    job.start = consume_packed_int<std::int64_t>(bytes);
    job.end = consume_packed_int<std::int64_t>(bytes);
    // Only alternative 0, the one with label and text, can be decoded here. Records written by
    // write_job_record with cam_job_keys_t carry a 1 in this place and are compared as raw bytes
    // instead.
    EXPECT_EQ(bytes.front(), 0) << "alternative";
    bytes = bytes.subspan(1);
    job.label_id = consume_packed_int<std::uint32_t>(bytes);
    const auto length = static_cast<std::size_t>(consume_packed_int<std::int64_t>(bytes));
    job.text.assign(reinterpret_cast<const char*>(bytes.data()), length);
    bytes = bytes.subspan(length);
    job.linked_job_uid = consume_packed_int<std::uint32_t>(bytes);
    const auto count = consume_packed_int<std::int64_t>(bytes);
    for (std::int64_t i = 0; i < count; ++i) {
        job.dependencies.push_back(consume_packed_int<std::uint32_t>(bytes));
    }
    job.ordinal = consume_packed_int<std::uint32_t>(bytes);
    EXPECT_TRUE(bytes.empty());
    return job;
}

TEST(cam_report_stream_writer, definitions_are_keyed_records_in_write_order_with_their_tokens_and_bytes)
{
    cam_report_db_t db;
    {
        auto writer = open_report_stream(db.cam_directory(), 0);
        writer->write_view(9999, 3, "GPU", -1);
        writer->write_track(5, cam_no_uid, "Q");
        writer->write_track(6, 5, "");
        writer->write_label(0, "a");
        // The 4 is an upper bound for the payload, not its size. The callback returns the part of
        // the buffer it left unused, so with one byte filled the stored definition is the single
        // byte 0x2A.
        writer->write_definition(cam_metadata_token_t::job_properties, 4, [](std::span<std::uint8_t> out) {
            out[0] = 0x2A;
            return out.subspan(1);
        });
        writer->close();
    }
    const auto stream = db.stream(0);
    // Packed integers are signed, so a value whose last group has bit 6 set needs another byte.
    // 9999 is 0x0F + (0x4E << 7); 0x4E has that bit set, and the closing 0x00 keeps the number
    // positive. For -1 a single 0x7F is enough.
    const std::vector<definition_t> expected{
        {0, {0x8F, 0xCE, 0x00, 0x03, 0x03, 'G', 'P', 'U', 0x7F}},
        // The all-ones parent is the zero-extended value: five bytes.
        {2, {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 'Q'}},
        {2, {0x06, 0x05, 0x00}},
        {1, {0x00, 0x01, 'a'}},
        {4, {0x2A}},
    };
    EXPECT_EQ(stream.definitions, expected);
    EXPECT_TRUE(stream.blocks.empty()) << "definitions have no L1 entry";
}

TEST(cam_report_stream_writer, job_records_of_both_alternatives_and_their_four_field_entries)
{
    cam_report_db_t db;
    const std::vector<std::uint32_t> dependencies{1, 2};
    {
        auto writer = open_report_stream(db.cam_directory(), 4);
        // The braces hold the index key and the sequence; after them come job 7, track 5, start
        // 10, end 20, label 0, the text, no linked job, the dependencies and ordinal 3.
        write_job(*writer, {10, 7}, 7, 5, 10, 20, 0, "t", cam_no_uid, dependencies, 3);
        write_job_record(*writer, {-5, 0}, 8, 5, -5, std::numeric_limits<std::int64_t>::min(), cam_job_keys_t{1, 2});
    }
    auto stream = db.stream(4);
    ASSERT_EQ(stream.blocks.size(), 1U);
    const auto& entries = stream.blocks[0];
    ASSERT_EQ(entries.size(), 2U);
    // The job with key -5 was written second but comes first, so the index is ordered by key and
    // the keys compare as signed numbers. The sequences 0 and 7 come back as they were passed in.
    EXPECT_EQ(entries[0].key, -5);
    EXPECT_EQ(entries[0].sequence, 0U);
    EXPECT_EQ(entries[1].key, 10);
    EXPECT_EQ(entries[1].sequence, 7U);
    // 0x07 and 0x05 are job and track, 0x0A and 0x14 the times 10 and 20, then alternative 0,
    // label 0 and the text of length 1. The all-ones linked job takes five bytes, followed by two
    // dependencies and the ordinal.
    EXPECT_EQ(db.record(entries[1]), (bytes_t{0x07, 0x05, 0x0A, 0x14, 0x00, 0x00, 0x01, 't', 0xFF, 0xFF, 0xFF, 0xFF,
                                              0x0F, 0x02, 0x01, 0x02, 0x03}));
    // -5 fits into the one byte 0x7B, while the smallest 64-bit value needs the full ten bytes.
    // The 0x01 after it is the alternative, and the two keys follow.
    EXPECT_EQ(db.record(entries[0]), (bytes_t{0x08, 0x05, 0x7B, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                              0x7F, 0x01, 0x01, 0x02}));
}

TEST(cam_report_stream_writer, a_full_queue_is_a_block_at_once_and_a_wide_one_only_past_a_million)
{
    struct case_t {
        const char* name;
        std::vector<std::int64_t> keys;
        std::vector<std::size_t> block_sizes;
    };
    // The 129th entry brings the span to exactly 1,000,000, which is not yet enough for a cut. The
    // closing key 1 shows it: it joins the same block and makes 130 entries.
    std::vector<std::int64_t> span_exactly_a_million(128, 0);
    span_exactly_a_million.push_back(1'000'000);
    span_exactly_a_million.push_back(1);
    // One more than a million and the block is closed with the entry that crossed the limit, so it
    // holds 129. The following key 1 opens the next block although it is smaller than a key
    // already stored: order holds within a block, not across blocks.
    std::vector<std::int64_t> span_past_a_million(128, 0);
    span_past_a_million.push_back(1'000'001);
    span_past_a_million.push_back(1);
    // The span alone does not cut a block: three entries over 5,000,000 stay together until the
    // writer is gone.
    std::vector<std::int64_t> wide_but_short{0, 1'000'001, 5'000'000};
    // One entry more than 262,144 with a span far below a million, so that only the number of
    // entries can cause the cut and the last entry lands in a block of its own.
    std::vector<std::int64_t> full(262'145);
    for (std::size_t i = 0; i < full.size(); ++i) {
        full[i] = static_cast<std::int64_t>(i);
    }
    const std::vector<case_t> cases{
        {"span of exactly a million", span_exactly_a_million, {130}},
        {"span past a million at 129 entries", span_past_a_million, {129, 1}},
        {"wide span with few entries", wide_but_short, {3}},
        {"262144 entries", full, {262'144, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cam_report_db_t db;
        {
            auto writer = open_report_stream(db.cam_directory(), 0);
            std::uint64_t sequence = 0;
            for (const auto key : c.keys) {
                // The sequence runs on over all keys and so tells the 128 entries with key 0
                // apart. Start and end equal the key; the other fields play no part in where a
                // block ends.
                write_job(*writer, {key, sequence++}, 1, 1, key, key, 0, "", cam_no_uid, {}, 0);
            }
        }
        const auto stream = db.stream(0);
        std::vector<std::size_t> sizes;
        for (const auto& block : stream.blocks) {
            sizes.push_back(block.size());
        }
        EXPECT_EQ(sizes, c.block_sizes);
    }
}

TEST(cam_label_table, equal_texts_share_one_id_counted_from_zero_per_stream)
{
    cam_report_db_t db;
    {
        auto first = open_report_stream(db.cam_directory(), 0);
        auto second = open_report_stream(db.cam_directory(), 1);
        cam_label_table_t first_labels(*first);
        cam_label_table_t second_labels(*second);
        // A text gets its id when it is first seen, and the definition is written at that moment.
        // The repeated "draw" returns 0 again and adds nothing, which the two label definitions
        // read back below confirm. The second table starts from 0 because ids belong to a stream.
        EXPECT_EQ(intern_label(first_labels, "draw"), 0U);
        EXPECT_EQ(intern_label(first_labels, "copy"), 1U);
        EXPECT_EQ(intern_label(first_labels, "draw"), 0U);
        EXPECT_EQ(intern_label(second_labels, "copy"), 0U);
        EXPECT_EQ(first_labels.size(), 2U);
    }
    const std::vector<definition_t> first{{1, {0x00, 0x04, 'd', 'r', 'a', 'w'}}, {1, {0x01, 0x04, 'c', 'o', 'p', 'y'}}};
    const std::vector<definition_t> second{{1, {0x00, 0x04, 'c', 'o', 'p', 'y'}}};
    EXPECT_EQ(db.stream(0).definitions, first);
    EXPECT_EQ(db.stream(1).definitions, second);
}

// The jobs tracker over stream 0 with track 5 written.
struct tracked_stream_t {
    cam_report_db_t db;
    // Has to match the track that write() puts into the stream: the tracker goes by this set to
    // decide which jobs it keeps.
    std::set<std::uint32_t> written_tracks{5};
    warning_tracker_t warnings;

    struct input_t {
        capture::cam_capture_record_t record;
        std::int64_t key;
    };

    // Feeds the records with sequences 0, 1, 2, ... and ends the stream.
    void write(const std::vector<input_t>& inputs, std::size_t stream_key)
    {
        {
            auto writer = open_report_stream(db.cam_directory(), stream_key);
            writer->write_view(1, 0, "v", -1);
            writer->write_track(5, cam_no_uid, "t");
            // Declared after the writer it refers to, so it is destroyed first.
            cam_jobs_tracker_t tracker(written_tracks, *writer, warnings);
            std::uint64_t sequence = 0;
            for (const auto& input : inputs) {
                // The key of a record is its time: it becomes the start of a job for a start or
                // complete record and the end for a stop.
                tracker.process(input.record, {input.key, sequence++});
            }
            tracker.finish();
            // finish() also clears the jobs that never saw a stop; they are counted as dropped,
            // not written.
            EXPECT_EQ(tracker.open_job_count(), 0U);
        }
    }

    // The same, then the stream's jobs in L1 order.
    std::vector<decoded_job_t> run(const std::vector<input_t>& inputs)
    {
        write(inputs, 0);
        return jobs(0);
    }

    // Flattens the blocks of a stream into one list. It opens the database for reading, so no
    // write() may follow on the same object.
    std::vector<decoded_job_t> jobs(std::size_t stream_key)
    {
        std::vector<decoded_job_t> result;
        for (const auto& block : db.stream(stream_key).blocks) {
            for (const auto& entry : block) {
                // The bytes returned by record() live until the end of this statement, which is
                // long enough, since decode_job() copies what it keeps.
                auto job = decode_job(db.record(entry));
                EXPECT_EQ(entry.key, job.start) << "a job is indexed under its start";
                result.push_back(job);
            }
        }
        return result;
    }
};

// The ordinal is derived from the job number, 41 for job 1, so started() can compute the expected
// value without being told.
capture::cam_capture_record_t start(std::uint32_t job, std::string_view label = "L", std::uint32_t track = 5)
{
    return capture::cam_job_start_record_t{track, job, 40 + job, label, "x"};
}
capture::cam_capture_record_t stop(std::uint32_t job)
{
    return capture::cam_job_stop_record_t{job};
}
// The linked job 77, the dependency 9 and the text "c" are fixed, and completed() expects exactly
// these. The text differs from the "x" of start(), so a mix-up of the two kinds of record would
// show.
capture::cam_capture_record_t complete(std::uint32_t job, std::int64_t duration, std::string_view label = "L",
                                       std::uint32_t track = 5)
{
    return capture::cam_job_record_t{track, job, duration, 40 + job, 77, {9}, label, "c"};
}
capture::cam_capture_record_t depends(std::uint32_t job, std::uint32_t linked, std::vector<std::uint32_t> list)
{
    return capture::cam_job_dependencies_record_t{job, linked, std::move(list)};
}

// What a start and a stop should yield. The defaults, no linked job and no dependencies, are what
// remains when no dependencies record arrived while the job was open.
decoded_job_t started(std::uint32_t job, std::int64_t begin, std::int64_t end, std::uint32_t linked = cam_no_uid,
                      std::vector<std::uint32_t> deps = {}, std::uint32_t label = 0)
{
    return {job, 5, begin, end, label, "x", linked, std::move(deps), 40 + job};
}
decoded_job_t completed(std::uint32_t job, std::int64_t begin, std::int64_t end, std::uint32_t label = 0)
{
    return {job, 5, begin, end, label, "c", 77, {9}, 40 + job};
}

TEST(cam_jobs_tracker, rebuilds_jobs_from_the_capture_records)
{
    constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
    struct case_t {
        const char* name;
        std::vector<tracked_stream_t::input_t> inputs;
        std::vector<decoded_job_t> jobs;
        std::size_t dropped;
    };
    // A complete job ends at key + duration, so 100 + 25 = 125, and 100 + (2^63 - 1) wraps to
    // -2^63 + 99. In "stop before start" the one dropped job is the start left open at the end; a
    // stop without an open job is not counted, as the stop of job 2 on the unwritten track 6
    // shows.
    const std::vector<case_t> cases{
        {"start at 10, stop at 20", {{start(1), 10}, {stop(1), 20}}, {started(1, 10, 20)}, 0},
        {"B inside A is written first, indexed second",
         {{start(1), 1}, {start(2), 2}, {stop(2), 3}, {stop(1), 4}},
         {started(1, 1, 4), started(2, 2, 3)},
         0},
        {"complete job at 100 for 25", {{complete(1, 25), 100}}, {completed(1, 100, 125)}, 0},
        {"a duration near 2^63 wraps",
         {{complete(1, int64_max), 100}},
         {completed(1, 100, std::numeric_limits<std::int64_t>::min() + 99)},
         0},
        {"a stop below its start is taken as it is", {{start(1), 20}, {stop(1), 10}}, {started(1, 20, 10)}, 0},
        {"stop before start", {{stop(1), 5}, {start(1), 6}}, {}, 1},
        {"the second dependencies record replaces the first",
         {{start(1), 1}, {depends(1, 9, {1}), 2}, {depends(1, 8, {2, 3}), 3}, {stop(1), 4}},
         {started(1, 1, 4, 8, {2, 3})},
         0},
        {"dependencies of a complete or stopped job are ignored",
         {{complete(1, 1), 1}, {depends(1, 3, {4}), 2}, {start(2), 3}, {stop(2), 4}, {depends(2, 3, {4}), 5}},
         {completed(1, 1, 2), started(2, 3, 4)},
         0},
        {"equal labels share id 0, a new one gets 1",
         {{complete(1, 1, "same"), 1}, {complete(2, 1, "same"), 2}, {complete(3, 1, "other"), 3}},
         {completed(1, 1, 2), completed(2, 2, 3), completed(3, 3, 4, 1)},
         0},
        {"jobs on an unwritten track are dropped without a word",
         {{complete(1, 1, "L", 6), 1}, {start(2, "L", 6), 2}, {stop(2), 3}},
         {},
         0},
        {"three jobs left open", {{start(1), 1}, {start(2), 2}, {start(3), 3}}, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tracked_stream_t stream;
        EXPECT_EQ(stream.run(c.inputs), c.jobs);
        const auto warnings = stream.warnings.take_all();
        if (c.dropped == 0) {
            EXPECT_TRUE(warnings.empty());
        } else {
            // However many jobs are lost, a stream gives one warning with the count in its text.
            ASSERT_EQ(warnings.size(), 1U);
            const auto& w = *warnings.begin();
            EXPECT_EQ(w.title, "CAM analysis");
            EXPECT_EQ(w.text, "The analysis dropped " + std::to_string(c.dropped) + " cam jobs");
            EXPECT_EQ(w.category, warning_category_t::cam);
            EXPECT_EQ(w.severity, warning_severity_t::low);
        }
    }
}

TEST(cam_jobs_tracker, nested_jobs_lie_in_data_in_end_order_and_in_the_index_in_start_order)
{
    tracked_stream_t stream;
    stream.run({{start(1), 1}, {start(2), 2}, {stop(2), 3}, {stop(1), 4}});
    const auto blocks = stream.db.stream(0).blocks;
    ASSERT_EQ(blocks.size(), 1U);
    ASSERT_EQ(blocks[0].size(), 2U);
    EXPECT_EQ(blocks[0][0].key, 1);
    EXPECT_EQ(blocks[0][1].key, 2);
    // B ended first, so its record was written first and lies at the lower offset. The offsets in
    // the block therefore fall while the keys rise.
    EXPECT_GT(blocks[0][0].offset, blocks[0][1].offset) << "A was written after B";
}

TEST(cam_jobs_tracker, a_stream_of_dropped_jobs_keeps_its_definitions_without_labels_or_index)
{
    tracked_stream_t stream;
    stream.run({{complete(1, 1, "L", 6), 1}, {stop(4), 2}, {depends(4, 1, {}), 3}});
    const auto contents = stream.db.stream(0);
    // Only the view and the track that write() itself put there. A label is written when a job
    // that uses it is kept, so the "L" of the dropped job leaves no definition, and without a job
    // there is no L1 block either.
    ASSERT_EQ(contents.definitions.size(), 2U);
    EXPECT_EQ(contents.definitions[0].token, 0);
    EXPECT_EQ(contents.definitions[1].token, 2);
    EXPECT_TRUE(contents.blocks.empty());
}

TEST(cam_jobs_tracker, two_streams_dropping_three_jobs_each_leave_one_warning)
{
    tracked_stream_t stream;
    stream.write({{start(1), 1}, {start(2), 2}, {start(3), 3}}, 0);
    stream.write({{start(4), 1}, {start(5), 2}, {start(6), 3}}, 1);
    const auto warnings = stream.warnings.take_all();
    // Each stream counts its own losses, and the two warnings with equal text end up as one. The
    // count stays 3; it is not summed to 6.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings.begin()->text, "The analysis dropped 3 cam jobs");
}

TEST(cam_jobs_tracker, a_second_start_of_an_open_job_is_an_assertion)
{
    cam_report_db_t db;
    auto writer = open_report_stream(db.cam_directory(), 0);
    const std::set<std::uint32_t> tracks{5};
    warning_tracker_t warnings;
    cam_jobs_tracker_t tracker(tracks, *writer, warnings);
    tracker.process(start(1), {1, 0});
    try {
        // The same job number again while the first is still open, with a later key and sequence,
        // so that only the number collides.
        tracker.process(start(1), {2, 1});
        // FAIL() returns from the test and does not throw by default, so it is not caught by the
        // handler below.
        FAIL() << "no assertion";
    } catch (const assertion_failure_t& e) {
        EXPECT_NE(std::string(e.what()).find("inserted"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace vantor::analysis::cam::test
