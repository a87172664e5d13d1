// "DULRA_GRAPHICS 1" channels end to end: a capture written by the test
// encoder, with an encapsulated channel and a software-trace channel of one
// process, runs through pass one's driver and the pass-two driver with the
// default channel processors, and the database is read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cam_capture_reader.hpp"
#include "dulra_capture_support.hpp"
#include "ozqformat/capture/pass_one_steps.hpp"
#include "ozqformat/pass_one/pass_one_processors.hpp"

namespace vantor::ozqformat {
namespace {

using test::all_on;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view prefix)
{
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.starts_with(prefix); });
    return found;
}

// The OpenCL view in the CAM directory (root key 6): the host and context
// tracks of both channels in one tree, then every job at its start, ns into
// the capture (the capture starts at the channels' first time, 201 ns after
// the monotonic base; the example channel's times start at 100, so its
// command 1 is stamped 0). Job uids continue from one channel to the other:
// the two share the VM's generator. Each GPU job names its host job as
// parent; the 3-job command's first job waits for command 1's.
TEST(dulra_capture, both_channels_draw_one_opencl_view)
{
    ::vantor::testing::temporary_directory_t directory;
    const auto generated = test::generate(directory, test::capture_file(4096));
    ASSERT_EQ(generated.failure, "");
    const auto reader = test::capture_reader_t(test::capture_db_files_t(generated.db).read(all_on));
    ASSERT_TRUE(reader.vm_directory(::vantor::db::db_root_type_key_t::cam).has_value());
    EXPECT_THAT(
        test::cam_lines(reader),
        ElementsAre("pair 1: -1 view 19901127 process -1 'OpenCL'", "pair 1: -1 track 1 parent -1 'Host'",
                    "pair 1: -1 track 9 parent 1 'Thread 4242'", "pair 1: -1 track 17 parent 1 'Thread 4343'",
                    "pair 1: -1 track 7 parent -1 'OpenCL Context: 0x0000abcd'", "pair 1: -1 track 8 parent 7 'GPU0'",
                    "pair 1: -1 track 5 parent 8 'Queue 0'", "pair 1: -1 track 2 parent 5 'Job Chain'",
                    "pair 1: -1 track 3 parent 5 'Execution'", "pair 1: -1 track 6 parent 5 'Sync'",
                    "pair 1: -1 track 4 parent 5 'Memory'",
                    "pair 1: -1 track 15 parent -1 'OpenCL Context: 0x0000beef'",
                    "pair 1: -1 track 16 parent 15 'GPU0'", "pair 1: -1 track 13 parent 16 'Queue 0'",
                    "pair 1: -1 track 11 parent 13 'Execution'", "pair 1: -1 track 14 parent 13 'Sync'",
                    "pair 1: -1 track 12 parent 13 'Memory'",
                    "pair 1: 0 job 3 track 6 duration 0 ordinal 67108864 linked -1 'clEnqueueNDRangeKernel' '' []",
                    "pair 1: 5 job 4 track 9 duration 0 ordinal 33554432 linked -1 'vector_add' '' []",
                    "pair 1: 19 job 1 track 3 duration 30 ordinal 33554432 linked 4 'vector_add' '' []",
                    "pair 1: 76 job 9 track 6 duration 0 ordinal 16777216 linked -1 'clEnqueueNDRangeKernel' '' []",
                    "pair 1: 82 job 10 track 9 duration 0 ordinal 33554432 linked -1 'vector_add' '' []",
                    "pair 1: 96 job 5 track 2 duration 168 ordinal 16777216 linked -1 '3jobs' '' [6, 7, 8]",
                    "pair 1: 96 job 6 track 3 duration 30 ordinal 33554432 linked 10 'vector_add' '' [1]",
                    "pair 1: 96 job 7 track 3 duration 30 ordinal 33554432 linked 11 'vector_add' '' [6]",
                    "pair 1: 96 job 8 track 3 duration 30 ordinal 33554432 linked 12 'vector_add' '' [7]",
                    "pair 1: 151 job 11 track 9 duration 0 ordinal 33554432 linked -1 'vector_add' '' []",
                    "pair 1: 220 job 12 track 9 duration 0 ordinal 33554432 linked -1 'vector_add' '' []",
                    "pair 1: 4804 job 15 track 14 duration 0 ordinal 33554432 linked -1 'clEnqueueNDRangeKernel' '' []",
                    "pair 1: 4809 job 16 track 17 duration 0 ordinal 50331648 linked -1 'matrix_mul' '' []",
                    "pair 1: 4830 job 13 track 11 duration 50 ordinal 50331648 linked 16 'matrix_mul' '' []"));
    EXPECT_EQ(test::read_text(generated.db / "warnings.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><warnings/>");
}

// What the encapsulated channel carries besides the OpenCL session reaches
// the database writer's counter and annotation record writers, at the
// mapped times, with the stream's thread (unique id 1): job slot 0's
// activity (counter "KOV_Dulra-Tolbrin_fragment", key 258), attributed to
// the thread while the running atom matches one of its atoms; both hardware
// counters every 100 ns, the first sample of each reading 0; the "GPU1"
// image of the huge packet (32 head bytes and 64 payload bytes).
TEST(dulra_capture, counters_activity_and_the_image_reach_their_writers)
{
    ::vantor::testing::temporary_directory_t directory;
    const auto generated = test::generate(directory, test::capture_file(4096));
    ASSERT_EQ(generated.failure, "");
    const auto& records = generated.records;
    EXPECT_THAT(starting_with(records, "counters.preregister"),
                ElementsAre("counters.preregister 261", "counters.preregister 260", "counters.preregister 259",
                            "counters.preregister 258", "counters.preregister 257", "counters.preregister 256"));
    EXPECT_THAT(starting_with(records, "counters.activity_switch"),
                ElementsAre("counters.activity_switch t=11 slot=1 device=0 thread=1 value=0",
                            "counters.activity_switch t=41 slot=0 device=0 thread=none value=0",
                            "counters.activity_switch t=75 slot=1 device=0 thread=none value=0",
                            "counters.activity_switch t=105 slot=0 device=0 thread=none value=0",
                            "counters.activity_switch t=139 slot=1 device=0 thread=none value=0",
                            "counters.activity_switch t=169 slot=0 device=0 thread=none value=0",
                            "counters.activity_switch t=203 slot=1 device=0 thread=none value=0",
                            "counters.activity_switch t=233 slot=0 device=0 thread=none value=0"));
    EXPECT_THAT(starting_with(records, "counters.find_activity_stream"),
                ::testing::Each("counters.find_activity_stream kind=2 key=258"));
    const auto counters = starting_with(records, "counters.counter");
    ASSERT_EQ(counters.size(), 2u * 19u);
    for (std::size_t i = 0; i < 19; ++i) {
        const std::string t = " t=" + std::to_string(799 + 100 * i);
        EXPECT_EQ(counters[2 * i], "counters.counter" + t + " key=256 thread=1 value=" + std::to_string(10 * i));
        EXPECT_EQ(counters[2 * i + 1], "counters.counter" + t + " key=257 thread=1 value=" + (i == 0 ? "0" : "7"));
    }
    EXPECT_THAT(starting_with(records, "annotations."),
                ElementsAre("annotations.visual t=949 thread=1 bytes=96", "annotations.finish 4880"));
    EXPECT_THAT(test::read_text(generated.db / "applications.xml"), HasSubstr("<thread uid=\"1\" tid=\"4242\""));
}

// Frames of 3 or 4096 bytes, or the whole channel in one frame, give the same
// database, file by file (state.xml but for its creation time), and the
// same records.
TEST(dulra_capture, the_channels_cut_into_any_frames_give_the_same_database)
{
    const auto files_of = [](const test::generated_t& generated) {
        auto files = test::db_files(generated.db);
        std::string& state = files.at("state.xml");
        const auto created = state.find(" created=\"");
        if (created != std::string::npos) {
            state.erase(created, state.find('"', created + 10) + 1 - created);
        }
        return files;
    };
    ::vantor::testing::temporary_directory_t whole_directory;
    const auto whole = test::generate(whole_directory, test::capture_file(1 << 20));
    ASSERT_EQ(whole.failure, "");
    const auto whole_files = files_of(whole);
    for (const std::size_t frame : {3, 4096}) {
        ::vantor::testing::temporary_directory_t directory;
        const auto cut = test::generate(directory, test::capture_file(frame));
        ASSERT_EQ(cut.failure, "") << frame;
        EXPECT_EQ(files_of(cut), whole_files) << frame;
        EXPECT_EQ(cut.records, whole.records) << frame;
    }
}

// Pass one indexes both channels through one generator; the drain after the
// VM's last channel draws nothing timed (parked commands are dropped), so
// the VM has no OpenCL end and the channels' items keep their own times.
TEST(dulra_capture, pass_one_shares_the_generator_and_finds_no_opencl_end)
{
    const test::bytes_t file = test::capture_file(4096);
    const auto properties = test::dulra_properties();
    pass_one::vm_event_consumer_and_state_t state(properties);
    ASSERT_TRUE(testing::decode_file(state, file));
    ASSERT_EQ(state.frame_index.external_channels.size(), 2u);
    const pass_one::data_slice_t slice = [&](std::uint32_t, std::uint64_t offset, std::uint64_t length) {
        return std::span<const std::uint8_t>(file).subspan(offset, length);
    };
    const auto indexes = capture::perfprotocol::detail::index_external_channels(
        state, pass_one::default_pass_one_processor_factory(), slice);
    EXPECT_EQ(indexes.channels.size(), 2u);
    EXPECT_TRUE(indexes.opencl_end_timestamps.empty());
    ASSERT_NE(state.opencl_cam_generator(), nullptr);
    EXPECT_EQ(state.opencl_cam_generator().use_count(), 1) << "no channel holds the generator any more";
}

} // namespace
} // namespace vantor::ozqformat
