// The "PERFETTO" and "DULRA_GPU_TIMELINE" channels through pass two's real
// state: the processors the factory makes queue their events into the VM's
// queue, the Perfetto definitions go straight into the database, warnings
// into the capture's list; the database read back holds them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cam_capture_reader.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "ozqformat/external/estate_tessly_timeline.hpp"
#include "ozqformat/pass_one/pass_one_processors.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"
#include "ozqformat/pass_two/pass_two_processors.hpp"
#include "pass_one_test_support.hpp"
#include "gpu_timeline_streams.hpp"
#include "pass_two_test_support.hpp"

namespace vantor::ozqformat {
namespace {

using test::perfetto_stream;
using test::tessly_stream;
using ::testing::ElementsAre;
using ::vantor::db::db_key_of;
using ::vantor::db::db_root_type_key_t;

const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);
const ::vantor::db::dbgen_feature_flags_t cam_off(true, false, true, true, true);

void run_channel(pass_two::vm_pass_two_state_t& state, state::external_protocol_t protocol,
                 const std::vector<std::uint8_t>& bytes)
{
    state::external_channel_properties_t channel;
    channel.protocol_type = protocol;
    const auto processor = pass_two::default_pass_two_processor_factory()(channel, nullptr, state);
    ASSERT_NE(processor, nullptr);
    processor->consume(bytes.data(), bytes.size());
    processor->finish();
}

struct database_t {
    explicit database_t(const ::vantor::db::dbgen_feature_flags_t& flags)
        : f(flags, 965, [](db::db_writer_event_consumer_t& consumer) { return db::make_db_stream_families(consumer); })
    {}

    // The VM's stream under a root key as "time: bytes" lines.
    std::vector<std::string> rows(db_root_type_key_t root_key) const
    {
        std::vector<std::string> lines;
        for (const auto& row : reader->stream_rows(reader->vm_stream(root_key))) {
            lines.push_back(std::to_string(row.key) + ": " + test::hex(row.bytes));
        }
        return lines;
    }

    void close()
    {
        f.state->queue().drain();
        warnings = f.state->writer().warnings();
        f.close();
        reader.emplace(f.files.read(f.flags));
    }

    test::pass_two_state_fixture_t f;
    std::vector<warning_t> warnings;
    std::optional<test::capture_reader_t> reader;
};

TEST(gpu_timeline_channels, both_channels_through_pass_two_reach_the_database)
{
    database_t d(all_on);
    run_channel(*d.f.state, state::external_protocol_t::perfetto, perfetto_stream());
    run_channel(*d.f.state, state::external_protocol_t::dulra_gpu_timeline, tessly_stream());
    d.close();

    // Definitions are keyed records, found by lookup; family 0.
    EXPECT_THAT(d.reader->keyed_hex(db_root_type_key_t::perfetto_trace),
                ElementsAre("0: 01 7F 00", "1: 01 01 E4 00 2A 02", "2: 01 01 01 04 08 66 72 61 67 6D 65 6E 74"));
    // Render stages: kind 39 at their times, queue 1, sequence 1, event ids
    // 7 to 9, no handles, fragment command kind.
    EXPECT_THAT(d.rows(db_root_type_key_t::perfetto_trace),
                ElementsAre("1000: 00 01 01 00 01 07 00 00 00 00 01 03", "1001: 00 01 01 00 01 08 00 00 00 00 01 03",
                            "1002: 00 01 01 00 01 09 00 00 00 00 01 03"));
    // The attachment 0x0001010000000005 is stored as its packed code 5 and
    // the three bytes 00 01 01.
    EXPECT_THAT(d.rows(db_root_type_key_t::gpu_layer_timeline),
                ElementsAre("900: 01 00 04 84 07", "900: 02 0B 00 00 00 00 00 01 05 00 01 01", "950: 00 01 00 B6 07"));
    EXPECT_TRUE(d.warnings.empty());
}

// With CAM output off the channels run, but nothing of them is written.
TEST(gpu_timeline_channels, cam_output_off_writes_nothing)
{
    database_t d(cam_off);
    run_channel(*d.f.state, state::external_protocol_t::perfetto, perfetto_stream());
    run_channel(*d.f.state, state::external_protocol_t::dulra_gpu_timeline, tessly_stream());
    d.close();
    const auto& contents = d.reader->reader().contents();
    const auto root =
        test::find_child(contents.directories, ::vantor::db::db_root_id, db_key_of(db_root_type_key_t::perfetto_trace));
    if (root) {
        const auto stream = test::find_child(contents.streams, *root, 0);
        if (stream) {
            EXPECT_TRUE(d.reader->reader().find_keyed_records(*stream).empty());
            EXPECT_TRUE(d.rows(db_root_type_key_t::perfetto_trace).empty());
        }
    }
}

// Warnings go to the capture's list once, however many channels raise them.
TEST(gpu_timeline_channels, channel_warnings_are_listed_once)
{
    database_t d(all_on);
    auto unfinished = tessly_stream();
    unfinished.push_back(1);
    run_channel(*d.f.state, state::external_protocol_t::dulra_gpu_timeline, unfinished);
    run_channel(*d.f.state, state::external_protocol_t::dulra_gpu_timeline, unfinished);
    run_channel(*d.f.state, state::external_protocol_t::perfetto, {});
    d.close();
    EXPECT_EQ(d.warnings,
              (std::vector<warning_t>{{external::tessly_buffered_bytes_title, external::tessly_buffered_bytes_text,
                                       warning_category_t::tessly_timeline, warning_severity_t::low},
                                      {"Dulra Timeline Error",
                                       "No Dulra Timeline data was captured, please check if the captured processes "
                                       "support GPU render stage events.",
                                       warning_category_t::cam, warning_severity_t::low}}));
}

// Pass one's factory makes both processors: the channels are indexed whole
// frame by whole frame, over the times of their events.
TEST(gpu_timeline_channels, pass_one_indexes_both_channels_by_their_times)
{
    const auto properties = testing::perf_properties();
    for (const auto& [protocol, bytes, first, last] :
         {std::tuple(state::external_protocol_t::perfetto, perfetto_stream(), 1000u, 1002u),
          std::tuple(state::external_protocol_t::dulra_gpu_timeline, tessly_stream(), 900u, 950u)}) {
        SCOPED_TRACE(static_cast<int>(protocol));
        pass_one::vm_event_consumer_and_state_t vm_state(properties);
        state::external_channel_properties_t channel;
        channel.protocol_type = protocol;
        const std::uint64_t half = bytes.size() / 2;
        const std::vector<state::frame_address_t> chunks{{0, 0, half}, {0, half, bytes.size() - half}};
        const pass_one::data_slice_t slice = [&](std::uint32_t, std::uint64_t offset, std::uint64_t length) {
            return std::span<const std::uint8_t>(bytes).subspan(offset, length);
        };
        const auto index = pass_one::process_external_frames_to_intermediate_state(
            channel, chunks, pass_one::default_pass_one_processor_factory(), vm_state, slice,
            vm_state.vm.timestamp_tracker);
        ASSERT_TRUE(index);
        EXPECT_TRUE(index->has_content);
        EXPECT_FALSE(index->sortable);
        ASSERT_FALSE(index->entries.empty());
        EXPECT_EQ(index->entries.front().earliest.value, first);
        EXPECT_EQ(index->entries.back().latest.value, last);
    }
}

} // namespace
} // namespace vantor::ozqformat
