// The "KOVNN_V1" channel processor and its CAM renderer: channels written by
// the test encoder's kovnn writer, through the real framing, pipe handlers,
// consumer and entity model, into a sink that records each event.

#include "ozqformat/external/estate_kovnn_v1.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kovnn_channel_support.hpp"
#include "ozqformat/pass_one/pass_one_processors.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"
#include "pass_one_test_support.hpp"
#include "recording_log_sink.hpp"
#include "testing/kovnn_writer.hpp"

namespace vantor::ozqformat::external {
namespace {

namespace writer = vantor::testing::kovnn;
using ozqformat::testing::pass_one_like_state_t;
using ozqformat::testing::pass_two_like_state_t;
using ozqformat::testing::recording_sink_t;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using writer::bytes_t;

template <typename state_t>
using processor_t = estate_kovnn_v1_t<state_t, recording_sink_t>;

const std::string kovnn_warning = "warning KovNN Timeline|Invalid KovNN timeline data found. Timeline may not be "
                                  "rendered correctly.|8|2";

// The worked example of the entity model: one inference of a one-layer
// network whose one workload runs once.
writer::timeline_facts_t worked_example(std::uint8_t thread_id_size = 8)
{
    writer::timeline_facts_t facts(thread_id_size);
    facts.declare(1, "network").name(1, "net").process_id(1, "100").start(1, 10);
    facts.next_packet().declare(2, "layer").name(2, "conv").link("child", 1, 2);
    facts.next_packet().declare(3, "workload").backend_id(3, "GPU").link("child", 2, 3);
    facts.next_packet().declare(4, "inference").link("execution_of", 1, 4).start(4, 20);
    facts.next_packet().declare(5, "workload_execution").link("execution_of", 3, 5).link("child", 4, 5);
    facts.start(5, 21).end(5, 29);
    facts.next_packet().end(4, 50);
    return facts;
}

const std::vector<std::string> worked_example_events{
    "@{4, 10} view 9999 'Kov NN timeline' task -/100",
    "@{4, 10} track 9999 parent -1 track 1 'net' task -/100",
    "@{4, 10} track 9999 parent 1 track 2 'conv' task -/100",
    "@{4, 10} track 9999 parent 2 track 3 'workload:GPU' task -/100",
    "@{4, 20} start 9999 track 1 job 1 colour 0 'inference(4)' '' task -/100",
    "@{4, 21} start 9999 track 3 job 2 colour 0 'execution(5)' '' task -/100",
    "@{4, 50} stop 9999 job 1 task -/100",
    "@{4, 21} job 9999 track 2 job 3 duration 8 colour 0 parent -1 'Job of layer:conv' '' [1] task -/100",
    "@{4, 29} dependency 9999 job 2 on 3 [] task -/100",
    "@{4, 29} stop 9999 job 2 task -/100",
};

void feed(external_protocol_processor_t& processor, const std::vector<bytes_t>& frames)
{
    for (const bytes_t& frame : frames) {
        processor.consume(frame.data(), frame.size());
    }
    processor.finish();
}

std::vector<std::string> error_lines(const vantor::testing::recording_log_sink_t& log)
{
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.level == logging::log_level_t::error) {
            lines.push_back(record.text);
        }
    }
    return lines;
}

// Both passes draw the example alike, whatever the thread-id size, with uids
// from 1 out of their own kind of counters.
TEST(kovnn_channel, worked_example_becomes_cam_events_in_both_passes)
{
    for (const std::uint8_t thread_id_size : {4, 8}) {
        const auto frames = worked_example(thread_id_size).channel();
        pass_one_like_state_t one;
        recording_sink_t one_sink;
        processor_t<pass_one_like_state_t> first(one, one_sink);
        feed(first, frames);
        EXPECT_THAT(one_sink.lines, ElementsAreArray(worked_example_events)) << int{thread_id_size};

        pass_two_like_state_t two;
        recording_sink_t two_sink;
        processor_t<pass_two_like_state_t> second(two, two_sink);
        feed(second, frames);
        EXPECT_EQ(two_sink.lines, one_sink.lines);
        EXPECT_EQ(two.queue.counters.track, 3u);
        EXPECT_EQ(two.queue.counters.job, 3u);
        EXPECT_EQ(two.queue.counters.view, 0u);
    }
}

// The renderer's own contract, call by call: view 9999, colour 0, no parent
// job, empty second texts and lists, the task without a pid; a job's
// duration is the unsigned difference of its ends.
TEST(kovnn_channel, renderer_operations_become_their_events)
{
    using ds::kovnn::camrenderer::cam_job_uid_t;
    using ds::kovnn::camrenderer::cam_track_uid_t;
    pass_two::cam_unique_id_counters_t counters{7, 0xFFFFFFFF, 41};
    recording_sink_t sink;
    cam_renderer_t renderer(counters, sink);
    // The counters are 64-bit; uids are their low 32 bits.
    EXPECT_EQ(renderer.next_track_uid(), cam_track_uid_t{0});
    EXPECT_EQ(renderer.next_track_uid(), cam_track_uid_t{1});
    EXPECT_EQ(renderer.next_job_uid(), cam_job_uid_t{42});
    EXPECT_EQ(counters.track, 0x100000001u);

    renderer.define_view(0xFFFFFFFF, 0);
    renderer.define_track(3, 5, cam_track_uid_t::invalid, cam_track_uid_t{4}, "Zählerü 网络");
    renderer.start_job(3, 6, cam_track_uid_t{4}, cam_job_uid_t{9}, "");
    renderer.stop_job(3, 7, cam_job_uid_t{9});
    renderer.add_job_dependency(3, 8, cam_job_uid_t{9}, cam_job_uid_t{2});
    renderer.add_job(3, 40, 40, cam_track_uid_t{4}, cam_job_uid_t{10}, "same", {});
    renderer.add_job(3, 40, 39, cam_track_uid_t{4}, cam_job_uid_t{11}, "back", {1, 2, 3});
    EXPECT_THAT(sink.lines,
                ElementsAre("@{4, 0} view 9999 'Kov NN timeline' task -/4294967295",
                            "@{4, 5} track 9999 parent -1 track 4 'Zählerü 网络' task -/3",
                            "@{4, 6} start 9999 track 4 job 9 colour 0 '' '' task -/3",
                            "@{4, 7} stop 9999 job 9 task -/3", "@{4, 8} dependency 9999 job 9 on 2 [] task -/3",
                            "@{4, 40} job 9999 track 4 job 10 duration 0 colour 0 parent -1 'same' '' [] task -/3",
                            "@{4, 40} job 9999 track 4 job 11 duration 18446744073709551615 colour 0 parent -1 'back' "
                            "'' [1, 2, 3] task -/3"));
}

// Two channels of one VM draw from the same counters: the second channel's
// network gets the next uids, never the first one's.
TEST(kovnn_channel, channels_of_one_vm_share_the_counters)
{
    pass_one_like_state_t vm;
    recording_sink_t first_sink;
    recording_sink_t second_sink;
    processor_t<pass_one_like_state_t> first(vm, first_sink);
    processor_t<pass_one_like_state_t> second(vm, second_sink);
    const auto frames = worked_example().channel();
    feed(first, frames);
    feed(second, frames);
    ASSERT_EQ(second_sink.lines.size(), worked_example_events.size());
    EXPECT_EQ(second_sink.lines[1], "@{4, 10} track 9999 parent -1 track 4 'net' task -/100");
    EXPECT_EQ(second_sink.lines[7],
              "@{4, 21} job 9999 track 5 job 6 duration 8 colour 0 parent -1 'Job of layer:conv' '' [4] task -/100");
}

// A first frame that is no stream metadata costs one warning and one error
// line; the next frame is read as the metadata and the rest decodes.
TEST(kovnn_channel, a_bad_first_frame_leaves_the_channel_waiting_for_metadata)
{
    const vantor::testing::recording_log_sink_t log;
    auto frames = worked_example().channel();
    frames.insert(frames.begin(), bytes_t(43, 0));
    pass_one_like_state_t vm;
    recording_sink_t sink;
    processor_t<pass_one_like_state_t> processor(vm, sink);
    feed(processor, frames);

    std::vector<std::string> expected{kovnn_warning};
    expected.insert(expected.end(), worked_example_events.begin(), worked_example_events.end());
    EXPECT_EQ(sink.lines, expected);
    EXPECT_THAT(error_lines(log),
                ElementsAre("Error parsing KovNN timeline packet: [stream metadata too short: Invalid "
                            "KovNN timeline data was received]"));
}

// Three bad packets: one warning for the channel, one line for each; the
// frames around them decode.
TEST(kovnn_channel, three_bad_packets_give_one_warning_and_three_lines)
{
    const vantor::testing::recording_log_sink_t log;
    const auto frames = worked_example().channel();
    std::vector<bytes_t> damaged(frames.begin(), frames.begin() + 3);
    bytes_t two_packets = frames[3];
    two_packets.insert(two_packets.end(), frames[3].begin(), frames[3].end());
    damaged.push_back(two_packets);
    damaged.push_back(writer::pipe_packet(writer::header_word(1, 2), bytes_t(4, 0)));
    damaged.push_back(bytes_t{0, 0, 1});
    damaged.insert(damaged.end(), frames.begin() + 3, frames.end());

    pass_one_like_state_t vm;
    recording_sink_t sink;
    processor_t<pass_one_like_state_t> processor(vm, sink);
    feed(processor, damaged);

    // The network's frame drew the view and its track.
    std::vector<std::string> expected(worked_example_events.begin(), worked_example_events.begin() + 2);
    expected.push_back(kovnn_warning);
    expected.insert(expected.end(), worked_example_events.begin() + 2, worked_example_events.end());
    EXPECT_EQ(sink.lines, expected);
    const std::string suffix = ": Invalid KovNN timeline data was received]";
    EXPECT_THAT(error_lines(log),
                ElementsAre("Error parsing KovNN timeline packet: [invalid packet size field" + suffix,
                            "Error parsing KovNN timeline packet: [invalid packet type" + suffix,
                            "Error parsing KovNN timeline packet: [packet too short" + suffix));
}

// Failures of the pipe handlers and of the entity model are not
// codec errors, and each still costs only its frame: the network declared
// after it is drawn.
TEST(kovnn_channel, every_failure_skips_only_its_frame)
{
    struct case_t {
        const char* what;
        std::function<bytes_t(writer::timeline_facts_t&)> bad_frame;
        const char* log_start;
    };
    const auto timeline = [](const std::function<void(writer::timeline_facts_t&)>& add) {
        return [add](writer::timeline_facts_t& facts) {
            add(facts);
            auto packets = facts.take_packets();
            return packets.back();
        };
    };
    const std::vector<case_t> cases{
        {"relationship type 4", timeline([](writer::timeline_facts_t& f) { f.relationship(4, 1, "net", "name"); }),
         "Invalid RelationshipType"},
        {"non-numeric processId", timeline([](writer::timeline_facts_t& f) { f.process_id(1, "pid"); }), "pid"},
        {"bad declaration length",
         [](writer::timeline_facts_t&) {
             return writer::pipe_packet(writer::directory_entry,
                                        bytes_t{1, 0, 8, 1, 0, 0, 0, 9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
         },
         "Error swTraceDeclNameLength is an invalid size"},
        {"an inference ends before its execution", timeline([](writer::timeline_facts_t& f) {
             f.declare(4, "inference").link("execution_of", 1, 4).start(4, 20);
             f.declare(5, "workload_execution").link("execution_of", 3, 5).link("child", 4, 5).start(5, 21);
             f.end(4, 30);
         }),
         "!!end_timestamp"},
    };
    for (const auto& c : cases) {
        const vantor::testing::recording_log_sink_t log;
        writer::timeline_facts_t facts(8);
        facts.declare(1, "network").name(1, "net").process_id(1, "100").start(1, 10);
        facts.declare(2, "layer").name(2, "conv").link("child", 1, 2);
        facts.declare(3, "workload").backend_id(3, "GPU").link("child", 2, 3);
        std::vector<bytes_t> frames = facts.channel();
        facts.take_packets();
        frames.push_back(c.bad_frame(facts));
        facts.declare(9, "network").name(9, "later").process_id(9, "7").start(9, 90);
        for (const bytes_t& packet : facts.take_packets()) {
            frames.push_back(packet);
        }

        pass_one_like_state_t vm;
        recording_sink_t sink;
        processor_t<pass_one_like_state_t> processor(vm, sink);
        feed(processor, frames);
        EXPECT_THAT(sink.lines, ::testing::Contains(kovnn_warning)) << c.what;
        EXPECT_THAT(sink.lines, ::testing::Contains(::testing::HasSubstr("'later' task -/7"))) << c.what;
        const auto lines = error_lines(log);
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_THAT(lines[0], ::testing::HasSubstr(c.log_start)) << c.what;
        EXPECT_TRUE(lines[0].starts_with("Error parsing KovNN timeline packet: [")) << lines[0];
    }
}

// Pass one indexes the channel frame by frame with the times of the events
// each frame drew, also those before the frame's own: a layer's track is
// stamped with its network's start, a layer's job with its earliest
// execution. Pass two replays a frame before the queue passes its earliest
// event, so these never arrive out of order.
TEST(kovnn_channel, pass_one_indexes_each_frame_with_every_time_it_drew)
{
    const auto frames = worked_example().channel();
    std::string file;
    std::vector<state::frame_address_t> chunks;
    for (const bytes_t& frame : frames) {
        chunks.push_back({0, file.size(), frame.size()});
        file.append(frame.begin(), frame.end());
    }
    auto properties = ozqformat::testing::perf_properties();
    pass_one::vm_event_consumer_and_state_t vm(properties);
    state::external_channel_properties_t channel;
    channel.protocol_type = state::external_protocol_t::kovnn_v1;
    const pass_one::data_slice_t slice = [&](std::uint32_t, std::uint64_t offset, std::uint64_t length) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()) + offset, length);
    };
    const auto index = pass_one::process_external_frames_to_intermediate_state(
        channel, chunks, pass_one::default_pass_one_processor_factory(), vm, slice, vm.vm.timestamp_tracker);
    ASSERT_TRUE(index.has_value());
    EXPECT_TRUE(index->has_content);
    EXPECT_FALSE(index->sortable);

    using capture::clock_source_t;
    const auto at = [](std::uint64_t value) { return capture::timestamp_tuple_t{clock_source_t::monotonic, value}; };
    // Metadata and directory carry no time; then network, layer, workload,
    // inference, execution, inference end.
    const std::vector<std::pair<capture::timestamp_tuple_t, capture::timestamp_tuple_t>> expected{
        {{}, {}},         {{}, {}},         {at(10), at(10)}, {at(10), at(10)},
        {at(10), at(10)}, {at(20), at(20)}, {at(21), at(21)}, {at(21), at(50)},
    };
    ASSERT_EQ(index->entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(index->entries[i].message_address, chunks[i]) << i;
        EXPECT_EQ(index->entries[i].earliest, expected[i].first) << i;
        EXPECT_EQ(index->entries[i].latest, expected[i].second) << i;
        EXPECT_EQ(index->entries[i].untimed, i < 2) << i;
    }
    // The channel's uids came from the pass-one state's counters.
    EXPECT_EQ(vm.cam_uids().next_track_uid(), ds::opencl::cam_track_uid_t{4});
    EXPECT_EQ(vm.cam_uids().next_job_uid(), ds::opencl::cam_job_uid_t{4});
}

} // namespace
} // namespace vantor::ozqformat::external
