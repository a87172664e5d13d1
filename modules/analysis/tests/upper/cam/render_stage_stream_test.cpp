/*
 * Feeds encoded definitions and timed records to process_render_stage_stream and compares the
 * results: view and track lines, jobs, warnings and whether the walk finished. Small builders make
 * the stored bytes, and run wires up the writer, output, cursor and cancellation flag, makes the
 * call and gathers a run_t. Definitions refer to one another by uid, queue to context to device,
 * and an event names its queue, so a job appears only when that whole chain resolves. Broken input
 * raises an assertion instead, whose text is caught around run.
 */
#include "analysis/cam/render_stage_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assertion_text.hpp"
#include "upper/cam/fake_record_cursor.hpp"
#include "upper/cam/recording_job_output.hpp"

namespace vantor::analysis::cam {
namespace {

using test::encoded;
using test::fake_record_cursor_t;
using test::recorded_job_t;
using test::recording_job_output_t;
using test::timed_record_t;
using testing::assertion_text_of;
using bytes_t = std::vector<std::uint8_t>;
using labels_t = std::vector<std::string>;

constexpr auto vm = vm_uid_t{3};
constexpr std::uint32_t none = no_job_uid;

// The token tells the kinds apart: the builders below use 0 for a device, 1 for a context and 2
// for a queue.
struct definition_t {
    std::uint64_t token;
    bytes_t bytes;
};

// gpu_id, not uid, is the number in the track name: device(3, 0) gives "Device 0".
definition_t device(std::int64_t uid, std::int64_t gpu_id, std::int32_t family = 1)
{
    return {0, encoded(uid, gpu_id, family)};
}
// The stored order is uid, device, pid, handle, api, which differs from the parameter order. The
// defaults show up in track names: pid 100 as "PID 100" and handle 0x20 as "Context 32".
definition_t context(std::int64_t uid, std::int64_t device_uid, std::int32_t api = 2, std::int32_t pid = 100,
                     std::int64_t handle = 0x20)
{
    return {1, encoded(uid, device_uid, pid, handle, api)};
}
// The uid is stored twice, as the first and the third field.
definition_t queue(std::int64_t uid, std::int64_t context_uid, std::int32_t type, std::string_view name = "")
{
    return {2, encoded(uid, context_uid, uid, type, name)};
}

// The leading zero byte is the record tag. The fixed 17 is the submission that job names show as
// "S: 17"; since all events share it, jobs of one run can form a chain.
timed_record_t event(std::int64_t timestamp, std::int64_t duration, std::int64_t queue_uid, std::int64_t event_id = 1,
                     labels_t labels = {})
{
    const std::optional<std::int64_t> no_handle;
    return {timestamp, encoded(std::uint8_t{0}, duration, queue_uid, std::int64_t{17}, std::int64_t{1}, event_id,
                               no_handle, no_handle, no_handle, labels, std::optional<std::uint32_t>())};
}

// The view and track definitions as text, in order.
struct recording_writer_t {
    // The struct has no base class, so the walk relies on write_view and write_track keeping these
    // names and compatible parameters.
    void write_view(std::uint32_t view, std::int64_t vm_uid, std::string_view name, std::int64_t utid)
    {
        log.push_back("view " + std::to_string(view) + " vm " + std::to_string(vm_uid) + " " + std::string(name) +
                      " utid " + std::to_string(utid));
    }
    void write_track(std::uint32_t track, std::uint32_t parent, std::string_view name)
    {
        log.push_back("track " + std::to_string(track) + " parent " + std::to_string(parent) + " " + std::string(name));
    }
    std::vector<std::string> log;
};

struct run_t {
    bool finished = false;
    std::vector<std::string> definitions;
    std::vector<recorded_job_t> jobs;
    std::vector<std::string> warnings;
};

// cancel_at is the zero-based index of the record during which cancellation strikes; without a
// value the run is never cancelled.
run_t run(const std::vector<definition_t>& definitions, std::vector<timed_record_t> events,
          std::optional<std::size_t> cancel_at = std::nullopt)
{
    recording_writer_t writer;
    recording_job_output_t output;
    warning_tracker_t warnings;
    cancellation_predicate_t cancellation;
    std::vector<hw_metadata_record_t> records;
    for (const definition_t& d : definitions) {
        records.push_back({d.token, d.bytes});
    }
    // Cancels while the record at cancel_at is handled: its warning or name
    // is what the walk meets first.
    struct cancelling_cursor_t final : stored_record_cursor_t {
        cancelling_cursor_t(std::vector<timed_record_t> records, std::optional<std::size_t> at,
                            cancellation_predicate_t& flag)
            : inner(std::move(records)), cancel_at(at), cancellation(&flag)
        {}
        fake_record_cursor_t inner;
        std::optional<std::size_t> cancel_at;
        // Points at the flag that the walk also gets. It is declared before the cursor in run and
        // therefore outlives it.
        cancellation_predicate_t* cancellation;
        bool has_current() const override { return inner.has_current(); }
        stored_record_t take_current() override
        {
            // The count of records read so far equals the index of the one about to be taken. With
            // cancel_at 1 the flag goes up just before the second record is returned, so the walk
            // still receives that record.
            if (cancel_at && inner.read_count() == *cancel_at) {
                cancellation->cancel();
            }
            return inner.take_current();
        }
        void advance() override { inner.advance(); }
    } cursor(std::move(events), cancel_at, cancellation);

    run_t result;
    // When the walk raises an assertion, nothing below runs and the caller gets no run_t.
    result.finished = process_render_stage_stream(writer, output, vm, records, cursor, nullptr, warnings, cancellation);
    result.definitions = writer.log;
    result.jobs = output.jobs;
    for (const warning_t& w : warnings.take_all()) {
        // These three values are the same for every warning, so they are checked here and the
        // tests compare only the texts.
        EXPECT_EQ(w.title, "Dulra Timeline");
        EXPECT_EQ(w.severity, warning_severity_t::low);
        EXPECT_EQ(w.category, warning_category_t::cam);
        result.warnings.push_back(w.text);
    }
    return result;
}

// Heads the expected definitions of every case that writes tracks; the 3 is the value of vm.
const std::string view_line = "view 20220613 vm 3 Dulra Timeline utid -1";

// key is the record's own timestamp and sequence its position in the stream. start is passed
// separately because placement can move a job away from its timestamp. The name and text follow
// from the 17 in event.
recorded_job_t job(std::int64_t key, std::uint64_t sequence, std::uint32_t uid, std::uint32_t track, std::int64_t start,
                   std::int64_t end, std::uint32_t dependency)
{
    return {{key, sequence}, uid, track, start, end, "S: 17", "Submission: 17", dependency};
}

TEST(render_stage_stream, tracks_and_jobs_of_a_stream)
{
    {
        SCOPED_TRACE("nothing stored: finished, nothing written");
        const run_t r = run({}, {});
        EXPECT_TRUE(r.finished);
        EXPECT_TRUE(r.definitions.empty());
        EXPECT_TRUE(r.jobs.empty());
    }
    {
        SCOPED_TRACE("definitions that come after their users resolve; no records, no jobs");
        // The queue is stored first and its device last, yet the tracks come out from the device
        // down. The parent 4294967295, the largest 32-bit value, stands on device tracks, which
        // have no track above them.
        const run_t r = run({queue(1, 2, 4), context(2, 3), device(3, 0)}, {});
        EXPECT_EQ(r.definitions,
                  (std::vector<std::string>{view_line, "track 1 parent 4294967295 Device 0", "track 2 parent 1 PID 100",
                                            "track 3 parent 2 Context 32", "track 7 parent 3 Fragment stream"}));
        EXPECT_TRUE(r.warnings.empty());
    }
    {
        SCOPED_TRACE("three stages on one queue: placed without overlap, chained by submission");
        // The second event starts at 120, inside the first one's [100, 150), so it moves to 150.
        // Its own end, 130, is by then past, and it is left with one nanosecond, [150, 151), while
        // its key stays 120. The third starts after both and keeps [200, 205).
        const run_t r = run({device(1, 0), context(1, 1), queue(1, 1, 4)},
                            {event(100, 50, 1), event(120, 10, 1), event(200, 5, 1)});
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.jobs,
                  (std::vector<recorded_job_t>{job(100, 0, 1, 7, 100, 150, none), job(120, 1, 2, 7, 150, 151, 1),
                                               job(200, 2, 3, 7, 200, 205, 2)}));
    }
    {
        SCOPED_TRACE("queues of types 0, 7, 0 (A, B, C) are placed A, C, B");
        // Queues 1 and 3 both have type 0 and share track 4. Queue 2, of type 7, gets a separate
        // track that comes after them, although it is stored between them. The events lie on
        // queues 2 and 3, so their jobs go to tracks 11 and 4.
        const run_t r = run({device(1, 0), context(1, 1), queue(1, 1, 0), queue(2, 1, 7, "x"), queue(3, 1, 0)},
                            {event(10, 1, 2), event(20, 1, 3)});
        EXPECT_EQ(r.definitions,
                  (std::vector<std::string>{view_line, "track 1 parent 4294967295 Device 0", "track 2 parent 1 PID 100",
                                            "track 3 parent 2 Context 32", "track 4 parent 3 Compute stream",
                                            "track 11 parent 3 Stream 2 (x)"}));
        EXPECT_EQ(r.jobs.at(0).track_uid, 11U);
        EXPECT_EQ(r.jobs.at(1).track_uid, 4U);
    }
    {
        SCOPED_TRACE("a second device of the stream gets its own device track");
        // The first device's tracks leave 11 as the next free uid. The second device repeats the
        // same layout ten higher: 1, 2, 3 and 7 become 11, 12, 13 and 17.
        const run_t r =
            run({device(1, 0), device(2, 1), context(1, 1), context(2, 2), queue(1, 1, 4), queue(2, 2, 4)}, {});
        EXPECT_EQ(r.definitions,
                  (std::vector<std::string>{view_line, "track 1 parent 4294967295 Device 0", "track 2 parent 1 PID 100",
                                            "track 3 parent 2 Context 32", "track 7 parent 3 Fragment stream",
                                            "track 11 parent 4294967295 Device 1", "track 12 parent 11 PID 100",
                                            "track 13 parent 12 Context 32", "track 17 parent 13 Fragment stream"}));
    }
}

TEST(render_stage_stream, unresolved_references_are_warnings)
{
    {
        SCOPED_TRACE("records without definitions: one warning per event id, no view");
        // The first two records share event id 5 and give one warning between them. The walk still
        // counts as finished, since unresolved references do not stop it.
        const run_t r = run({}, {event(1, 1, 1, 5), event(2, 1, 1, 5), event(3, 1, 2, 6)});
        EXPECT_TRUE(r.finished);
        EXPECT_TRUE(r.definitions.empty());
        EXPECT_TRUE(r.jobs.empty());
        EXPECT_EQ(r.warnings, (std::vector<std::string>{"hw event #5 has references to undefined resources",
                                                        "hw event #6 has references to undefined resources"}));
    }
    {
        SCOPED_TRACE("a context of a missing device: one warning for its queues, their events unplaced");
        // Queues 1 and 2 hang on context 1, whose device 9 is absent, and the context's warning
        // covers both. Queue 3 names the absent context 8 and is reported itself. Event 4 lies on
        // queue 1, which has no track, so it gets its own warning and no job.
        const run_t r = run({context(1, 9), queue(1, 1, 4), queue(2, 1, 4), queue(3, 8, 4)}, {event(1, 1, 1, 4)});
        EXPECT_TRUE(r.definitions.empty());
        EXPECT_EQ(r.warnings, (std::vector<std::string>{"hw context #1 has a reference to undefined hw device #9",
                                                        "hw event #4 has references to undefined resources",
                                                        "hw queue #3 has a reference to undefined hw context #8"}));
    }
}

TEST(render_stage_stream, cancellation_completes_the_record_in_hand)
{
    const run_t r =
        run({device(1, 0), context(1, 1), queue(1, 1, 4)}, {event(100, 50, 1), event(120, 10, 1), event(200, 5, 1)}, 1);
    // The flag goes up with the second record in hand. That record still becomes a job, the third
    // does not, and the walk reports that it did not finish.
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.jobs.size(), 2U);
}

TEST(render_stage_stream, broken_definitions_end_the_stream)
{
    struct case_t {
        std::string_view what;
        std::vector<definition_t> definitions;
        std::vector<timed_record_t> events;
        std::string_view message;
    };
    // A repeated uid fails even when the other fields differ, as with context 1 on devices 1 and
    // 2. The queue type and GPU family cases supply a complete chain, so no missing reference gets
    // in the way of the value under test.
    const std::vector<case_t> cases{
        {"token 3", {{3, {}}}, {}, "Unexpected metadata token"},
        {"a context uid twice", {context(1, 1), context(1, 2)}, {}, "inserted"},
        {"two queues of one uid", {device(1, 0), context(1, 1), queue(1, 1, 4), queue(1, 1, 4)}, {}, "inserted"},
        {"a queue type beyond the table", {device(1, 0), context(1, 1), queue(1, 1, 9)}, {}, "Invalid queue_type_t"},
        {"a GPU family beyond the table",
         {device(1, 0, 7), context(1, 1), queue(1, 1, 4)},
         {},
         "Invalid dulra_gpu_family_t"},
        {"a record of another tag", {}, {{0, {1}}}, "Invalid index for tag list"},
        {"a record cut short", {}, {{0, {0, 1}}}, "failed to unpack value; chunk too short"},
        {"a device cut short", {{0, {1}}}, {}, "failed to unpack value; chunk too short"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole text must match, so a run that raises nothing fails here too.
        EXPECT_EQ(assertion_text_of([&] { run(c.definitions, c.events); }), c.message);
    }
}

} // namespace
} // namespace vantor::analysis::cam
