// "DULRA_GRAPHICS 1" channels end to end: a capture written by the test
// encoder, with an encapsulated channel and a software-trace channel of one
// process, runs through pass one's driver and the pass-two driver with the
// default channel processors, and the database is read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analysis/db/codec/annotation_record.hpp"
#include "cam_capture_reader.hpp"
#include "dulra_capture_support.hpp"
#include "ozqformat/capture/pass_one_steps.hpp"
#include "ozqformat/pass_one/pass_one_processors.hpp"

namespace vantor::ozqformat {
namespace {

using test::all_on;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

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
// the database at the mapped times, with the stream's thread (unique id
// 1): job slot 0's activity (counter "KOV_Dulra-Tolbrin_fragment", key 258,
// kind 1 records), attributed to the thread while the running atom matches
// one of its atoms; both hardware counters every 100 ns (kind 17 records),
// the first sample of each reading 0; counters.xml lists every "KOV_Dulra-"
// series, the three Tolbrin counters among them. The "GPU1" image of the
// huge packet (32 head bytes and 64 payload bytes) is the thread's visual
// annotation.
TEST(dulra_capture, counters_activity_and_the_image_reach_the_database)
{
    ::vantor::testing::temporary_directory_t directory;
    const auto generated = test::generate(directory, test::capture_file(4096));
    ASSERT_EQ(generated.failure, "");
    const test::capture_reader_t reader(test::capture_db_files_t(generated.db).read(all_on));

    const auto activity = reader.series_stream(::vantor::db::db_root_type_key_t::activity, 258);
    ASSERT_TRUE(activity);
    std::vector<std::string> activity_rows;
    for (const auto& row : reader.stream_rows(*activity)) {
        activity_rows.push_back(std::to_string(row.key) + "/" + std::to_string(row.sequence) + ": " +
                                test::hex(row.bytes));
    }
    // Switch (tag 0), slot, device 0, the thread (7F: none), value 0.
    EXPECT_THAT(activity_rows, ElementsAre("11/0: 00 01 00 01 00", "41/1: 00 00 00 7F 00", "75/2: 00 01 00 7F 00",
                                           "105/3: 00 00 00 7F 00", "139/4: 00 01 00 7F 00", "169/5: 00 00 00 7F 00",
                                           "203/6: 00 01 00 7F 00", "233/7: 00 00 00 7F 00"));

    // The GPU's delta counters: from the second sample on, the value of
    // each 100 ns before it, on device 0 and no thread.
    for (const std::uint64_t key : {256, 257}) {
        const auto stream = reader.series_stream(::vantor::db::db_root_type_key_t::counter_values, key);
        ASSERT_TRUE(stream) << key;
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < 18; ++i) {
            expected.push_back(std::to_string(799 + 100 * i) + "/" + std::to_string(i) + ": 0 -1 100 " +
                               std::to_string(key == 256 ? 10 * (i + 1) : 7));
        }
        EXPECT_EQ(test::counter_value_lines(reader, *stream), expected) << key;
    }

    const std::string counters = test::read_text(generated.db / "counters.xml");
    for (const auto& [name, key] :
         {std::pair("GPU_ACTIVE", 256), std::pair("JS0_ACTIVE", 257), std::pair("Tolbrin_fragment", 258),
          std::pair("Tolbrin_vertex", 259), std::pair("Tolbrin_opencl", 260)}) {
        EXPECT_THAT(counters, HasSubstr("counter=\"KOV_Dulra-" + std::string(name) +
                                        "\" mode=\"system-wide\" is_available_live=\"true\"><vm vm=\"0\" key=\"" +
                                        std::to_string(key) + "\" max_device_no=\"0\"/>"));
    }
    const auto annotations = reader.stream_rows(reader.vm_stream(::vantor::db::db_root_type_key_t::annotations));
    ASSERT_EQ(annotations.size(), 1u);
    EXPECT_EQ(annotations[0].key, 949);
    const auto image = std::get<::vantor::db::codec::annotation_visual_record_t>(
        ::vantor::db::codec::read_annotation_record(annotations[0].bytes));
    EXPECT_EQ(image.utid, 1);
    EXPECT_EQ(image.image.size(), 96u);
    // The image starts with its name.
    EXPECT_EQ(test::hex(image.image.first(4)), "47 50 55 31");
    EXPECT_THAT(test::read_text(generated.db / "applications.xml"), HasSubstr("<thread uid=\"1\" tid=\"4242\""));
}

// Frames of 3 or 4096 bytes, or the whole channel in one frame, give the same
// database, file by file (state.xml but for its creation time).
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
