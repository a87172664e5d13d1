/*
 * Writes render-stage jobs through a tessly_timeline_tracker_t and checks whether each becomes a
 * described job tied to a label record or stays a plainly named one. write_job first reads tessly
 * records ahead from the cursor and files work by tag under the current frame and submit, then
 * looks up the job's tag; a new match writes a label definition. The tests therefore watch jobs,
 * definition bytes and the cursor's read count together. Earlier reads, matches and misses decide
 * what later calls find, so the order of write calls matters.
 */
#include "analysis/cam/tessly_timeline_tracker.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "assertion_text.hpp"
#include "upper/cam/fake_record_cursor.hpp"
#include "upper/cam/recording_job_output.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::analysis::cam {
namespace {

using test::fake_record_cursor_t;
using test::recorded_definition_t;
using test::recorded_job_t;
using test::recording_job_output_t;
using test::timed_record_t;
using testing::assertion_text_of;
using bytes_t = std::vector<std::uint8_t>;
using labels_t = std::vector<std::string>;
using token_t = render_stage_definition_token_t;

constexpr std::int64_t millisecond = 1'000'000;

// A stored tessly record: the tag byte, then the fields as pass two writes
// them.
template <class... fields_t>
bytes_t stored(std::uint8_t tag, const fields_t&... fields)
{
    return test::encoded(tag, fields...);
}

bytes_t frame(std::int64_t frame_id)
{
    return stored(0, frame_id, std::int64_t{0}, std::int64_t{0});
}
// The id is the second field after the tag byte here, not the first as in the other builders.
bytes_t submit(std::int64_t submit_id)
{
    return stored(1, std::int64_t{0}, submit_id, std::int64_t{0});
}
// tag_id is what a job's tag is matched against; the three values and the labels only travel into
// the label record.
bytes_t dispatch(std::int64_t tag_id, std::array<std::int64_t, 3> values = {}, labels_t labels = {})
{
    return stored(3, tag_id, values[0], values[1], values[2], labels);
}
// attachments are already encoded and go in unchanged after the labels. The default single zero
// byte is an attachment count of zero.
bytes_t render_pass(std::int64_t tag_id, std::array<std::uint32_t, 4> values = {}, labels_t labels = {},
                    bytes_t attachments = {0})
{
    bytes_t bytes = stored(2, tag_id, values[0], values[1], values[2], values[3], labels);
    bytes.insert(bytes.end(), attachments.begin(), attachments.end());
    return bytes;
}
bytes_t buffer_transfer(std::int64_t tag_id, std::int64_t value = 0, std::uint32_t type = 0)
{
    return stored(6, tag_id, value, type, labels_t{});
}

hw_event_record_t render_stage(std::uint64_t submission = 1)
{
    hw_event_record_t job;
    job.submission_id = submission;
    job.sequence_id = 1;
    return job;
}

const hw_context_record_t vulkan_context{
    .uid = 4, .device_uid = 1, .pid = 100, .context = 9, .api = graphics_api_t::vulkan};

// Members are initialised in declaration order: jobs refers to output, and tracker to jobs, output
// and cursor, so tracker has to follow all three. Because they point at one another, a harness has
// to stay where it was built.
struct harness_t {
    explicit harness_t(std::vector<timed_record_t> records) : cursor(std::move(records)) {}

    // Each job runs from stop to stop + 1, so stop must be below the largest int64. The growing
    // sequence keeps index keys distinct when stop repeats.
    void write(std::uint64_t tag, std::int64_t stop = 0)
    {
        tracker.write_job(render_stage(), {stop, sequence}, 11, vulkan_context, tag, stop, stop + 1);
        ++sequence;
    }

    recording_job_output_t output;
    render_stage_jobs_t jobs{output};
    fake_record_cursor_t cursor;
    tessly_timeline_tracker_t tracker{jobs, output, &cursor};
    std::uint64_t sequence = 0;
};

TEST(tessly_timeline_tracker, matched_dispatch_becomes_a_label_record_and_a_described_job)
{
    harness_t h({{0, frame(2)}, {1, submit(9)}, {2, dispatch(42, {1, -1, 300}, {"a"})}});
    h.write(42, 5);
    h.write(42, 6);
    // The label bytes are label id 1, frame 2, submit 9 and kind 1 for a dispatch; then the values
    // 1, -1 as 0x7F and 300 as 0xAC 0x02 (44 + 2 * 128); then one label of length 1, "a". The
    // second job has the same tag and reuses label 1, so no further definitions appear.
    EXPECT_EQ(h.output.definitions,
              (std::vector<recorded_definition_t>{
                  {token_t::tessly_label, {0x01, 0x02, 0x09, 0x01, 0x01, 0x7F, 0xAC, 0x02, 0x01, 0x01, 0x61}},
                  {token_t::event_definition, {0x00, 0x00, 0x00, 0x00, 0x00}}}));
    recorded_job_t first{{5, 0}, 1, 11, 5, 6};
    first.described = true;
    first.label_id = 1;
    recorded_job_t second = first;
    second.index_key = {6, 1};
    second.job_uid = 2;
    second.start = 6;
    second.end = 7;
    EXPECT_EQ(h.output.jobs, (std::vector<recorded_job_t>{first, second}));
}

TEST(tessly_timeline_tracker, label_record_of_each_work_kind)
{
    struct case_t {
        std::string_view what;
        bytes_t record;
        bytes_t label;
    };
    // Every label starts with id 1, frame 0 and submit 0, since no frame or submit record comes
    // first; the fourth byte is the kind. Signed values need room for a sign bit, so 64 takes two
    // bytes, 0xC0 0x00, and -2 just 0x7E. A render pass puts its attachments before its labels,
    // the reverse of the stored order.
    const std::vector<case_t> cases{
        {"render pass without attachments and labels",
         render_pass(7, {1, 2, 3, 0xFFFFFFFF}),
         {0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00}},
        {"render pass: attachment bytes kept raw",
         render_pass(7, {}, {"rp"}, {0x01, 0x04, 0x05, 0x00, 0xFF}),
         {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x05, 0x00, 0xFF, 0x01, 0x02, 'r', 'p'}},
        {"ray-tracing dispatch",
         stored(4, std::int64_t{7}, std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, labels_t{}),
         {0x01, 0x00, 0x00, 0x02, 0x01, 0x02, 0x03, 0x00}},
        {"image transfer",
         stored(5, std::int64_t{7}, std::int64_t{-2}, std::uint32_t{9}, labels_t{}),
         {0x01, 0x00, 0x00, 0x03, 0x7E, 0x09, 0x00}},
        {"acceleration-structure transfer",
         stored(8, std::int64_t{7}, std::int64_t{64}, std::uint32_t{0}, labels_t{}),
         {0x01, 0x00, 0x00, 0x06, 0xC0, 0x00, 0x00, 0x00}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        harness_t h({{0, c.record}});
        h.write(7);
        // Ends the test here rather than index an empty vector.
        ASSERT_FALSE(h.output.definitions.empty());
        EXPECT_EQ(h.output.definitions[0], (recorded_definition_t{token_t::tessly_label, c.label}));
    }
}

TEST(tessly_timeline_tracker, tag_resolution)
{
    {
        SCOPED_TRACE("no tessly stream: every job is labelled");
        recording_job_output_t output;
        render_stage_jobs_t jobs(output);
        tessly_timeline_tracker_t tracker(jobs, output, nullptr);
        // Without a cursor tag 42 has nothing to match, so the job is named from its submission,
        // 8, and no definition is written.
        tracker.write_job(render_stage(8), {0, 0}, 11, vulkan_context, 42, 0, 1);
        ASSERT_EQ(output.jobs.size(), 1U);
        EXPECT_FALSE(output.jobs[0].described);
        EXPECT_EQ(output.jobs[0].name, "S: 8");
        EXPECT_TRUE(output.definitions.empty());
    }
    {
        SCOPED_TRACE("a tag looked up before its record was read never matches");
        harness_t h({{0, dispatch(1)}, {20 * millisecond, dispatch(2)}, {50 * millisecond, dispatch(42)}});
        // Reading stops with the record at 20 ms and leaves the one at 50 ms. Tag 42 is not filed
        // yet, and that miss is remembered: the second call does read its record, but the job
        // stays undescribed.
        h.write(42, 0);
        EXPECT_EQ(h.cursor.read_count(), 2U);
        h.write(42, 60 * millisecond);
        EXPECT_EQ(h.cursor.read_count(), 3U);
        EXPECT_FALSE(h.output.jobs[0].described);
        EXPECT_FALSE(h.output.jobs[1].described);
    }
    {
        SCOPED_TRACE("the first record beyond the read-ahead limit is read and filed");
        harness_t h({{0, dispatch(1)}, {20 * millisecond, dispatch(42)}, {30 * millisecond, dispatch(43)}});
        // The record at 20 ms ends the reading but is filed before the lookup, so tag 42 matches
        // at once.
        h.write(42, 0);
        EXPECT_EQ(h.cursor.read_count(), 2U);
        EXPECT_TRUE(h.output.jobs[0].described);
    }
    {
        SCOPED_TRACE("a stop near 2^63 wraps the read-ahead limit without overflow");
        harness_t h({{0, dispatch(42)}, {1, dispatch(43)}});
        // The limit wraps to a negative time, so the record at 0 already lies beyond it: that one
        // is read and filed, and the record at 1 is left.
        h.write(42, std::numeric_limits<std::int64_t>::max() - 1);
        EXPECT_EQ(h.cursor.read_count(), 1U);
        EXPECT_TRUE(h.output.jobs[0].described);
    }
    {
        SCOPED_TRACE("kind order before frame order: the render pass of frame 9 wins over the dispatch of frame 5");
        // Tag 42 may occur twice here because a tag has to be unique only within one kind and
        // frame.
        harness_t h({{0, frame(5)}, {1, dispatch(42)}, {2, frame(9)}, {3, render_pass(42)}});
        h.write(42);
        ASSERT_FALSE(h.output.definitions.empty());
        EXPECT_EQ(h.output.definitions[0].bytes[1], 9);    // frame id
        EXPECT_EQ(h.output.definitions[0].bytes[3], 0x00); // render pass
    }
    {
        SCOPED_TRACE("work before the first frame is filed under frame 0 with submit 0 until a submit");
        harness_t h({{0, buffer_transfer(1)}, {1, submit(3)}, {2, buffer_transfer(2)}});
        h.write(1);
        h.write(2);
        EXPECT_EQ(h.output.definitions[0].bytes, (bytes_t{0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}));
        // Index 1 holds the event definition that follows the first label, so the second label is
        // at 2. Its third byte is the submit id 3, which was read between the two transfers.
        EXPECT_EQ(h.output.definitions[2].bytes, (bytes_t{0x02, 0x00, 0x03, 0x04, 0x00, 0x00, 0x00}));
    }
}

TEST(tessly_timeline_tracker, a_match_drops_frames_eight_or_more_below_it)
{
    std::vector<timed_record_t> records;
    // Tag 100 + f belongs to frame f. All timestamps lie within the read-ahead of a stop at 0, so
    // the first write files all 21 frames before it looks up its tag.
    for (std::int64_t f = 0; f <= 20; ++f) {
        records.push_back({f, frame(f)});
        records.push_back({f, dispatch(100 + f)});
    }
    harness_t h(std::move(records));
    h.write(120); // frame 20: frames 0 to 12 go
    h.write(112); // dropped
    h.write(113); // kept
    ASSERT_EQ(h.output.jobs.size(), 3U);
    EXPECT_TRUE(h.output.jobs[0].described);
    EXPECT_FALSE(h.output.jobs[1].described);
    EXPECT_TRUE(h.output.jobs[2].described);
    // The missed tag 112 uses up no label id, so 113 gets the next one after 1.
    EXPECT_EQ(h.output.jobs[2].label_id, 2U);
}

TEST(tessly_timeline_tracker, damaged_records_raise_the_codec_texts)
{
    struct case_t {
        std::string_view what;
        std::vector<timed_record_t> records;
        std::string_view message;
    };
    // A packed integer holds seven bits per byte, low bits first: eight 0x80 bytes cover bits 0 to
    // 55 with zeros, and 0xC0 then sets bit 62. In the label case the number 2^62 is stored where
    // the label list would begin. The repeated tag collides because both dispatches fall under
    // frame 0.
    const std::vector<case_t> cases{
        {"tag 9", {{0, {9}}}, "Invalid index for tag list"},
        {"empty record", {{0, {}}}, "failed to unpack value; chunk too short"},
        {"eleven-byte packed int",
         {{0, {3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}},
         "failed to unpack value; invalid encoding"},
        {"attachment count of 2^62",
         {{0, render_pass(7, {}, {}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x00})}},
         "failed to unpack value; chunk too short"},
        {"label count of 2^62",
         {{0, stored(3, std::int64_t{7}, std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, std::int64_t{1} << 62)}},
         "failed to unpack value; chunk too short"},
        {"a tag twice in one kind and frame", {{0, dispatch(7)}, {1, dispatch(7)}}, "inserted"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // Created before the harness, so that the check below covers the reading. A huge count has
        // to fail for lack of bytes before memory is set aside for it.
        testing::allocation_guard_t guard;
        harness_t h(c.records);
        // Records are decoded inside write, not when the harness is built, so only this call needs
        // the catch.
        EXPECT_EQ(assertion_text_of([&] { h.write(7); }), c.message);
        EXPECT_LT(guard.largest_allocation(), std::size_t{1} << 16);
    }
}

TEST(tessly_timeline_tracker, every_cut_of_every_record_fails_cleanly)
{
    // The id 300 packs into two bytes, so some cuts fall in the middle of a number as well as
    // between fields.
    const std::vector<bytes_t> records{
        frame(300),
        submit(300),
        render_pass(300, {1, 2, 3, 4}, {"ab", "c"}, {0x02, 0x81, 0x01, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08}),
        dispatch(300, {1, -1, 300}, {"abc"}),
        buffer_transfer(300, 1000, 70000),
    };
    for (const bytes_t& record : records) {
        // Starts at 1 because the empty record has its own case above, and stops short of the full
        // length, which would be a whole record.
        for (std::size_t cut = 1; cut < record.size(); ++cut) {
            harness_t h({{0, bytes_t(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(cut))}});
            const std::string text = assertion_text_of([&] { h.write(300); });
            // A string cut short takes what remains, so a cut inside the last
            // label goes unnoticed; any other cut is a short chunk.
            if (!text.empty()) {
                EXPECT_EQ(text, "failed to unpack value; chunk too short") << cut;
            }
        }
    }
}

} // namespace
} // namespace vantor::analysis::cam
