/*
 * Runs recorded bytes through the Dulra channel processor and checks what comes out as text lines,
 * warnings and the state of the OpenCL generator. Most tests feed the example channel to a
 * channel_run_t, which collects lines and warnings, and compare that run with fixed expectations
 * or with another run. Others go one level down: they drive estate_dulra_uds_data_t frame by
 * frame, build the pass-one processor, or call the message visitor directly. The generator is the
 * state these levels share, holding commands, closures, events and queues between messages. Output
 * is examined after finish, because some of the tracks are drawn only at the end.
 */
#include "ozqformat/external/estate_dulra_uds_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dulra_test_support.hpp"
#include "ozqformat/external/detail/message_visitor.hpp"
#include "ozqformat/external/dulra_uds_encapsulated_protocol.hpp"
#include "ozqformat/external/opencl/opencl_cam_passes.hpp"
#include "ozqformat/pass_one/pass_one_processors.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/zolp_writer.hpp"

namespace vantor::ozqformat::external {
namespace {

using test::channel_run_t;
using test::example_counters;
using test::recording_output_t;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using bytes_t = std::vector<std::uint8_t>;

TEST(dulra_channel, the_example_channel_gives_jobs_tracks_counters_activity_and_an_image)
{
    const channel_run_t run(testing::zolp::example_channel());
    const auto& lines = run.lines;
    EXPECT_THAT(run.warnings, IsEmpty());
    // Counters: GPU_ACTIVE and JS0_ACTIVE, the first sample of each reading 0.
    EXPECT_THAT(lines, ::testing::Contains("counter t=1000 key=256 tid=4242 value=0"));
    EXPECT_THAT(lines, ::testing::Contains("counter t=1000 key=257 tid=4242 value=0"));
    // From the second sample on, a counter line holds the change since the sample before it, so at
    // t=1100 the two read 10 and 7 where t=1000 gave 0 for both.
    EXPECT_THAT(lines, ::testing::Contains("counter t=1100 key=256 tid=4242 value=10"));
    EXPECT_THAT(lines, ::testing::Contains("counter t=1100 key=257 tid=4242 value=7"));
    EXPECT_THAT(lines, ::testing::Contains("image t=1150 tid=4242 bytes=96 GPU1"));
    // The four kernel atoms on job slot 0 (fragment), matched to the thread.
    EXPECT_EQ(run.count("activity t="), 8u);
    // Eight lines are four atoms with a start and an end each. The first start, t=212, is the row
    // at 11 in the database test, whose capture begins at 201.
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("activity t=212 key=258 tid=4242 ")));
    // Command 1: one job; command 2: "3jobs", whose first GPU job waits for
    // command 1's.
    EXPECT_EQ(run.count("job "), 2u + 2u + 7u);
    // Eleven jobs are two for the clEnqueueNDRangeKernel calls (uids 3 and 9), two for command 1
    // (GPU job 1 and its host job 4), and seven for command 2: the chain job 5, GPU jobs 6 to 8
    // and host jobs 10 to 12. The chain job is found by its ending because it alone lists all
    // three GPU jobs.
    const auto three =
        std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.ends_with(" 3jobs deps=6,7,8,"); });
    // Fatal on purpose, since the next check dereferences the iterator.
    ASSERT_NE(three, lines.end());
    EXPECT_THAT(*three, HasSubstr("track=2 job=5 "));
    // The category is printed in hexadecimal: 2000000 is 33554432, the ordinal that the database
    // test reads back for job 1.
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("track=3 job=1 duration=30 category=2000000 parent=4 ")));
    // The GPU jobs form a line: 6 waits for 1, 7 for 6 and 8 for 7. The comma after the number
    // matters, as without it "deps=1" would also match a dependency on job 10, 11 or 12.
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr(" vector_add deps=1,")));
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr(" vector_add deps=6,")));
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr(" vector_add deps=7,")));
    // The tracks: thread, then at the end the context, device and queue.
    std::vector<std::string> tracks;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(tracks),
                 [](const auto& l) { return l.starts_with("track "); });
    // A line gives the parent, then the track's own uid, then its name. The order is part of the
    // check: a context, device or queue comes before the tracks under it, even where its uid is
    // higher, as with queue 5 and its child 2. Track 1, the thread's parent, has no line here; in
    // the database it is the "Host" track.
    EXPECT_THAT(tracks, ElementsAre("track 1 9 Thread 4242", "track -1 7 OpenCL Context: 0x0000abcd", "track 7 8 GPU0",
                                    "track 8 5 Queue 0", "track 5 2 Job Chain", "track 5 3 Execution", "track 5 6 Sync",
                                    "track 5 4 Memory"));
}

TEST(dulra_channel, the_channel_cut_anywhere_gives_the_same_output)
{
    // Frames of 1, 3 and 7 bytes split packets and their fields at many places, so a decoder that
    // loses state between two consume calls shows up as a differing line or warning.
    const bytes_t channel = testing::zolp::example_channel();
    const channel_run_t whole(channel);
    for (const std::size_t frame : {1, 3, 7, 4096}) {
        const channel_run_t cut(channel, frame);
        EXPECT_EQ(cut.lines, whole.lines) << frame;
        EXPECT_EQ(cut.warnings, whole.warnings) << frame;
    }
}

// The choice is made once, at the first byte that arrives, and holds for the rest of the channel.
// Empty frames leave it open, and an unsupported version gives one warning and silences everything
// after it, even a valid example channel.
TEST(dulra_channel, the_first_byte_chooses_the_protocol)
{
    struct case_t {
        std::vector<bytes_t> frames;
        std::vector<std::string> warnings;
        std::size_t jobs;
    };
    // This channel starts with byte 3, the software-trace protocol, and needs its declarations in
    // front of the messages that use them.
    bytes_t swtrace = testing::swtrace::directory(testing::swtrace::dulra_declarations(), 3, 8);
    {
        testing::swtrace::message_writer_t m(8, 4);
        const auto& d = testing::swtrace::dulra_declaration;
        using u = std::uint64_t;
        // Enum value 1 is bound to "clFinish" first, then thread 7 takes it as its API name at
        // time 10. Blocking queue 0x50 at time 11 then yields the single job that the fourth case
        // expects.
        m.message(d("CINSTR_TL_ENUM"), {std::string("clFinish"), u{1}});
        m.message(d("CINSTR_TL_ATTRIB_THREAD_API_NAME"), {u{10}, u{7}, u{1}});
        m.message(d("CINSTR_TL_BLOCK_QUEUE"), {u{11}, u{7}, u{0x50}});
        swtrace.insert(swtrace.end(), m.data().begin(), m.data().end());
    }
    const auto warning_for = [&](unsigned version) {
        return "Protocol Error: The Dulra protocol version " + std::to_string(version) + " is not supported";
    };
    for (const auto& c : std::vector<case_t>{
             {{{}, {}}, {}, 0},
             {{{7, 0, 0}, bytes_t(testing::zolp::example_channel())}, {warning_for(7)}, 0},
             {{{4}}, {warning_for(4)}, 0},
             {{{}, swtrace}, {}, 1},
             // A zolp channel stays one, whatever later frames start with.
             {{testing::zolp::example_channel(), swtrace}, {}, 11},
         }) {
        bytes_t channel;
        auto out = std::make_unique<recording_output_t>();
        // The processor takes ownership of the output on construction, so the reference is taken
        // before the move and is good only while the processor lives.
        recording_output_t& output = *out;
        const auto counters = example_counters();
        estate_dulra_uds_data_t processor(std::move(out), counters, std::make_shared<opencl::opencl_cam_generator_t>());
        for (const auto& frame : c.frames) {
            processor.consume(frame.data(), frame.size());
        }
        processor.finish();
        EXPECT_EQ(output.warnings, c.warnings);
        EXPECT_EQ(output.count("job "), c.jobs);
    }
}

// The generator belongs to the VM state, not to a channel: asking for it before and after a
// processor is made must give the same object, and the processor's jobs must land in it.
TEST(dulra_channel, two_channels_of_a_vm_share_its_generator)
{
    capture::detail::capture_xml_properties_t properties;
    pass_one::vm_event_consumer_and_state_t state(properties);
    pass_one::external_frame_intermediate_index_builder_t builder;
    pass_one::timestamp_tracking_external_event_consumer_t sink(builder);
    const auto first = opencl::get_opencl_cam_generator(state);
    const auto processor = pass_one::make_pass_one_processor(
        state::external_channel_properties_t{.protocol_type = state::external_protocol_t::dulra_graphics_1}, state,
        sink);
    ASSERT_NE(processor, nullptr);
    EXPECT_EQ(opencl::get_opencl_cam_generator(state), first);
    const bytes_t channel = testing::zolp::example_channel();
    processor->consume(channel.data(), channel.size());
    processor->finish();
    // The queue is found in the generator fetched before the processor existed, which proves that
    // the processor filled that one and not a copy of its own.
    EXPECT_EQ(first->queues_with_jobs.size(), 1u);
    // Pass one observed the channel's times; the end of the VM's channels
    // draws nothing more, so it has no time of its own.
    const auto entries = builder.finish(channel.size());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].untimed);
    EXPECT_TRUE(entries[0].has_warning);
    // The drain gets a builder of its own, so a time seen here can come only from the drain and
    // not from the channel. The check below also holds when the drain leaves no entries at all.
    pass_one::external_frame_intermediate_index_builder_t drain_builder;
    pass_one::timestamp_tracking_external_event_consumer_t drain_sink(drain_builder);
    state.opencl_cam_generator()->drain(drain_sink);
    const auto drained = drain_builder.finish(1);
    EXPECT_TRUE(std::all_of(drained.begin(), drained.end(), [](const auto& e) { return e.untimed; }));
}

// A stream information packet whose compatibility values this build cannot
// read stops the channel with one warning: the example channel behind it,
// whose own stream information would be accepted, is never read. Values it
// can read let the example channel through as alone.
TEST(dulra_channel, stream_information_decides_whether_the_channel_is_read)
{
    struct case_t {
        std::uint32_t tiebreak;
        std::uint32_t version_1;
        std::uint32_t version_2;
        const char* warning; // with the supported and the received value
    };
    const channel_run_t alone(testing::zolp::example_channel());
    // Either version field alone can refuse the channel. The expected texts show a version without
    // its low 22 bits, so 0x800000 is reported as 2, but show the tiebreak whole, so 0x1800000 is
    // reported as 25165824.
    for (const auto& c : {
             case_t{4, 0x400000, 0x400000, nullptr},
             case_t{0x1400000, 0x400000, 0x400000, nullptr},
             case_t{5, 0x400000, 0x400000, "5 but received 5."},
             case_t{0x1800000, 0x400000, 0x400000, "5 but received 25165824."},
             case_t{0, 0x800000, 0x400000, "1 but received 2."},
             case_t{0, 0x400000, 0x800000, "1 but received 2."},
         }) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.tiebreak << " " << c.version_1 << " " << c.version_2);
        bytes_t channel = testing::zolp::stream_info_packet({.info_word_2 = 77,
                                                             .string_0 = "Dulra DDK",
                                                             .string_1 = "r44p0",
                                                             .string_2 = "",
                                                             .tiebreak = c.tiebreak,
                                                             .string_4 = "gpu0",
                                                             .version_1 = c.version_1,
                                                             .version_2 = c.version_2});
        testing::zolp::append(channel, testing::zolp::example_channel());
        for (const std::size_t frame : {0, 7}) {
            const channel_run_t run(channel, frame);
            if (c.warning == nullptr) {
                EXPECT_EQ(run.lines, alone.lines);
                EXPECT_THAT(run.warnings, IsEmpty());
            } else {
                EXPECT_THAT(run.lines, IsEmpty());
                EXPECT_THAT(run.warnings,
                            ElementsAre(std::string("Protocol Error: Discarding Dulra Tolbrin data, the "
                                                    "highest supported compatibility tiebreak is ") +
                                        c.warning + " To resolve, please upgrade to the latest version of Vantor."));
            }
        }
    }
}

// The relation messages whose meaning newer drivers changed.
TEST(dulra_channel, newer_protocol_selects_the_paired_messages)
{
    for (const bool newer : {false, true}) {
        recording_output_t out;
        auto generator = std::make_shared<opencl::opencl_cam_generator_t>();
        // Set before the visitor is built and before any message, so that every relation in the
        // round is read under one protocol.
        generator->newer_protocol = newer;
        detail::message_visitor_t visitor(out, nullptr, generator);
        // Both commands must exist before relations name them; the lookup of 0x11 below
        // dereferences its result unchecked.
        visitor.cinstr_tl_new_command(1, 7, 0x10);
        visitor.cinstr_tl_new_command(1, 7, 0x11);
        // Both variants are sent in both rounds with different closure handles, so whichever
        // closure exists afterwards tells which message counted: 0x20 for newer, 0x21 for older.
        visitor.cinstr_tl_ret_closure_command(2, 7, 0x20, 0x10); // closure, command
        visitor.cinstr_tl_ret_command_closure(2, 7, 0x11, 0x21); // command, closure
        visitor.cinstr_tl_ret_event_command(3, 7, 0xE0, 0x10);   // event, command
        visitor.cinstr_tl_dep_command_event(3, 7, 0x10, 0xE1);   // command, event
        visitor.cinstr_tl_dep_event_command(3, 7, 0xE0, 0x11);   // event, command
        visitor.cinstr_tl_dep_command_event(3, 7, 0x11, 0xE0);   // command, event
        // Tolbrin messages without an activity parser do nothing.
        visitor.kvirn_tl_new_lpu(4, 1, 2, 3);
        visitor.cinstr_tl_new_ctx(4, 7, 0xC0);

        const auto& closures = generator->closures;
        const auto& events = generator->events;
        const auto dependencies = ds::opencl::find_command(generator->commands, 0x11)->dependencies.size();
        if (newer) {
            EXPECT_TRUE(closures.contains(0x20));
            EXPECT_FALSE(closures.contains(0x21));
            // 0xE1 produced by 0x10 (dep_command_event); 0xE0 by 0x11.
            EXPECT_TRUE(events.contains(0xE1));
            ASSERT_TRUE(events.contains(0xE0));
            // The first producer being 0x11 also shows that the earlier ret_event_command, which
            // paired 0xE0 with 0x10, added no producer in this mode.
            EXPECT_EQ(events.at(0xE0)->producers.front()->handle, 0x11u);
            EXPECT_EQ(dependencies, 0u);
        } else {
            EXPECT_FALSE(closures.contains(0x20));
            EXPECT_TRUE(closures.contains(0x21));
            EXPECT_FALSE(events.contains(0xE1));
            ASSERT_TRUE(events.contains(0xE0));
            EXPECT_EQ(events.at(0xE0)->producers.front()->handle, 0x10u);
            // In the older mode 0xE0 already has producer 0x10 when 0x11 is paired with it, and
            // 0x11 ends with one dependency.
            EXPECT_EQ(dependencies, 1u);
        }
        EXPECT_THAT(out.lines, IsEmpty());
    }
}

// Fixed-seed mutations of the example channel through the channel and its
// generator, in random frames: every run ends normally or with the decoders'
// and the model's own exceptions, and nothing read sizes an allocation.
TEST(dulra_channel, mutated_channels_fail_cleanly)
{
    // Without a working guard the size limit at the end would prove nothing.
    ASSERT_TRUE(vantor::testing::allocation_guard_t::available());
    const bytes_t original = testing::zolp::example_channel();
    // Seed and plain modulo keep the mutations the same on every standard library, which the
    // standard distributions would not guarantee. A failing round can therefore be reproduced.
    std::mt19937_64 random(20261217);
    std::size_t failures = 0;
    std::size_t largest = 0;
    for (int round = 0; round < 400; ++round) {
        bytes_t channel = original;
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
            const std::size_t at = random() % channel.size();
            // The random value is drawn even when 0xFF or 0x00 is picked, so each flip uses three
            // draws. A flip may also write the value already there.
            const std::uint8_t values[] = {0xFF, 0x00, static_cast<std::uint8_t>(random())};
            channel[at] = values[random() % 3];
        }
        const std::size_t frame = 1 + random() % 700;
        // A new guard for each round, declared outside the try block so that its figure can still
        // be read after an exception.
        vantor::testing::allocation_guard_t guard;
        try {
            const channel_run_t run(channel, frame);
        } catch (const codec_exception_t&) {
            ++failures;
        } catch (const assertion_failure_t&) {
            ++failures;
        }
        largest = std::max(largest, guard.largest_allocation());
    }
    // At least one mutation must have been rejected, or the rounds would not have reached the
    // error paths. The limit for a single allocation is 1 MiB, over all 400 rounds.
    EXPECT_GT(failures, 0u);
    EXPECT_LT(largest, std::size_t{1} << 20);
}

} // namespace
} // namespace vantor::ozqformat::external
