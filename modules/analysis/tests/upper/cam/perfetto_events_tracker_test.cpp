/*
 * Checks how render stage events of the GPU become timeline jobs: the texts per graphics API, uids
 * and dependencies, event definitions written once per combination, correlation tags, and
 * placement on a queue without overlap. Apart from tag parsing, the tests build the real objects
 * over a recording output and compare what it collected with literals. Those objects keep state
 * from call to call (render pass numbers, job uids, event ids, queue end times), so the order of
 * rows and calls is part of what is expected.
 */
#include "analysis/cam/perfetto_events_tracker.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/cam/tessly_timeline_tracker.hpp"
#include "upper/cam/recording_job_output.hpp"

namespace vantor::analysis::cam {
namespace {

using test::recorded_definition_t;
using test::recorded_job_t;
using test::recording_job_output_t;
using token_t = render_stage_definition_token_t;

// Last column of an expected job that depends on no earlier one.
constexpr std::uint32_t none = no_job_uid;

hw_context_record_t context_with(graphics_api_t api)
{
    // Only the API varies between tests; the other values are fixed and appear in none of the
    // expected texts.
    return {.uid = 4, .device_uid = 1, .pid = 100, .context = 9, .api = api};
}

hw_event_record_t job_of_submission(std::uint64_t submission)
{
    // The handles stay unset, so even under Vulkan the label is the submission line alone. The
    // duration counts only when the tracker places the job; write_labelled_job is handed a
    // finished start and end.
    hw_event_record_t job;
    job.duration = 10;
    job.queue_uid = 1;
    job.submission_id = submission;
    job.sequence_id = 1;
    return job;
}

// The views point at string literals in the case table; a text built at run time would have to be
// kept alive by someone else.
struct texts_case_t {
    std::string_view what;
    graphics_api_t api;
    hw_event_record_t job;
    std::string_view name;
    std::string_view label;
};

// An empty pair of braces passed for a handle means absent, which is not the same as a handle of
// 0.
hw_event_record_t with_handles(std::uint64_t submission, std::optional<std::uint64_t> target,
                               std::optional<std::uint64_t> pass, std::optional<std::uint64_t> buffer)
{
    hw_event_record_t job = job_of_submission(submission);
    job.render_target_handle = target;
    job.render_pass_handle = pass;
    job.command_buffer_handle = buffer;
    return job;
}

TEST(gpu_job_labels, name_and_label_follow_the_graphics_api)
{
    using enum graphics_api_t;
    // All rows share one jobs object, so 0x7f3a0010 is the third distinct pass and gets number 2,
    // while 0xA gets its 0 back. The Vulkan and OpenCL rows also pin the handle format: 65535 is
    // printed in decimal, 0x10000 in hex padded to eight digits, and 0x123456789 keeps its nine
    // digits. A render target under OpenGL is decimal at any size shown.
    const std::vector<texts_case_t> cases{
        {"Vulkan: the third render pass of the stream", vulkan, with_handles(17, 1, 0x7f3a0010, 2), "S: 17 RP: 2",
         "Submission: 17\nRender Pass 2: 0x7f3a0010"},
        {"Vulkan without a render pass", vulkan, with_handles(18, 1, std::nullopt, 2), "S: 18", "Submission: 18"},
        {"Vulkan: a render pass seen before keeps its number", vulkan, with_handles(19, {}, 0xA, {}), "S: 19 RP: 0",
         "Submission: 19\nRender Pass 0: 10"},
        {"OpenGL: the render target in decimal", opengl, with_handles(5, 3, 0xB, 7), "S: 5 FBO: 3",
         "Submission: 5\nFBO: 3"},
        {"OpenGL: a large render target stays decimal", opengl, with_handles(5, 70000, {}, {}), "S: 5 FBO: 70000",
         "Submission: 5\nFBO: 70000"},
        {"OpenCL: device and queue, no render pass", opencl, with_handles(6, 0x10000, 0xB, 65535), "S: 6",
         "Submission: 6\nCL Device ID: 0x00010000\nCL Command Queue: 65535"},
        {"OpenCL with only a command queue", opencl, with_handles(6, {}, {}, 0x123456789), "S: 6",
         "Submission: 6\nCL Command Queue: 0x123456789"},
        {"API 0: the submission alone", undefined, with_handles(4294967295, 1, 2, 3), "S: 4294967295",
         "Submission: 4294967295"},
        {"API 7: the submission alone", static_cast<graphics_api_t>(7), with_handles(1, 1, 2, 3), "S: 1",
         "Submission: 1"},
    };
    recording_job_output_t output;
    render_stage_jobs_t jobs(output);
    // Two render passes before the cases: 0xA is number 0, 0xB number 1.
    jobs.write_labelled_job(with_handles(1, {}, 0xA, {}), {}, 1, context_with(vulkan), 0, 1);
    jobs.write_labelled_job(with_handles(1, {}, 0xB, {}), {}, 1, context_with(vulkan), 0, 1);
    for (const texts_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the recorded jobs are dropped. The pass numbers in jobs and the collected names
        // must live on, since later rows and the final count of "S: 6" rely on them.
        output.jobs.clear();
        jobs.write_labelled_job(c.job, {}, 1, context_with(c.api), 0, 1);
        // Ends the test here if nothing was written, as the next lines index the first job.
        ASSERT_EQ(output.jobs.size(), 1U);
        EXPECT_EQ(output.jobs[0].name, c.name);
        EXPECT_EQ(output.jobs[0].text, c.label);
    }
    // Equal names are interned once.
    EXPECT_EQ(std::count(output.names.begin(), output.names.end(), "S: 6"), 1);
}

TEST(gpu_job_labels, labelled_job_carries_its_uid_dependency_track_and_times)
{
    recording_job_output_t output;
    render_stage_jobs_t jobs(output);
    const hw_context_record_t context = context_with(graphics_api_t::vulkan);
    // Uids count up from 1 over both tracks. The second job follows job 1 on track 11 and depends
    // on it; the third, the first on track 12 and the first of submission 4, depends on none.
    jobs.write_labelled_job(job_of_submission(3), {100, 7}, 11, context, 100, 150);
    jobs.write_labelled_job(job_of_submission(3), {120, 8}, 11, context, 150, 151);
    jobs.write_labelled_job(job_of_submission(4), {130, 9}, 12, context, 130, 131);
    const std::vector<recorded_job_t> expected{
        {{100, 7}, 1, 11, 100, 150, "S: 3", "Submission: 3", none},
        {{120, 8}, 2, 11, 150, 151, "S: 3", "Submission: 3", 1},
        {{130, 9}, 3, 12, 130, 131, "S: 4", "Submission: 4", none},
    };
    EXPECT_EQ(output.jobs, expected);
    // Three jobs but two names, in order of first use: both jobs of submission 3 share one entry.
    EXPECT_EQ(output.names, (std::vector<std::string>{"S: 3", "S: 4"}));
}

TEST(render_stage_event_definitions, one_record_per_combination_of_handles_and_command_kind)
{
    struct case_t {
        std::string_view what;
        std::optional<std::uint64_t> target, pass, buffer;
        std::optional<std::uint32_t> kind;
        std::uint64_t event_id;
        std::vector<std::uint8_t> bytes; // empty: nothing written
    };
    // The bytes are the event id, then for each of target, pass, buffer and kind a flag byte,
    // followed by the value if the flag is 1. Handles are packed as signed LEB128: all ones is -1
    // and fits in 0x7F, while 0x40 needs 0xC0 0x00 because bit 6 alone would read as a sign. The
    // kind is unsigned, so 0xFFFFFFFF takes five bytes.
    const std::vector<case_t> cases{
        {"a render pass of 0x10 and command kind 3", {}, 0x10, {}, 3, 0, {0x00, 0x00, 0x01, 0x10, 0x00, 0x01, 0x03}},
        {"the same four members again write nothing", {}, 0x10, {}, 3, 0, {}},
        {"nothing present: the id and four zero bytes", {}, {}, {}, {}, 1, {0x01, 0x00, 0x00, 0x00, 0x00}},
        {"a render pass of 0 differs from none", {}, 0, {}, {}, 2, {0x02, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"every member, widest values",
         0xFFFFFFFFFFFFFFFF,
         0x40,
         0x7F,
         0xFFFFFFFF,
         3,
         {0x03, 0x01, 0x7F, 0x01, 0xC0, 0x00, 0x01, 0xFF, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    recording_job_output_t output;
    // One object serves all rows, so ids run on from 0: the repeated combination gets 0 again and
    // the next new one gets 1.
    render_stage_event_definitions_t definitions(output);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        output.definitions.clear();
        hw_event_record_t job;
        job.render_target_handle = c.target;
        job.render_pass_handle = c.pass;
        job.command_buffer_handle = c.buffer;
        job.stage = c.kind;
        EXPECT_EQ(definitions.event_id_for(job), c.event_id);
        if (c.bytes.empty()) {
            EXPECT_TRUE(output.definitions.empty());
        } else {
            EXPECT_EQ(output.definitions, (std::vector<recorded_definition_t>{{token_t::event_definition, c.bytes}}));
        }
    }
}

TEST(perfetto_events_tracker, correlation_tags)
{
    struct case_t {
        std::string_view label;
        std::optional<std::uint64_t> tag;
    };
    // A tag is a lower case t, at most one plus sign and then decimal digits up to the end.
    // 18446744073709551615 is 2^64 - 1, the largest value; one more gives no tag instead of
    // wrapping to 0.
    const std::vector<case_t> cases{
        {"t5", 5},
        {"t+5", 5},
        {"t18446744073709551615", 18446744073709551615ULL},
        {"t007", 7},
        {"t", {}},
        {"t+", {}},
        {"T5", {}},
        {"t5a", {}},
        {"x5", {}},
        {"t-5", {}},
        {"t+-5", {}},
        {"t++5", {}},
        {"t 5", {}},
        {"t18446744073709551616", {}},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(parse_correlation_tag(c.label), c.tag) << c.label;
    }
    // Labels that are not tags are passed over, so "x" does not spoil "t5". Two different tags are
    // ambiguous and give none, not the first.
    const std::vector<std::string> tag_and_other{"t5", "x"};
    const std::vector<std::string> two_tags{"t5", "t6"};
    const std::vector<std::string> no_tag{"x", ""};
    EXPECT_EQ(single_correlation_tag(tag_and_other), 5U);
    EXPECT_EQ(single_correlation_tag(two_tags), std::nullopt);
    EXPECT_EQ(single_correlation_tag(no_tag), std::nullopt);
}

TEST(perfetto_events_tracker, places_jobs_on_their_queue_without_overlap)
{
    struct stage_t {
        std::uint64_t queue;
        std::int64_t timestamp;
        std::int64_t duration;
        job_interval_t placed;
    };
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // A stage starts at its own time or at the end of the previous one on its queue, whichever is
    // later, and lasts at least 1. In the first case the stage at 120 would end at 130, but the
    // queue is busy until 150, so it becomes 150 to 151. In the wrapping case max - 10 + max comes
    // to -12, which lies before the start, so the end is the start plus 1.
    const std::vector<std::vector<stage_t>> cases{
        {{1, 100, 50, {100, 150}}, {1, 120, 10, {150, 151}}, {1, 200, 5, {200, 205}}},
        // queues are independent
        {{1, 100, 50, {100, 150}}, {2, 120, 10, {120, 130}}},
        // a stage of no length lasts 1
        {{1, 10, 0, {10, 11}}, {1, 10, -5, {11, 12}}},
        // Sums near 2^63 wrap instead of overflowing: the job lasts 1
        {{1, max - 10, max, {max - 10, max - 9}}, {1, 0, 5, {max - 9, max - 8}}},
        {{1, max, 1, {max, std::numeric_limits<std::int64_t>::min()}}},
    };
    for (const std::vector<stage_t>& stages : cases) {
        // Built anew for each case, so that queue end times from one case cannot push back the
        // stages of the next.
        recording_job_output_t output;
        render_stage_jobs_t jobs(output);
        tessly_timeline_tracker_t tessly(jobs, output, nullptr);
        perfetto_events_tracker_t tracker(jobs, tessly);
        for (const stage_t& s : stages) {
            EXPECT_EQ(tracker.place_on_queue(s.queue, s.timestamp, s.duration), s.placed) << s.timestamp;
        }
    }
}

TEST(perfetto_events_tracker, events_go_to_the_tessly_tracker_only_with_one_tag)
{
    recording_job_output_t output;
    render_stage_jobs_t jobs(output);
    tessly_timeline_tracker_t tessly(jobs, output, nullptr);
    perfetto_events_tracker_t tracker(jobs, tessly);
    const hw_context_record_t context = context_with(graphics_api_t::vulkan);
    hw_event_record_t event = job_of_submission(3);
    // One tag among the labels sends this event through the tessly tracker, the two tags below do
    // not. Both ways end in the same jobs object, which is why the uids and the dependency run on
    // from one to the other.
    event.labels = {"t5", "x"};
    tracker.add_event({100, 0}, event, 11, context);
    event.labels = {"t5", "t6"};
    tracker.add_event({120, 1}, event, 11, context);
    // Without tessly records every job is labelled; both jobs were placed.
    const std::vector<recorded_job_t> expected{
        {{100, 0}, 1, 11, 100, 110, "S: 3", "Submission: 3", none},
        {{120, 1}, 2, 11, 120, 130, "S: 3", "Submission: 3", 1},
    };
    EXPECT_EQ(output.jobs, expected);
    // The first job ends at 110, before the second begins, so the second keeps its own start and
    // leaves the queue at 120 + 10.
    EXPECT_EQ(tracker.queue_end_times(), (std::map<std::uint64_t, std::int64_t>{{1, 130}}));
}

} // namespace
} // namespace vantor::analysis::cam
