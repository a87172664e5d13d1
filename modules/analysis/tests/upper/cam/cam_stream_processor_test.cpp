/*
 * Runs the whole analysis over small capture databases and checks what reaches the report, the
 * warnings and the progress monitor. Each test writes definitions and jobs per pair of vm and
 * view, hands the capture to analysis_run_t::run(), and then reads the report streams back. The
 * render-stage processor is replaced by one that only notes its calls and opens a stream, so the
 * tests see order, stream keys and cancellation without decoding render stages. The later tests
 * raise the cancellation flag at different moments and check how much was still written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/cam/cam_stream_processor.hpp"
#include "cam_capture_fixture.hpp"
#include "cam_report_db_fixture.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::analysis::cam::test {
namespace {

namespace capture = ::vantor::db::codec;
using ::vantor::db::db_root_type_key_t;

constexpr std::uint32_t view = 20220613; // the Perfetto GPU timeline: printed by name
// Stands for "no parent" in track(), for "no linked job" in job(), and as a track's own number for
// the invalid value that the decoder rejects.
constexpr std::uint32_t none = cam_no_uid;

// Keeps every step and progress call as text in arrival order, so a test can compare the whole
// sequence at once. In these tests a run that went through leaves "step 2 0/0" as its last entry;
// one that was stopped does not.
class recording_progress_t final : public progress_monitor_t<simple_progress_step_t> {
public:
    void set_step(simple_progress_step_t step, std::uint64_t done, std::uint64_t total) override
    {
        calls.push_back("step " + std::to_string(static_cast<int>(step)) + " " + std::to_string(done) + "/" +
                        std::to_string(total));
    }
    void set_step_progress(std::uint64_t done, std::uint64_t total) override
    {
        calls.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
    }
    void complete() override { calls.push_back("complete"); }
    // Not recorded: the tests read warnings from the warning tracker.
    void warning(std::string_view) override {}

    std::vector<std::string> calls;
};

// The -1 comes back as the last number of the described line, as in "view 20220613 vm 7 Timeline
// -1".
capture::cam_capture_record_t view_record(std::uint32_t uid = view, std::string_view name = "Timeline")
{
    return capture::cam_view_definition_record_t{uid, -1, name};
}
// The parent comes first here, while describe() prints the track's own number first: track(1, 2,
// "B") is read back as "track 2 1 B".
capture::cam_capture_record_t track(std::uint32_t parent, std::uint32_t uid, std::string_view name)
{
    return capture::cam_track_definition_record_t{parent, uid, name};
}
// A complete job that starts at the key it is written with and needs no stop. Its label "L" adds a
// label definition to the stream if the job is kept.
capture::cam_capture_record_t job(std::uint32_t track_uid, std::uint32_t job_uid, std::int64_t duration = 1)
{
    return capture::cam_job_record_t{track_uid, job_uid, duration, 0, none, {}, "L", ""};
}
// Without a stop record this job stays open, which is how the tests produce a dropped job.
capture::cam_capture_record_t job_start(std::uint32_t track_uid, std::uint32_t job_uid)
{
    return capture::cam_job_start_record_t{track_uid, job_uid, 0, "L", ""};
}

// One run of the analysis over the capture, with a render-stage processor
// that records its calls and opens one report stream per call.
struct analysis_run_t {
    cam_report_db_t report;
    warning_tracker_t warnings;
    cancellation_predicate_t cancellation;
    recording_progress_t progress;
    std::vector<std::string> render_stage_calls;
    // What the fake processor returns; false makes it report that it was stopped.
    bool render_stages_finish = true;

    bool run(cam_capture_t& capture_db)
    {
        const auto& capture = capture_db.read();
        const capture_cam_directory_t cam_directory(capture, capture.child_directory_id(db_root_type_key_t::cam),
                                                    ::vantor::db::db_node_kind_t::directory);
        const render_stage_stream_processor_t fake = [this](cam_analysis_context_t& context, vm_uid_t vm,
                                                            cam_stream_reader_t& render_stages,
                                                            std::unique_ptr<cam_stream_reader_t>& timeline) {
            std::ostringstream call;
            // stream_count is read before the stream is opened, so the number noted is the key
            // this call is about to take.
            call << "vm " << static_cast<std::uint64_t>(vm) << " key " << context.stream_count << " records "
                 << (render_stages.has_current() ? "yes" : "no") << " timeline " << (timeline ? "yes" : "no");
            render_stage_calls.push_back(call.str());
            // Takes the key, as a real processor would. The next call then sees a count one
            // higher, and the stream shows up in stream_keys() even though nothing is written to
            // it.
            open_next_report_stream(context);
            return render_stages_finish;
        };
        return run_cam_analysis(capture, report.cam_directory(), progress, cancellation, cam_directory, warnings, fake);
    }

    // Checks the parts that all warnings of the analysis share, so that the tests need to compare
    // only the texts.
    std::vector<std::string> warning_texts()
    {
        std::vector<std::string> texts;
        for (const auto& w : warnings.take_all()) {
            EXPECT_EQ(w.title, "CAM analysis");
            EXPECT_EQ(w.category, warning_category_t::cam);
            EXPECT_EQ(w.severity, warning_severity_t::low);
            texts.push_back(w.text);
        }
        return texts;
    }
};

TEST(cam_analysis, definitions_are_checked_and_written_parents_first)
{
    struct case_t {
        const char* name;
        std::vector<capture::cam_capture_record_t> definitions;
        std::vector<std::string> written;
        std::vector<std::string> warnings;
    };
    // A track waits until both the view and its parent are written, and writing a track releases
    // its waiting children at once, each with its own children before the next sibling. With 2 and
    // 4 waiting for 1, and 3 waiting for 2, writing 1 gives 1, 2, 3, 4. A track that names itself
    // as parent waits for ever and is reported at the end; without a view the tracks stay
    // unwritten and no warning is given.
    const std::vector<case_t> cases{
        {"tracks before the view follow it in arrival order",
         {track(none, 2, "b"), track(none, 1, "a"), view_record()},
         {"view 20220613 vm 7 Timeline -1", "track 2 - b", "track 1 - a"},
         {}},
        {"a child before its parent follows the parent",
         {view_record(), track(1, 2, "B"), track(none, 1, "A")},
         {"view 20220613 vm 7 Timeline -1", "track 1 - A", "track 2 1 B"},
         {}},
        {"a chain arriving C, B, A is written A, B, C",
         {view_record(), track(2, 3, "C"), track(1, 2, "B"), track(none, 1, "A")},
         {"view 20220613 vm 7 Timeline -1", "track 1 - A", "track 2 1 B", "track 3 2 C"},
         {}},
        {"parked children are released depth first",
         {view_record(), track(1, 2, "B"), track(1, 4, "D"), track(2, 3, "C"), track(none, 1, "A")},
         {"view 20220613 vm 7 Timeline -1", "track 1 - A", "track 2 1 B", "track 3 2 C", "track 4 1 D"},
         {}},
        {"tracks without a view are never written, silently", {track(none, 1, "A"), track(1, 2, "B")}, {}, {}},
        {"a track that is its own parent stays parked",
         {view_record(), track(5, 5, "self")},
         {"view 20220613 vm 7 Timeline -1"},
         {"The capture has references to undefined tracks"}},
        {"a second copy parked with the first is dropped silently",
         {view_record(), track(1, 2, "first"), track(1, 2, "second"), track(none, 1, "A")},
         {"view 20220613 vm 7 Timeline -1", "track 1 - A", "track 2 1 first"},
         {}},
        {"a second definition of a written track is warned about",
         {view_record(), track(none, 1, "A"), track(none, 1, "again")},
         {"view 20220613 vm 7 Timeline -1", "track 1 - A"},
         {"Track #1 has a duplicated definition"}},
        {"a second view is warned about by its name",
         {view_record(), view_record(view, "other")},
         {"view 20220613 vm 7 Timeline -1"},
         {"View #perfetto_gpu_timeline has a duplicated definition"}},
        {"an unnamed view uid is printed as its number",
         {view_record(42), view_record(42)},
         {"view 42 vm 7 Timeline -1"},
         {"View #42 has a duplicated definition"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cam_capture_t capture;
        for (const auto& record : c.definitions) {
            // The pair is filed under the same view number in every case, even where the record
            // says 42. The written line shows 42, so the number in the report comes from the
            // record.
            capture.write(7, 0, view, record);
        }
        // A pair without jobs is skipped altogether, so each case needs one. Where track 1 was not
        // written the job is dropped without a warning and leaves the expected lists as they are.
        capture.write(7, 10, view, job(1, 1));
        analysis_run_t run;
        EXPECT_TRUE(run.run(capture));
        std::vector<std::string> written;
        for (const auto& line : run.report.stream(0).described_definitions()) {
            // The job adds a label definition in the cases where track 1 exists; it is not what is
            // tested here.
            if (!line.starts_with("label")) {
                written.push_back(line);
            }
        }
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(run.warning_texts(), c.warnings);
    }
}

TEST(cam_analysis, jobs_go_to_the_tracks_their_pair_wrote)
{
    cam_capture_t capture;
    capture.write(1, 0, view, view_record());
    capture.write(1, 0, view, track(none, 1, "A"));
    capture.write_misplaced(1, 0, view, job(1, 9));           // a job among the definitions: ignored
    capture.write_misplaced(1, 5, view, track(none, 2, "B")); // a definition among the jobs: ignored
    capture.write(1, 10, view, job(1, 1, 5));
    capture.write(1, 11, view, job(2, 2, 5)); // track 2 was never defined here
    capture.write(1, 12, view, job_start(1, 3));
    analysis_run_t run;
    ASSERT_TRUE(run.run(capture));
    const auto stream = run.report.stream(0);
    // Neither misplaced record left a trace: there is no track 2, and a single label for the one
    // job that was kept.
    EXPECT_EQ(stream.described_definitions(),
              (std::vector<std::string>{"view 20220613 vm 1 Timeline -1", "track 1 - A", "label 0 L"}));
    ASSERT_EQ(stream.blocks.size(), 1U);
    ASSERT_EQ(stream.blocks[0].size(), 1U);
    EXPECT_EQ(stream.blocks[0][0].key, 10);
    // The one dropped job is job 3, which was started and never stopped. Job 2 on the undefined
    // track is left out without being counted.
    EXPECT_EQ(run.warning_texts(), std::vector<std::string>{"The analysis dropped 1 cam jobs"});
}

TEST(cam_analysis, pairs_without_definitions_or_jobs_take_no_stream_key)
{
    cam_capture_t capture;
    capture.write(1, 0, 100, view_record(100)); // definitions only
    capture.write(1, 10, 101, job(1, 1));       // jobs only
    capture.write(1, 0, 102, view_record(102));
    capture.write(1, 0, 102, track(none, 1, "A"));
    capture.write(1, 10, 102, job(1, 1));
    capture.write(2, 0, 103, view_record(103));
    capture.write(2, 10, 103, job(1, 1)); // no track: the stream holds its view only
    analysis_run_t run;
    ASSERT_TRUE(run.run(capture));
    // Keys are handed out only to pairs that have both definitions and jobs, so views 102 and 103
    // get 0 and 1 with no gap for the two pairs skipped before them.
    EXPECT_EQ(run.report.stream_keys(), (std::vector<cam_stream_counter_t>{0, 1}));
    EXPECT_EQ(run.report.stream(0).described_definitions()[0], "view 102 vm 1 Timeline -1");
    EXPECT_EQ(run.report.stream(1).described_definitions(), std::vector<std::string>{"view 103 vm 2 Timeline -1"});
    // The pair of vm 2 has a job, but no track to put it on, so its stream keeps the view and has
    // no block.
    EXPECT_TRUE(run.report.stream(1).blocks.empty());
    // The total of 2 counts the pairs that are really processed; views 100 and 101 do not appear
    // in it. The progress within a pair follows the step call that opens it.
    EXPECT_EQ(run.progress.calls,
              (std::vector<std::string>{"step 1 0/2", "progress 0/3", "progress 1/3", "progress 2/3", "step 1 1/2",
                                        "progress 0/1", "step 2 0/0"}));
}

TEST(cam_analysis, render_stage_streams_follow_in_vm_order_with_their_timelines)
{
    cam_capture_t capture;
    capture.write(1, 0, view, view_record());
    capture.write(1, 0, view, track(none, 1, "A"));
    capture.write(1, 10, view, job(1, 1));
    // One byte is enough as content: the fake processor only asks whether the stream has a record
    // and never decodes it.
    const std::uint8_t record[] = {0};
    // Written for vm 4 before vm 3, so the expected order of calls cannot come from the order of
    // writing.
    capture.write_raw(db_root_type_key_t::perfetto_trace, 4, 1, record);
    capture.write_raw(db_root_type_key_t::perfetto_trace, 3, 1, record);
    capture.write_raw(db_root_type_key_t::gpu_layer_timeline, 4, 1, record);
    // vm 9 has a timeline but no render stages, and a timeline alone leads to no call.
    capture.write_raw(db_root_type_key_t::gpu_layer_timeline, 9, 1, record);
    analysis_run_t run;
    ASSERT_TRUE(run.run(capture));
    // Key 0 already belongs to the CAM pair, so the render-stage streams go on from 1. Only vm 4
    // has both kinds of stream and is handed a timeline.
    EXPECT_EQ(run.render_stage_calls,
              (std::vector<std::string>{"vm 3 key 1 records yes timeline no", "vm 4 key 2 records yes timeline yes"}));
    EXPECT_EQ(run.report.stream_keys(), (std::vector<cam_stream_counter_t>{0, 1, 2}));
    EXPECT_EQ(run.progress.calls.back(), "step 2 0/0");
}

TEST(cam_analysis, an_empty_cam_directory_still_runs_the_render_stage_streams)
{
    cam_capture_t capture;
    capture.add_cam_directory();
    const std::uint8_t record[] = {0};
    capture.write_raw(db_root_type_key_t::perfetto_trace, 0, 1, record);
    analysis_run_t run;
    EXPECT_TRUE(run.run(capture));
    EXPECT_EQ(run.render_stage_calls, std::vector<std::string>{"vm 0 key 0 records yes timeline no"});
    // With no CAM pairs, the total of 1 is the one render-stage stream.
    EXPECT_EQ(run.progress.calls, (std::vector<std::string>{"step 1 0/1", "step 2 0/0"}));
}

TEST(cam_analysis, a_flag_found_in_the_definitions_walk_stops_before_the_jobs)
{
    cam_capture_t capture;
    capture.write(1, 0, view, view_record());
    capture.write(1, 0, view, track(none, 1, "A"));
    capture.write(1, 5, view, job_start(1, 1));
    const std::uint8_t record[] = {0};
    capture.write_raw(db_root_type_key_t::perfetto_trace, 0, 1, record);
    analysis_run_t run;
    // The flag is up before the run starts, yet the view is still written: a definition is
    // completed before the flag stops the walk. The track that follows is not reached, so the
    // stream holds the view alone.
    run.cancellation.cancel();
    EXPECT_FALSE(run.run(capture));
    EXPECT_EQ(run.report.stream(0).described_definitions(), std::vector<std::string>{"view 20220613 vm 1 Timeline -1"});
    EXPECT_TRUE(run.warning_texts().empty()) << "no jobs walk, no dropped jobs";
    EXPECT_TRUE(run.render_stage_calls.empty());
    // The closing step is missing because the run was cut short.
    EXPECT_NE(run.progress.calls.back(), "step 2 0/0");
}

TEST(cam_analysis, a_render_stage_stream_that_stops_ends_the_pass)
{
    cam_capture_t capture;
    capture.add_cam_directory();
    const std::uint8_t record[] = {0};
    capture.write_raw(db_root_type_key_t::perfetto_trace, 0, 1, record);
    capture.write_raw(db_root_type_key_t::perfetto_trace, 1, 1, record);
    analysis_run_t run;
    // The first call reports that it was stopped, so the second vm must not be called and the run
    // as a whole returns false.
    run.render_stages_finish = false;
    EXPECT_FALSE(run.run(capture));
    EXPECT_EQ(run.render_stage_calls.size(), 1U);
    EXPECT_NE(run.progress.calls.back(), "step 2 0/0");
}

TEST(cam_analysis, a_flag_set_after_the_last_definition_stops_after_the_first_job)
{
    cam_capture_t capture;
    capture.write(1, 0, view, view_record());
    capture.write(1, 5, view, job_start(1, 1));
    capture.write(1, 6, view, job(1, 2));
    analysis_run_t run;
    // One definition: a flag found after it does not end the definitions
    // walk; the jobs walk stops after its first record.
    run.cancellation.cancel();
    // The result is false although the definitions were walked to their end, since the flag is
    // found in the jobs walk.
    EXPECT_FALSE(run.run(capture));
    const auto stream = run.report.stream(0);
    EXPECT_EQ(stream.described_definitions(), std::vector<std::string>{"view 20220613 vm 1 Timeline -1"});
    EXPECT_TRUE(stream.blocks.empty());
}

// A job whose dependency list is this long is the only thing of the
// analysis that allocates 4 * 1021 bytes: the test cancels there.
constexpr std::size_t cancelling_dependency_count = 1021;

// Has the plain function signature the allocation trigger calls. The pointer must be that of a
// cancellation_predicate_t, because the cast back from void* is not checked.
void cancel_now(void* cancellation)
{
    static_cast<cancellation_predicate_t*>(cancellation)->cancel();
}

// The flag is raised while the third job record of the stream is decoded:
// the walk completes that record and stops. The jobs open at that moment
// (1 and 2) are counted in the warning, though job 2's stop follows; job 5
// is never read; the next pair and the render-stage streams never run.
TEST(cam_analysis, a_cancel_in_the_jobs_walk_counts_the_jobs_open_at_that_moment)
{
    // The trigger depends on hooks into the allocator, so without them there is no way to raise
    // the flag at the chosen record.
    if (!::vantor::testing::allocation_guard_t::available()) {
        GTEST_SKIP() << "needs the sanitizer runtime's allocation hooks";
    }
    cam_capture_t capture;
    capture.write(1, 0, view, view_record());
    capture.write(1, 0, view, track(none, 1, "A"));
    capture.write(1, 10, view, job_start(1, 1));
    capture.write(1, 11, view, job_start(1, 2));
    // The third job record. Decoding its 1021 dependencies allocates 1021 * 4 = 4084 bytes, and
    // that allocation raises the flag. The job is complete in itself, so it is still written, with
    // start 12.
    capture.write(1, 12, view,
                  capture::cam_job_record_t{1, 3, 4, 0, none,
                                            std::vector<std::uint32_t>(cancelling_dependency_count, 2), "L", ""});
    // Would close job 2, but the walk has ended by then, so job 2 still counts as open.
    capture.write(1, 13, view, capture::cam_job_stop_record_t{2});
    capture.write(1, 14, view, job(1, 5));
    // A second full pair that would take key 1 if the analysis went on to it.
    capture.write(1, 0, 100, view_record(100));
    capture.write(1, 0, 100, track(none, 1, "B"));
    capture.write(1, 20, 100, job(1, 1));
    const std::uint8_t record[] = {0};
    capture.write_raw(db_root_type_key_t::perfetto_trace, 1, 1, record);
    analysis_run_t run;
    // Opens the capture before the trigger exists, so nothing allocated by this call can fire it.
    capture.read();
    bool cancelled = false;
    {
        // Lives only around the run, so that the checks after the block allocate without it.
        const ::vantor::testing::allocation_trigger_t trigger(cancelling_dependency_count * sizeof(std::uint32_t),
                                                              &cancel_now, &run.cancellation);
        cancelled = !run.run(capture);
        // Tells a run that was never cancelled, because no allocation had the expected size, from
        // one that ignored the flag.
        EXPECT_TRUE(trigger.fired());
    }
    EXPECT_TRUE(cancelled);
    // Jobs 1 and 2 are the ones open when the walk stops. Job 3 was written, and job 5 was never
    // read and so is not counted.
    EXPECT_EQ(run.warning_texts(), std::vector<std::string>{"The analysis dropped 2 cam jobs"});
    EXPECT_EQ(run.report.stream_keys(), std::vector<cam_stream_counter_t>{0}) << "the next pair never ran";
    const auto stream = run.report.stream(0);
    ASSERT_EQ(stream.blocks.size(), 1U);
    ASSERT_EQ(stream.blocks[0].size(), 1U) << "only job 3 was written";
    EXPECT_EQ(stream.blocks[0][0].key, 12);
    EXPECT_TRUE(run.render_stage_calls.empty());
    EXPECT_NE(run.progress.calls.back(), "step 2 0/0");
}

TEST(cam_analysis, damaged_records_raise_the_decoding_errors)
{
    struct case_t {
        const char* name;
        capture::cam_capture_record_t record;
        std::string error;
    };
    // The error is the text of the failed condition, searched for in the exception's message. The
    // second argument is the track's own number, and the all-ones value that is fine as a parent
    // is invalid there.
    const std::vector<case_t> cases{
        {"an invalid track uid", track(none, none, "A"), "record.track_uid != cam_track_uid_t::invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cam_capture_t capture;
        capture.write(1, 0, view, view_record());
        capture.write(1, 0, view, c.record);
        // Gives the pair a job, since a pair with definitions alone would be skipped and its
        // damaged record never decoded.
        capture.write(1, 10, view, job(1, 1));
        analysis_run_t run;
        try {
            run.run(capture);
            // Records the failure without leaving the test, so any further case in the table would
            // still run.
            ADD_FAILURE() << "no error";
        } catch (const assertion_failure_t& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace vantor::analysis::cam::test
