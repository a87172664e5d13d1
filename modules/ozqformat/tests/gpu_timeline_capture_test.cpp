// An ozq capture with a "PERFETTO" and a "DULRA_GPU_TIMELINE" channel, each
// split over several external frames, through the real generation: pass
// one's driver indexes the channels and the pass-two driver replays them
// through the default processors into <capture>/db, whose database read
// back holds the definitions, the render stages and the tessly events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cam_capture_reader.hpp"
#include "external_channel_capture.hpp"
#include "gpu_timeline_streams.hpp"
#include "temporary_directory.hpp"

namespace vantor::ozqformat {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::vantor::db::db_root_type_key_t;
using ::vantor::testing::bytes_t;

constexpr std::uint64_t base = 50'000'000'000; // the VM's monotonic base, ns
const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

std::string generate(const std::filesystem::path& directory,
                     const std::vector<std::pair<std::string, bytes_t>>& channels)
{
    return test::generate_external_capture(directory, base, channels);
}

TEST(gpu_timeline_capture, both_channels_through_both_passes)
{
    const ::vantor::testing::temporary_directory_t directory;
    ASSERT_EQ(generate(directory.path(),
                       {{"PERFETTO", test::perfetto_stream(base)}, {"DULRA_GPU_TIMELINE", test::tessly_stream(base)}}),
              "");
    EXPECT_TRUE(std::filesystem::exists(directory.path() / "db" / "state.xml"));

    const test::capture_reader_t reader(test::capture_db_files_t(directory.path() / "db").read(all_on));
    EXPECT_THAT(reader.keyed_hex(db_root_type_key_t::perfetto_trace),
                ElementsAre("0: 01 7F 00", "1: 01 01 E4 00 2A 02", "2: 01 01 01 04 08 66 72 61 67 6D 65 6E 74"));
    // Kind 39, queue 1, sequence 1, event ids 7 to 9, fragment command
    // kind, indexed at their times after the capture's first event (the
    // tessly submit, 900 ns after the base).
    EXPECT_THAT(reader.stream_hex(db_root_type_key_t::perfetto_trace),
                ElementsAre("100/0: 00 01 01 00 01 07 00 00 00 00 01 03", "101/1: 00 01 01 00 01 08 00 00 00 00 01 03",
                            "102/2: 00 01 01 00 01 09 00 00 00 00 01 03"));
    // The VM's tessly streams under root 14: the submit and the render pass
    // (its attachment packed as 5, then 00 01 01) at the submit, the frame
    // 50 ns later; the records keep the producer's times.
    EXPECT_EQ(static_cast<int>(db_root_type_key_t::gpu_layer_timeline), 14);
    EXPECT_THAT(reader.stream_hex(db_root_type_key_t::gpu_layer_timeline),
                ElementsAre("0/0: 01 00 04 84 EF ED A1 BA 01", "0/1: 02 0B 00 00 00 00 00 01 05 00 01 01",
                            "50/2: 00 01 00 B6 EF ED A1 BA 01"));
    // Nothing in the channels deserved a warning.
    const auto warnings = test::read_file_bytes(directory.path() / "db" / "warnings.xml");
    EXPECT_THAT(std::string(warnings.begin(), warnings.end()), Not(HasSubstr("Dulra Timeline")));
}

// A damaged channel ends the generation with the decoder's error, and the
// database it leaves is never taken for a complete one: a render stage on
// another clock than MONOTONIC_RAW, and a packet length past 2^31 - 1.
TEST(gpu_timeline_capture, a_damaged_channel_ends_the_generation)
{
    bytes_t boottime_stage = test::perfetto_stream(base);
    {
        // The last packet's clock, field 58 = 5, becomes 6 (BOOTTIME).
        const bytes_t clock{0xD0, 0x03, 0x05};
        const auto found = std::find_end(boottime_stage.begin(), boottime_stage.end(), clock.begin(), clock.end());
        ASSERT_NE(found, boottime_stage.end());
        found[2] = 0x06;
    }
    bytes_t huge_length = test::perfetto_stream(base);
    for (const std::uint8_t b : {0x0A, 0x80, 0x80, 0x80, 0x80, 0x08}) {
        huge_length.push_back(b);
    }
    for (const auto& [name, stream, failure] :
         {std::tuple("clock", boottime_stage, "codec 19: missing timestamp"),
          std::tuple("length", huge_length, "codec 19: failed to parse message")}) {
        SCOPED_TRACE(name);
        const ::vantor::testing::temporary_directory_t directory;
        EXPECT_EQ(generate(directory.path(), {{"PERFETTO", stream}, {"DULRA_GPU_TIMELINE", test::tessly_stream(base)}}),
                  failure);
        EXPECT_FALSE(std::filesystem::exists(directory.path() / "db" / "state.xml"));
    }
}

} // namespace
} // namespace vantor::ozqformat
