/*
 * Sends synthetic CAM and GPU timeline events through the pass-two writer, closes the database,
 * reads it back and compares decoded records or exact bytes. CAM events end up in a numbered
 * directory per (view, process) pair, with one stream for definitions and one for jobs, while GPU
 * layer events and render stages go to two streams of the VM. Some tests send straight to the
 * writer's dispatch; others queue events on the pass-two state and must drain that queue before
 * closing. In either case the capture is closed before it is read, and the reader has to outlive
 * the decoded rows, whose texts are views into its data.
 */
#include "ozqformat/db/cam_stream_family.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "analysis/db/codec/cam_capture_record.hpp"
#include "data-source/opencl/cam_uid_allocator.hpp"
#include "db/codec/codec.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "ozqformat/pass_two/vm_sorted_event_consumer.hpp"
#include "cam_capture_reader.hpp"
#include "pass_two_test_support.hpp"

namespace vantor::ozqformat::db {
namespace {

using test::cam_row_t;
using test::capture_reader_t;
using test::hex;
using test::vm0;
using ::testing::ElementsAre;
using ::vantor::db::db_key_of;
using namespace ::vantor::db::codec;

// The value -1 takes as an unsigned 32-bit uid. The tests use it as the parent of a track that has
// no parent track, and expect it where an event's linked job is -1.
constexpr std::uint32_t all_ones = 0xFFFFFFFF;

const dbgen_feature_flags_t all_on(true, true, true, true, true);
// Differs from all_on in the second flag alone, which is the CAM switch. The GPU timeline and
// render stage streams depend on it too, as the switch-off test shows.
const dbgen_feature_flags_t cam_off(true, false, true, true, true);

// The process id comes first: task(5, 6) is thread 6 of process 5, so it shares a CAM pair with
// task(5, 5) when the view is the same.
task_id_t task(std::uint32_t pid, std::uint32_t tid)
{
    return {pid, tid};
}

// Passed to the fixtures so that events reach the real stream families of the database. The lambda
// runs with the consumer the families are to be attached to, hence a factory instead of ready-made
// families.
db::pass_two_stream_family_factory_t database_families()
{
    return [](db_writer_event_consumer_t& consumer) { return make_db_stream_families(consumer); };
}

// The writer with the database's families over a temporary database, and
// the sorted-event dispatch in front of it.
struct cam_writer_fixture_t : test::writer_fixture_t {
    explicit cam_writer_fixture_t(const dbgen_feature_flags_t& switches)
        : writer_fixture_t(switches, std::nullopt, database_families())
    {}

    // Gives the process uid the writer should have recorded for a thread. The lookup result is
    // dereferenced unchecked, so an event naming this tid must have been sent first; the default
    // time lies well after the times the tests send at.
    unique_thread_id_t process_of(std::uint32_t tid, std::int64_t when = 1000000)
    {
        return tracker.get_process_utid(tracker.find_live_thread(when, tid)->utid);
    }

    // Hides the base class's close and passes the read root it returns to a reader, which then
    // owns it. Send all events before calling this.
    capture_reader_t close() { return capture_reader_t(writer_fixture_t::close()); }
};

constexpr auto definitions = cam_view_stream_kind_t::definitions;
// cam_rows casts the kind to the stream's number within the pair, so jobs is the stream that other
// checks fetch with at(1), and definitions the one at 0.
constexpr auto jobs = cam_view_stream_kind_t::jobs;

// The first CAM event opens pair 1 with both streams, even a job stop;
// every new (view, process) takes the next number; a job without a task
// goes to (view, all ones). Definitions are indexed under -1, jobs under
// their time, each stream with its own sequence.
TEST(cam_stream_family, pairs_are_numbered_by_first_use_of_view_and_process)
{
    // The pairs come out as 1 for view 7 with process 5 (time 100), 2 for view 7 with process 9
    // (103), 3 for view 7 without a task (104) and 4 for view 8 with process 5 (105). The events
    // at 101, 102, 106 and 107 fall back into pair 1 because threads 5 and 6 belong to the same
    // process.
    cam_writer_fixture_t f(all_on);
    f.send(100, events::cam_job_stop_event_t{7, 1, task(5, 6)});
    f.send(101, events::cam_view_definition_event_t{task(5, 5), 7, "view"});
    f.send(102, events::cam_job_start_event_t{7, 2, 3, 0, task(5, 5), "start", ""});
    f.send(103, events::cam_job_start_event_t{7, 4, 3, 0, task(9, 9), "other process", ""});
    f.send(104, events::cam_job_stop_event_t{7, 4, std::nullopt});
    f.send(105, events::cam_job_stop_event_t{8, 2, task(5, 6)});
    f.send(106, events::cam_track_definition_event_t{task(5, 6), 7, 3, all_ones, "track"});
    f.send(107, events::cam_job_stop_event_t{7, 2, task(5, 5)});
    const auto process5 = static_cast<std::int64_t>(f.process_of(5));
    EXPECT_EQ(f.process_of(6), f.process_of(5));
    const auto reader = f.close();

    const auto pairs = reader.cam_pairs();
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs.begin()->first, 1u);
    EXPECT_EQ(pairs.rbegin()->first, 4u);
    for (const auto& [number, directory] : pairs) {
        const auto streams = reader.pair_streams(number);
        ASSERT_EQ(streams.size(), 2u) << number;
        // The definitions stream is opened first.
        EXPECT_LT(streams.at(0), streams.at(1));
        // Ids are expected to rise in order of creation: the pair's directory, then definitions,
        // then jobs.
        EXPECT_LT(directory, streams.at(0));
    }

    // The view definition was sent at 101 and the track at 106, yet both carry key -1, so the
    // sequence alone keeps their order. The track record holds the parent before the track's own
    // uid, the reverse of the event.
    EXPECT_THAT(reader.cam_rows(1, definitions),
                ElementsAre(cam_row_t{-1, 0, cam_view_definition_record_t{7, process5, "view"}},
                            cam_row_t{-1, 1, cam_track_definition_record_t{all_ones, 3, "track"}}));
    EXPECT_THAT(reader.cam_rows(1, jobs), ElementsAre(cam_row_t{100, 0, cam_job_stop_record_t{1}},
                                                      cam_row_t{102, 1, cam_job_start_record_t{3, 2, 0, "start", ""}},
                                                      cam_row_t{107, 2, cam_job_stop_record_t{2}}));
    EXPECT_THAT(reader.cam_rows(2, jobs),
                ElementsAre(cam_row_t{103, 0, cam_job_start_record_t{3, 4, 0, "other process", ""}}));
    EXPECT_THAT(reader.cam_rows(3, jobs), ElementsAre(cam_row_t{104, 0, cam_job_stop_record_t{4}}));
    EXPECT_THAT(reader.cam_rows(4, jobs), ElementsAre(cam_row_t{105, 0, cam_job_stop_record_t{2}}));
    // These pairs saw job events only. cam_rows looks the stream up with at(), which throws on a
    // missing key, so this also demands that the empty definitions stream exists.
    for (const std::uint64_t pair : {2, 3, 4}) {
        EXPECT_TRUE(reader.cam_rows(pair, definitions).empty()) << pair;
    }
}

// Each event kind lands in the field order the CAM analysis reads.
TEST(cam_stream_family, every_cam_event_reads_back_as_written)
{
    cam_writer_fixture_t f(all_on);
    f.send(10, events::cam_view_definition_event_t{task(3, 3), 20, "view"});
    f.send(11, events::cam_track_definition_event_t{task(3, 3), 20, 5, 4, "child"});
    // Covers the conversions at the edge of 32 bits: an ordinal with the top bit set must not come
    // back negative, and the linked job -1 must come back as all_ones.
    f.send(12, events::cam_job_event_t{20, 6, 5, 500, 0xFF00FF00, -1, task(3, 3), "job", "more", {1, 2, 3}});
    // A duration of 2^63 does not fit a signed 64-bit integer; its bits are kept, so it reads back
    // as the smallest int64 value.
    f.send(13, events::cam_job_event_t{20, 7, 5, std::uint64_t{1} << 63, 1, 42, task(3, 3), "", "", {}});
    f.send(14, events::cam_job_start_event_t{20, 8, 5, 0xABCDEF01, task(3, 3), "start", "second"});
    f.send(15, events::cam_job_stop_event_t{20, 8, task(3, 3)});
    f.send(16, events::cam_job_dependencies_event_t{20, 8, 6, task(3, 3), {7, 0xFFFFFFFE}});
    const auto process = static_cast<std::int64_t>(f.process_of(3));
    const auto reader = f.close();

    ASSERT_EQ(reader.cam_pairs().size(), 1u);
    EXPECT_THAT(reader.cam_rows(1, definitions),
                ElementsAre(cam_row_t{-1, 0, cam_view_definition_record_t{20, process, "view"}},
                            cam_row_t{-1, 1, cam_track_definition_record_t{4, 5, "child"}}));
    EXPECT_THAT(
        reader.cam_rows(1, jobs),
        ElementsAre(
            cam_row_t{12, 0, cam_job_record_t{5, 6, 500, 0xFF00FF00, all_ones, {1, 2, 3}, "job", "more"}},
            cam_row_t{13, 1, cam_job_record_t{5, 7, std::numeric_limits<std::int64_t>::min(), 1, 42, {}, "", ""}},
            cam_row_t{14, 2, cam_job_start_record_t{5, 8, 0xABCDEF01, "start", "second"}},
            cam_row_t{15, 3, cam_job_stop_record_t{8}},
            cam_row_t{16, 4, cam_job_dependencies_record_t{8, 6, {7, 0xFFFFFFFE}}}));
    // The aux value -1 as the unsigned 32-bit all ones, five bytes.
    const auto job_bytes = reader.stream_rows(reader.pair_streams(1).at(1)).at(0).bytes;
    // Tag 02, track 05, job 06, duration F4 03 (0x74 + 3 * 128 = 500), five bytes of ordinal, five
    // of linked job, then a count of 3 with the dependencies 1, 2, 3, and last the two texts, each
    // after its length. A change in field order or integer packing shows here even if writer and
    // reader change together.
    EXPECT_EQ(hex(job_bytes), "02 05 06 F4 03 80 FE 83 F8 0F FF FF FF FF 0F 03 01 02 03 03 6A 6F 62 04 6D 6F 72 65");
}

// With the CAM switch off a task is still registered, nothing is written
// and the last timestamp stays.
TEST(cam_stream_family, switch_off_registers_tasks_and_writes_nothing)
{
    cam_writer_fixture_t f(cam_off);
    f.send(10, events::cam_view_definition_event_t{task(3, 3), 20, "view"});
    f.send(11, events::cam_job_event_t{20, 6, 5, 500, 0, -1, task(4, 4), "job", "", {1}});
    f.send(12, events::cam_job_stop_event_t{20, 6, task(8, 8)});
    // GPU events follow the same switch, so a render pass and a render stage are sent as well;
    // neither may reach its stream.
    events::render_pass_event_t render_pass{9, {1, 2, 3, 4}, {"label"}, {{1, {1, 0, 1}}}};
    f.send(13, std::move(render_pass));
    f.send(14, events::timeline_hw_event_t{1, 2, 3, 4, 5, 6, 7, 8, {"stage"}, 9});
    // -1 is the value before anything was written, so the event times 10 to 14 must not have been
    // taken over.
    EXPECT_EQ(f.writer->last_timestamp(), -1);
    for (const std::uint32_t tid : {3, 4, 8}) {
        EXPECT_NE(f.tracker.find_live_thread(20, tid), nullptr) << tid;
    }
    const auto reader = f.close();
    EXPECT_TRUE(reader.cam_pairs().empty());
    // stream_hex takes the value of the stream lookup, which throws if there is none. The check
    // therefore needs both VM streams to exist and be empty even with the switch off.
    EXPECT_TRUE(reader.stream_hex(db_root_type_key_t::gpu_layer_timeline).empty());
    EXPECT_TRUE(reader.stream_hex(db_root_type_key_t::perfetto_trace).empty());
}

TEST(cam_stream_family, job_end_raises_the_last_timestamp_and_definitions_do_not)
{
    const std::vector<std::pair<std::uint64_t, std::int64_t>> cases = {
        {500, 1500},
        // 2^63 does not give a time after the start.
        {std::uint64_t{1} << 63, 1000},
    };
    for (const auto& [duration, expected] : cases) {
        // A new writer per case, since the last timestamp of the first case, 1500, would hide the
        // 1000 expected in the second.
        cam_writer_fixture_t f(all_on);
        f.send(1000, events::cam_job_event_t{1, 1, 1, duration, 0, -1, std::nullopt, "job", "", {}});
        // Sent at 2000, later than either expected value, so a definition that raised the last
        // timestamp would be noticed. It has a task and the job has none, so it opens pair 2 and
        // the job stays in pair 1.
        f.send(2000, events::cam_track_definition_event_t{task(1, 1), 1, 2, all_ones, "later"});
        EXPECT_EQ(f.writer->last_timestamp(), expected) << duration;
        // Only the count is used here: the reader is a temporary, and the texts in the rows would
        // dangle once this statement ends.
        EXPECT_EQ(f.close().cam_rows(1, jobs).size(), 1u);
    }
}

// One record per kind, tags 0 to 8, each indexed under its time with the
// stream's sequence.
TEST(cam_stream_family, gpu_layer_timeline_records_follow_the_tag_table)
{
    cam_writer_fixture_t f(all_on);
    f.send(30, events::frame_event_t{1, -2, 3});
    f.send(31, events::submit_event_t{4, 5, -6});
    // K19: the attachment value 0x0033221100000004 is code 4 and the bytes
    // 11 22 33.
    f.send(32, events::render_pass_event_t{-7,
                                           {8, 9, 10, 0xFFFFFFFF},
                                           {"a", ""},
                                           {events::render_pass_attachment_t::from_value(0x0033221100000004)}});
    // Has the same time as the render pass before it, so both are indexed under 32 and only the
    // sequences 2 and 3 tell them apart.
    f.send(32, events::render_pass_event_t{1, {2, 3, 4, 5}, {}, {}});
    f.send(33, events::dispatch_event_t{1, {2, 3, 4}, {"d"}});
    f.send(34, events::trace_rays_event_t{1, {2, 3, -4}, {}});
    f.send(35, events::image_transfer_event_t{1, 2, 3, {"i"}});
    // Size 64 needs two bytes, C0 00. Bit 6 of the last byte is the sign, so a single 40 would
    // read back as -64.
    f.send(36, events::buffer_transfer_event_t{1, 2, 64, {}});
    f.send(37, events::acceleration_structure_build_event_t{1, 2, 5, {}});
    f.send(38, events::acceleration_structure_transfer_event_t{1, 2, 6, {"t"}});
    EXPECT_EQ(f.writer->last_timestamp(), 38);
    const auto reader = f.close();
    // Each line is key/sequence, then the tag byte and the packed fields. Small negatives take one
    // byte holding their low seven bits: -2 is 7E, -6 is 7A, -7 is 79 and -4 is 7C. Labels are a
    // count followed by length and text, so {"a", ""} becomes 02 01 61 00.
    EXPECT_THAT(reader.stream_hex(db_root_type_key_t::gpu_layer_timeline),
                ElementsAre("30/0: 00 01 7E 03", "31/1: 01 04 05 7A",
                            "32/2: 02 79 08 09 0A FF FF FF FF 0F 02 01 61 00 01 04 11 22 33",
                            // No labels, no attachments: five fields and two zero counts.
                            "32/3: 02 01 02 03 04 05 00 00", "33/4: 03 01 02 03 04 01 01 64", "34/5: 04 01 02 03 7C 00",
                            "35/6: 05 01 02 03 01 01 69", "36/7: 06 01 02 C0 00 00", "37/8: 07 01 02 05 00",
                            "38/9: 08 01 02 06 01 01 74"));
    EXPECT_TRUE(reader.stream_hex(db_root_type_key_t::perfetto_trace).empty());
}

// An absent optional is the single byte 00, a present one is 01 and then its value. A present 0 is
// thus 01 00 and stays distinct from an absent field. Labels have no presence byte, only their
// count, which is why the first record ends in five zero bytes: three optionals, the label count
// and the last optional.
TEST(cam_stream_family, render_stages_write_presence_bytes_for_the_optional_fields)
{
    cam_writer_fixture_t f(all_on);
    f.send(50, events::timeline_hw_event_t{1, 2, 3, 4, 5, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt});
    f.send(51, events::timeline_hw_event_t{1, 2, 3, 4, 5, -1, 64, 0, {"L"}, 0xFFFFFFFF});
    const auto reader = f.close();
    EXPECT_THAT(reader.stream_hex(db_root_type_key_t::perfetto_trace),
                ElementsAre("50/0: 00 01 02 03 04 05 00 00 00 00 00",
                            "51/1: 00 01 02 03 04 05 01 7F 01 C0 00 01 00 01 01 4C 01 FF FF FF FF 0F"));
    EXPECT_TRUE(reader.stream_hex(db_root_type_key_t::gpu_layer_timeline).empty());
}

// The reservation grows with the labels: a thousand long ones fit.
TEST(cam_stream_family, a_thousand_long_labels_fit_their_reservation)
{
    cam_writer_fixture_t f(all_on);
    // A length of 300 is past the one-byte range and packs as AC 02, so every label takes 302
    // bytes. The tag, the other fields and the label count come on top, hence the strict
    // comparison with 302000 below.
    const std::vector<std::string> labels(1000, std::string(300, 'x'));
    f.send(1, events::dispatch_event_t{1, {2, 3, 4}, labels});
    f.send(2, events::timeline_hw_event_t{1, 2, 3, 4, 5, 6, 7, 8, labels, 9});
    const auto reader = f.close();
    for (const auto root_key : {db_root_type_key_t::gpu_layer_timeline, db_root_type_key_t::perfetto_trace}) {
        const auto rows = reader.stream_rows(reader.vm_stream(root_key));
        ASSERT_EQ(rows.size(), 1u);
        // The label count in two bytes, each label in two bytes and its text.
        EXPECT_GT(rows[0].bytes.size(), 1000u * 302);
    }
}

// Calls the stream set directly with tag 9, the first value past the table. The broken invariant
// is thrown as an exception whose text is the condition itself.
TEST(cam_stream_family, a_tag_outside_0_to_8_is_a_broken_invariant)
{
    test::capture_db_files_t files;
    auto root = files.open_root(all_on);
    tessly_timeline_stream_set_t streams(*root, vm0);
    std::string failure;
    try {
        streams.write(1, 9, std::tuple<std::int64_t>(1));
    } catch (const assertion_failure_t& e) {
        // Stays empty if nothing is thrown, so the comparison of the text below also fails when
        // the check is gone.
        failure = e.what();
    }
    EXPECT_EQ(failure, "tag < gpu_layer_timeline_tag_count");
    // The check has to come before the sequence advances, or a rejected record would leave a gap
    // in the numbering.
    EXPECT_EQ(streams.sequence(), 0u);
}

// What the OpenCL CAM generator keeps for its definitions.
struct generator_stand_in_t {
    // The uid under which the "Host" track is expected in the definitions below.
    ds::opencl::cam_track_uid_t host_track{1};
    // Starts out false, so the first define_opencl_track call also writes the view and the host
    // track. The call sets it, and later calls write just their own track.
    bool view_defined = false;
};

// The enumerator as the 32-bit number that events and records carry for a view.
constexpr auto opencl_view_uid = static_cast<std::uint32_t>(cam_timeline_view_uid_t::zolp_opencl_timeline);

// Two calls give four records: the first writes the view, "Host" and "Thread 77", the second adds
// only the context track. No task is involved, so the view's process is recorded as -1, and the
// last timestamp stays at -1 because definitions do not move it.
TEST(cam_stream_family, opencl_tracks_come_after_the_view_and_its_host_track)
{
    test::pass_two_state_fixture_t f(all_on, 965, database_families());
    generator_stand_in_t generator;
    define_opencl_track(generator, *f.state, 1, 2, "Thread 77");
    EXPECT_TRUE(generator.view_defined);
    define_opencl_track(generator, *f.state, all_ones, 3, "OpenCL Context: 0x00001000");
    EXPECT_EQ(f.state->writer().last_timestamp(), -1);
    f.close();
    const capture_reader_t reader(f.files.read(f.flags));

    ASSERT_EQ(reader.cam_pairs().size(), 1u);
    EXPECT_THAT(
        reader.cam_rows(1, definitions),
        ElementsAre(cam_row_t{-1, 0, cam_view_definition_record_t{opencl_view_uid, -1, "OpenCL"}},
                    cam_row_t{-1, 1, cam_track_definition_record_t{all_ones, 1, "Host"}},
                    cam_row_t{-1, 2, cam_track_definition_record_t{1, 2, "Thread 77"}},
                    cam_row_t{-1, 3, cam_track_definition_record_t{all_ones, 3, "OpenCL Context: 0x00001000"}}));
    EXPECT_TRUE(reader.cam_rows(1, jobs).empty());
}

// The generator's jobs have no task: they share the pair of its definitions.
TEST(cam_stream_family, opencl_jobs_join_the_pair_of_the_opencl_definitions)
{
    test::pass_two_state_fixture_t f(all_on, 965, database_families());
    generator_stand_in_t generator;
    define_opencl_track(generator, *f.state, 1, 2, "Queue 0");
    // Without a task the process counts as all ones, the same as for the definitions, so the job
    // must join pair 1 and not open a second one.
    f.state->queue().enqueue(40, events::cam_job_event_t{opencl_view_uid, 1, 2, 5, 0, -1, std::nullopt, "k", "", {}});
    f.state->queue().drain();
    f.close();
    const capture_reader_t reader(f.files.read(f.flags));
    ASSERT_EQ(reader.cam_pairs().size(), 1u);
    // The view, "Host" and "Queue 0".
    EXPECT_EQ(reader.cam_rows(1, definitions).size(), 3u);
    EXPECT_EQ(reader.cam_rows(1, jobs).size(), 1u);
}

// The generator's flag is set even though nothing is written, so a caller cannot take view_defined
// as a sign that the view is in the database.
TEST(cam_stream_family, opencl_definitions_with_the_switch_off_only_mark_the_view)
{
    test::pass_two_state_fixture_t f(cam_off, 965, database_families());
    generator_stand_in_t generator;
    define_opencl_track(generator, *f.state, 1, 2, "Thread 77");
    EXPECT_TRUE(generator.view_defined);
    f.close();
    EXPECT_TRUE(capture_reader_t(f.files.read(f.flags)).cam_pairs().empty());
}

// Stands in for the Perfetto channel processor: its hardware definitions are
// keyed records of the VM's Perfetto trace stream, reserved, committed and
// keyed through the writer's exposed stream.
TEST(cam_stream_family, perfetto_definitions_are_keyed_records_of_the_perfetto_stream)
{
    test::pass_two_state_fixture_t f(all_on, 965, database_families());
    db_writer_event_consumer_t& writer = f.state->writer();
    ASSERT_TRUE(writer.cam_enabled());
    // Reserves an upper bound, writes the fields and hands commit the size of the unused tail,
    // which is what write_packed_fields returns. The position returned by commit is then entered
    // under the key. The bounds assume 10 bytes for a 64-bit field and 5 for a 32-bit one: 25 is 2
    // * 10 + 5, and 40 is 3 * 10 + 2 * 5.
    const auto put = [&](std::uint64_t key, std::uint64_t reserve, const auto&... values) {
        capture_stream_t& stream = writer.perfetto_trace_stream();
        const auto space = stream.allocate(reserve);
        const auto rest = write_packed_fields(space, values...);
        stream.add_keyed_record_entry(key, stream.commit(rest.size()));
    };
    put(0, 25, std::int64_t{1}, std::int64_t{-3}, std::uint32_t{7});
    put(1, 40, std::int64_t{2}, std::int64_t{1}, std::uint32_t{4242}, std::int64_t{9}, std::uint32_t{2});
    {
        // A queue: its name's bytes follow their length.
        const std::string name = "fragment";
        capture_stream_t& stream = writer.perfetto_trace_stream();
        // Four 64-bit fields and one 32-bit field need at most 4 * 10 + 5 = 45 bytes, plus the raw
        // bytes of the name.
        const auto space = stream.allocate(name.size() + 45);
        auto rest = write_packed_fields(space, std::int64_t{3}, std::int64_t{2}, std::int64_t{6}, std::uint32_t{7},
                                        static_cast<std::int64_t>(name.size()));
        std::copy(name.begin(), name.end(), rest.begin());
        // The name was copied by hand, so its bytes must be cut from the tail as well. Otherwise
        // commit would count them as unused and the record would lose its name.
        rest = rest.subspan(name.size());
        stream.add_keyed_record_entry(2, stream.commit(rest.size()));
    }
    f.state->queue().enqueue(
        70, events::timeline_hw_event_t{1, 4, 3, 2, 1, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt});
    f.state->queue().drain();
    const std::uint64_t stream_id = writer.perfetto_trace_stream().id();
    f.close();
    const capture_reader_t reader(f.files.read(f.flags));

    EXPECT_EQ(reader.vm_stream(db_root_type_key_t::perfetto_trace), stream_id);
    std::vector<std::string> keyed;
    for (const auto& record : reader.reader().find_keyed_records(stream_id)) {
        keyed.push_back(std::to_string(record.key) + ": " + hex(reader.reader().read(record.offset, record.size)));
    }
    // Keyed records have no tag byte of the writer's own; they begin with the first field passed
    // in. In the second one 4242 is 92 21 (18 + 33 * 128), and in the third 08 is the length of
    // "fragment".
    EXPECT_THAT(keyed, ElementsAre("0: 01 7D 07", "1: 02 01 92 21 09 02", "2: 03 02 06 07 08 66 72 61 67 6D 65 6E 74"));
    // Only the render stage is in the stream's index.
    EXPECT_THAT(reader.stream_hex(db_root_type_key_t::perfetto_trace),
                ElementsAre("70/0: 00 01 04 03 02 01 00 00 00 00 00"));
}

// Events queued out of order reach the streams in time order through the
// pass-two state's queue and dispatch.
TEST(cam_stream_family, events_through_the_pass_two_engine_land_in_their_pairs_in_time_order)
{
    test::pass_two_state_fixture_t f(all_on, 965, database_families());
    auto& queue = f.state->queue();
    queue.enqueue(300, events::cam_job_stop_event_t{9999, 1, task(40, 41)});
    queue.enqueue(100, events::cam_view_definition_event_t{task(40, 41), 9999, "Kov NN timeline"});
    queue.enqueue(200, events::cam_job_start_event_t{9999, 1, 1, 0, task(40, 41), "inference", ""});
    queue.enqueue(150, events::cam_track_definition_event_t{task(40, 41), 9999, 1, all_ones, "net"});
    queue.enqueue(250, events::cam_job_dependencies_event_t{9999, 1, 2, task(40, 41), {}});
    queue.enqueue(260, events::frame_event_t{1, 2, 3});
    queue.drain();
    // The stop at 300 was queued first but is dispatched last, so it sets the final timestamp.
    EXPECT_EQ(f.state->writer().last_timestamp(), 300);
    f.close();
    const capture_reader_t reader(f.files.read(f.flags));

    ASSERT_EQ(reader.cam_pairs().size(), 1u);
    const auto definition_rows = reader.cam_rows(1, definitions);
    ASSERT_EQ(definition_rows.size(), 2u);
    // Alternative 0 is the view definition. Only its kind is compared, which avoids looking up the
    // process uid the record contains.
    EXPECT_EQ(definition_rows[0].record.index(), 0u);
    EXPECT_EQ(definition_rows[1], (cam_row_t{-1, 1, cam_track_definition_record_t{all_ones, 1, "net"}}));
    // The frame event at 260 goes to another stream, so the job sequences run 0, 1, 2 without a
    // gap across it.
    EXPECT_THAT(reader.cam_rows(1, jobs),
                ElementsAre(cam_row_t{200, 0, cam_job_start_record_t{1, 1, 0, "inference", ""}},
                            cam_row_t{250, 1, cam_job_dependencies_record_t{1, 2, {}}},
                            cam_row_t{300, 2, cam_job_stop_record_t{1}}));
    EXPECT_THAT(reader.stream_hex(db_root_type_key_t::gpu_layer_timeline), ElementsAre("260/0: 00 01 02 03"));
}

} // namespace
} // namespace vantor::ozqformat::db
