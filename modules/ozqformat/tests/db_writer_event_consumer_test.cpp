/*
 * Checks the consumer that takes the sorted events of one VM and hands them to the stream families
 * that write the capture database. The fixture sends an event through the dispatch, which makes
 * its task known, and the writer then tests its switches and calls a family that logs one line.
 * The tests compare these lines in order, so they cover routing, thread numbers and timestamps
 * together. They also follow the last timestamp, which starts at -1 and is handed to the families
 * by finish. Two tests read a real database or use a writer without families instead of the log.
 */
#include "ozqformat/db/db_writer_event_consumer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ozqformat/pass_two/vm_sorted_event_consumer.hpp"
#include "pass_two_test_support.hpp"
#include "recording_log_sink.hpp"

namespace vantor::ozqformat::db {
namespace {

using ::testing::ElementsAre;
using ::vantor::db::db_key_of;

constexpr vm_uid_t vm0{0};

using test::writer_fixture_t;

const dbgen_feature_flags_t all_on(true, true, true, true, true);
const dbgen_feature_flags_t all_off(false, false, false, false, false);

task_id_t task(std::uint32_t pid, std::uint32_t tid)
{
    return {pid, tid};
}

// Every fixed directory and stream exists in the order of construction,
// whatever the switches; the switches show in five debug lines.
TEST(db_writer_event_consumer, builds_every_stream_set_in_order_with_switches_off)
{
    // The switch lines are logged at debug level while the writer is built, so the level has to be
    // lowered and the sink set up before the fixture. The level is global, so it is put back right
    // after the construction to leave later tests as they were.
    const auto previous_level = logging::global_min_level.exchange(logging::log_level_t::trace);
    const ::vantor::testing::recording_log_sink_t sink;
    writer_fixture_t f(all_off);
    logging::global_min_level = previous_level;
    std::vector<std::string> lines;
    for (const auto& record : sink.records()) {
        lines.push_back(record.text);
    }
    EXPECT_THAT(lines, ElementsAre("DB: enable annotations: 0", "DB: enable backtrace: 0", "DB: enable CAM: 0",
                                   "DB: enable counters: 0", "DB: enable SPE: 0"));

    const auto reader = f.close();
    const auto& contents = reader->contents();
    // Finds a directory directly under the root of the database by its root key.
    const auto root_directory = [&](db_root_type_key_t key) {
        return test::find_child(contents.directories, ::vantor::db::db_root_id, db_key_of(key));
    };
    // Node ids are handed out in creation order.
    std::vector<std::uint64_t> ids;
    // The keys in these loops follow the expected order of creation, and so do the ids collected
    // from them. Reordering a list here would break the check at the end.
    for (const auto key : {db_root_type_key_t::annotations, db_root_type_key_t::gpu_layer_timeline,
                           db_root_type_key_t::perfetto_trace}) {
        const auto directory = root_directory(key);
        ASSERT_TRUE(directory) << static_cast<int>(key);
        const auto stream = test::find_child(contents.streams, *directory, db_key_of(vm0));
        ASSERT_TRUE(stream);
        // The stream exists from the start but has no entries yet.
        EXPECT_TRUE(reader->find_stream_entries(*stream).empty());
        ids.insert(ids.end(), {*directory, *stream});
    }
    // For these two the node of the VM is a directory and not a stream. It has no streams below it
    // until there is data.
    for (const auto key : {db_root_type_key_t::backtraces, db_root_type_key_t::cam}) {
        const auto directory = root_directory(key);
        ASSERT_TRUE(directory);
        const auto vm_directory = test::find_child(contents.directories, *directory, db_key_of(vm0));
        ASSERT_TRUE(vm_directory);
        EXPECT_FALSE(contents.streams.contains(*vm_directory));
        ids.insert(ids.end(), {*directory, *vm_directory});
    }
    for (const auto key : {db_root_type_key_t::cpu_idle, db_root_type_key_t::scheduler}) {
        const auto directory = root_directory(key);
        ASSERT_TRUE(directory);
        const auto stream = test::find_child(contents.streams, *directory, db_key_of(vm0));
        ASSERT_TRUE(stream);
        ids.insert(ids.end(), {*directory, *stream});
    }
    // SPE comes last and has a directory for the VM, like backtraces and CAM.
    const auto spe = root_directory(db_root_type_key_t::spe);
    ASSERT_TRUE(spe);
    const auto spe_vm = test::find_child(contents.directories, *spe, db_key_of(vm0));
    ASSERT_TRUE(spe_vm);
    ids.insert(ids.end(), {*spe, *spe_vm});
    // The ids were collected in the expected order, so a sorted list proves that the nodes were
    // created in it.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Counter and activity streams come with their first values only.
    EXPECT_EQ(reader->root_keys().size(), 8u);
}

// The log lines do not follow the constructor's arguments: counters are the third argument but the
// fourth line, after CAM. The mixed pattern would show the two swapped.
TEST(db_writer_event_consumer, logs_switches_that_are_on_as_1)
{
    const auto previous_level = logging::global_min_level.exchange(logging::log_level_t::trace);
    const ::vantor::testing::recording_log_sink_t sink;
    writer_fixture_t f(dbgen_feature_flags_t(false, true, false, true, true));
    logging::global_min_level = previous_level;
    std::vector<std::string> lines;
    for (const auto& record : sink.records()) {
        EXPECT_EQ(record.level, logging::log_level_t::debug);
        lines.push_back(record.text);
    }
    EXPECT_THAT(lines, ElementsAre("DB: enable annotations: 0", "DB: enable backtrace: 1", "DB: enable CAM: 1",
                                   "DB: enable counters: 0", "DB: enable SPE: 1"));
}

// One event of every writer-bound kind through the dispatch, with every
// switch on and with every switch off.
TEST(db_writer_event_consumer, routes_every_kind_to_its_family_behind_its_switch)
{
    // The same events feed both writers, one time unit apart, so that a log line can be traced to
    // its event by its t. Task 5/5 comes first and gets utid 1; 5/6 first appears at 23 and gets
    // utid 2. The final finish adds the three lines that carry the last timestamp.
    const auto feed = [](writer_fixture_t& f) {
        // An activity event first looks for the stream of its counter, so it leaves two lines in
        // the log. The empty braces give the key kind its zero value, which is logged as kind=0.
        f.send(10, events::activity_stop_event_t{std::nullopt, task(5, 5), 3, {}, 1});
        f.send(11, events::activity_switch_event_t{2, std::nullopt, 3, {}, 1, 9});
        f.send(12, events::annotation_bookmark_event_t{std::nullopt, 0xFFFF0000, "mark"});
        f.send(13, events::annotation_text_event_t{task(5, 5), 1, 3, 0, "hello"});
        f.send(14, events::annotation_text_name_channel_event_t{task(5, 5), 1, 0, 3, "channel"});
        f.send(15, events::annotation_text_name_group_event_t{task(5, 5), 1, 0, "group"});
        f.send(16, events::annotation_text_async_begin_event_t{task(5, 5), 7, 0, "Android Async", "a"});
        f.send(17, events::annotation_text_async_end_event_t{task(5, 5), 7, "Android Async"});
        f.send(18, events::annotation_text_flame_push_event_t{task(5, 5), 0, "Android Flamechart", "f"});
        // With annotations off this event writes nothing, yet it raises the last timestamp to 19.
        f.send(19, events::annotation_text_flame_pop_event_t{task(5, 5), "Android Flamechart"});
        f.send(20, events::annotation_visual_event_t{task(5, 5), "picture", {1, 2, 3}});
        f.send(21, events::cam_view_definition_event_t{task(5, 5), 9999, "view"});
        f.send(22, events::cam_track_definition_event_t{task(5, 5), 9999, 1, events::invalid_cam_uid, "track"});
        f.send(23, events::cam_job_start_event_t{9999, 1, 1, 0, task(5, 6), "job", ""});
        f.send(24, events::cam_job_stop_event_t{9999, 1, std::nullopt});
        f.send(25, events::cam_job_event_t{9999, 2, 1, 10, 0, -1, std::nullopt, "job", "", {}});
        f.send(26, events::cam_job_dependencies_event_t{9999, 2, 1, std::nullopt, {1}});
        f.send(27, events::counter_event_t{1, std::nullopt, 8, events::counter_key_kind_t::static_counter, 42});
        f.send(28, events::idle_event_t{1, true});
        events::spe_record_event_t spe;
        spe.task = task(5, 5);
        // 0x400 appears in the log as 1024.
        spe.pc = 0x400;
        f.send(29, std::move(spe));
        events::thread_backtrace_event_t sample;
        sample.cpu = 1;
        sample.task = task(5, 5);
        f.send(30, std::move(sample));
        // A switch goes to two families at the same time, first to the backtraces and then to the
        // scheduler. The exit below goes to three.
        f.send(31, events::thread_context_switch_event_t{task(5, 6), 1, 0});
        f.send(32, events::thread_exit_event_t{task(5, 6)});
        // The GPU events keep their default values, since only their routing is checked.
        f.send(33, events::frame_event_t{});
        f.send(34, events::submit_event_t{});
        f.send(35, events::render_pass_event_t{});
        f.send(36, events::dispatch_event_t{});
        f.send(37, events::trace_rays_event_t{});
        f.send(38, events::image_transfer_event_t{});
        f.send(39, events::buffer_transfer_event_t{});
        f.send(40, events::acceleration_structure_build_event_t{});
        f.send(41, events::acceleration_structure_transfer_event_t{});
        f.send(42, events::timeline_hw_event_t{});
        f.writer->finish();
    };

    // The 4 is the core count for activity streams. It keeps device 2 of the switch event in
    // range.
    writer_fixture_t on(all_on, 4);
    feed(on);
    // utid 1 is task 5/5, utid 2 task 5/6.
    EXPECT_THAT(
        on.log.lines,
        ElementsAre("counters.find_activity_stream kind=0 key=3", "counters.activity_stop t=10 slot=1 thread=1",
                    "counters.find_activity_stream kind=0 key=3",
                    "counters.activity_switch t=11 slot=1 device=2 thread=none value=9",
                    "annotations.bookmark t=12 thread=none text=mark", "annotations.text t=13 thread=1 text=hello",
                    "annotations.channel_name t=14 thread=1 name=channel",
                    "annotations.group_name t=15 thread=1 name=group", "annotations.async_begin t=16 thread=1 cookie=7",
                    "annotations.async_end t=17 thread=1 cookie=7", "annotations.flame_push t=18 thread=1 name=f",
                    "annotations.flame_pop t=19 thread=1", "annotations.visual t=20 thread=1 bytes=3",
                    "cam.view t=21 name=view thread=1", "cam.track t=22 name=track thread=1",
                    "cam.job_start t=23 thread=2", "cam.job_stop t=24 thread=none",
                    "cam.job t=25 duration=10 thread=none", "cam.job_dependencies t=26 thread=none",
                    "counters.counter t=27 key=8 thread=none value=42", "counters.idle t=28 core=1 online=1",
                    "spe.record t=29 pc=1024 thread=1 write=1", "backtraces.sample t=30 cpu=1 thread=1 write=1",
                    "backtraces.switched_in t=31 thread=2", "scheduler.switch t=31 cpu=1 thread=2 state=0",
                    "backtraces.thread_exit t=32 thread=2", "scheduler.thread_exit t=32 thread=2",
                    "spe.thread_exit t=32 thread=2", "gpu.frame t=33", "gpu.submit t=34", "gpu.render_pass t=35",
                    "gpu.dispatch t=36", "gpu.trace_rays t=37", "gpu.image_transfer t=38", "gpu.buffer_transfer t=39",
                    "gpu.as_build t=40", "gpu.as_transfer t=41", "gpu.timeline_hw t=42", "annotations.finish 42",
                    "backtraces.end_of_capture 42", "counters.finish 42"));
    EXPECT_EQ(on.writer->last_timestamp(), 42);

    writer_fixture_t off(all_off, 4);
    // With the switches off, the sample and the SPE record still reach their families, but with
    // write=0. They do not raise the last timestamp, so finish passes on 19 and not 30.
    feed(off);
    // Samples and SPE records are resolved whatever the switches; nothing
    // else reaches a family.
    EXPECT_THAT(off.log.lines,
                ElementsAre("spe.record t=29 pc=1024 thread=1 write=0", "backtraces.sample t=30 cpu=1 thread=1 write=0",
                            "annotations.finish 19", "backtraces.end_of_capture 19", "counters.finish 19"));
    // Only the flame pop, which raises before its switch test.
    EXPECT_EQ(off.writer->last_timestamp(), 19);
    // Tasks were registered all the same.
    EXPECT_NE(off.tracker.find_live_thread(40, 5), nullptr);
    // The exit at 32 was not written, but the tracker took note of it. It still finds thread 6 at
    // time 40 and reports it as exited.
    EXPECT_TRUE(off.tracker.find_live_thread(40, 6)->exited);
}

TEST(db_writer_event_consumer, activity_switch_devices)
{
    struct case_t {
        // Without a core count the fixture offers no activity stream, and the event is dropped.
        std::optional<std::uint64_t> core_count;
        std::optional<std::uint32_t> device;
        std::vector<std::string> expected;
    };
    // With one core the device is written as 0, even when the event says 3. With four cores 3 is
    // kept, and a missing device becomes 0.
    const std::vector<case_t> cases = {
        {1, 3, {"counters.activity_switch t=5 slot=2 device=0 thread=1 value=-4"}},
        {4, 3, {"counters.activity_switch t=5 slot=2 device=3 thread=1 value=-4"}},
        {4, std::nullopt, {"counters.activity_switch t=5 slot=2 device=0 thread=1 value=-4"}},
        {std::nullopt, 3, {}},
    };
    for (const auto& c : cases) {
        writer_fixture_t f(all_on, c.core_count);
        f.send(5, events::activity_switch_event_t{c.device, task(9, 9), 4, events::counter_key_kind_t::static_counter,
                                                  2, -4});
        // The lookup of the stream is logged in each case, so its line is removed to leave just
        // the record that was written.
        std::erase_if(f.log.lines, [](const std::string& line) { return line.starts_with("counters.find"); });
        EXPECT_EQ(f.log.lines, c.expected);
        // Raised only when a record is written.
        EXPECT_EQ(f.writer->last_timestamp(), c.expected.empty() ? -1 : 5);
    }
}

TEST(db_writer_event_consumer, warnings_are_kept_once_on_all_four_fields_in_arrival_order)
{
    writer_fixture_t f(all_off);
    // Each of the variants below differs from this warning in one field, so a comparison that left
    // out a field would lose one of them.
    const warning_t base{"Incomplete Capture", "lost", warning_category_t::corruption, warning_severity_t::high};
    auto other_severity = base;
    other_severity.severity = warning_severity_t::medium;
    auto other_category = base;
    other_category.category = warning_category_t::annotate;
    auto other_text = base;
    other_text.text = "lost more";
    auto other_title = base;
    other_title.title = "Incomplete";
    f.send(1, events::warning_event_t<void>{base});
    f.send(2, events::warning_event_t<std::optional<task_id_t>>{std::nullopt, other_severity});
    f.send(3, events::warning_event_t<void>{base});
    f.send(4, events::warning_event_t<void>{other_category});
    // This is the base warning again, now with a task. The task is not part of the comparison, so
    // no new entry is made.
    f.send(5, events::warning_event_t<std::optional<task_id_t>>{task(44, 45), base});
    f.send(6, events::warning_event_t<void>{other_text});
    f.send(7, events::warning_event_t<void>{other_title});
    f.send(8, events::warning_event_t<void>{other_severity});
    // Eight warnings were sent. Those at 3, 5 and 8 repeat earlier ones, which leaves five in the
    // order of their first arrival. They are kept even though the switches are off.
    EXPECT_THAT(f.writer->warnings(), ElementsAre(base, other_severity, other_category, other_text, other_title));
    // The warning with a task registered it; warnings write nothing.
    EXPECT_NE(f.tracker.find_live_thread(5, 45), nullptr);
    EXPECT_EQ(f.writer->last_timestamp(), -1);
}

// A job's end raises the last timestamp only when it is a valid
// time after the start.
TEST(db_writer_event_consumer, job_end_raises_the_last_timestamp_unless_it_overflows)
{
    // Each pair is a duration and the last timestamp expected for a job that starts at 1000. A
    // duration of 500 gives 1500. The largest signed value minus 1000 ends exactly at the limit
    // and is taken, while one unit more overflows and leaves the start. The last duration would
    // turn into -1 if it were read as signed, and the end would fall before the start.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> cases = {
        {500, 1500},
        {0, 1000},
        {std::uint64_t{1} << 63, 1000},
        {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 1000,
         std::numeric_limits<std::int64_t>::max()},
        {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 999, 1000},
        {std::numeric_limits<std::uint64_t>::max(), 1000},
    };
    for (const auto& [duration, expected] : cases) {
        // Each duration gets a new writer, since the last timestamp of an earlier case would hide
        // a lower one.
        writer_fixture_t f(all_on);
        f.send(1000, events::cam_job_event_t{1, 1, 1, duration, 0, -1, std::nullopt, "job", "", {}});
        EXPECT_EQ(f.writer->last_timestamp(), expected) << duration;
    }
    // Definitions do not raise it.
    writer_fixture_t f(all_on);
    f.send(7, events::cam_view_definition_event_t{task(1, 1), 1, "v"});
    EXPECT_EQ(f.writer->last_timestamp(), -1);
}

// A thread's end reaches the stream sets only when the life was referenced.
TEST(db_writer_event_consumer, only_referenced_lives_end_in_the_streams)
{
    // Only the counter switch is on. The scheduler still writes the exit of a thread, while
    // backtraces and SPE add no lines of their own.
    writer_fixture_t f(dbgen_feature_flags_t(false, false, true, false, false));
    // The fork makes 3/4 known but does not reference it, so its exit at 2 leaves no line and does
    // not use up a utid.
    f.send(1, events::thread_fork_event_t{task(3, 3), task(3, 4)});
    f.send(2, events::thread_exit_event_t{task(3, 4)});
    // The counter value references 3/3, which gets utid 1. That is why its exit at 4 is written.
    f.send(3, events::counter_event_t{std::nullopt, task(3, 3), 8, events::counter_key_kind_t::static_counter, 1});
    f.send(4, events::thread_exit_event_t{task(3, 3)});
    EXPECT_THAT(f.log.lines,
                ElementsAre("counters.counter t=3 key=8 thread=1 value=1", "scheduler.thread_exit t=4 thread=1"));
    EXPECT_EQ(f.writer->last_timestamp(), 4);
}

TEST(db_writer_event_consumer, empty_families_drop_records_and_still_register_tasks)
{
    // The writer is built by hand here, with empty braces in place of the families, so there is
    // nothing that could take a record. The database, the tracker and what the tracker uses are
    // declared first, so that they outlive the writer.
    test::capture_db_files_t files;
    auto root = files.open_root(all_on);
    capture::detail::unique_thread_id_allocator_t allocator;
    pass_two::executable_path_pool_t pool;
    pass_two::referenced_executable_paths_t referenced;
    pass_two::linux_task_state_tracker_t tracker(vm0, allocator, pool, referenced, {});
    db_writer_event_consumer_t writer(all_on, vm0, *root, tracker, false, false, {}, nullptr);
    // The dispatch is given the tracker as well as the writer, so a task can be registered even
    // when the writer drops the record.
    pass_two::vm_sorted_event_consumer_t dispatch(tracker, writer);
    events::thread_backtrace_event_t sample;
    sample.task = task(2, 2);
    dispatch(5, sample);
    events::activity_stop_event_t stop{std::nullopt, task(2, 3), 1, {}, 0};
    dispatch(6, stop);
    writer.finish();
    // The sample at 5 raised the last timestamp although no family took it. The activity stop at 6
    // found no stream and did not.
    EXPECT_EQ(writer.last_timestamp(), 5);
    // Both tasks count as referenced, the one of the dropped activity stop too.
    EXPECT_TRUE(tracker.find_live_thread(6, 2)->referenced);
    EXPECT_TRUE(tracker.find_live_thread(6, 3)->referenced);
}

} // namespace
} // namespace vantor::ozqformat::db
