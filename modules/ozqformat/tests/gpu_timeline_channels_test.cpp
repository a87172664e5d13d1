// The "PERFETTO" and "DULRA_GPU_TIMELINE" channels through pass two's real
// state: the processors the factory makes queue their events into the VM's
// queue, the Perfetto definitions go straight into the database, warnings
// into the capture's list; the database read back holds them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ozqformat/db/db_stream_families.hpp"
#include "ozqformat/external/estate_tessly_timeline.hpp"
#include "ozqformat/pass_one/pass_one_processors.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"
#include "ozqformat/pass_two/pass_two_processors.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "testing/protobuf_writer.hpp"

namespace vantor::ozqformat {
namespace {

using ::testing::ElementsAre;
using ::vantor::db::db_key_of;
using ::vantor::db::db_root_type_key_t;
using ::vantor::testing::protobuf_writer_t;

const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);
const ::vantor::db::dbgen_feature_flags_t cam_off(true, false, true, true, true);

std::string hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const auto b : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

std::vector<std::uint8_t> perfetto_stream()
{
    std::vector<std::uint8_t> stream;
    const auto add = [&](const protobuf_writer_t& packet) {
        const auto frame = ::vantor::testing::perfetto_packet_frame(packet.data());
        stream.insert(stream.end(), frame.begin(), frame.end());
    };
    add(protobuf_writer_t().varint(10, 1).varint(13, 3).message(
        12, protobuf_writer_t()
                .message(23, protobuf_writer_t().varint(1, 42).varint(2, 100).varint(3, 2))
                .message(24, protobuf_writer_t().varint(1, 1).string(2, "fragment"))));
    for (std::uint64_t i = 0; i < 3; ++i) {
        add(protobuf_writer_t()
                .varint(10, 1)
                .varint(8, 1000 + i)
                .varint(58, 5)
                .message(53, protobuf_writer_t()
                                 .varint(1, 7 + i)
                                 .varint(5, 42)
                                 .varint(11, 0xFFFFFFFFFFFFFFFF)
                                 .varint(13, 1)
                                 .varint(14, 1)));
    }
    return stream;
}

std::vector<std::uint8_t> tessly_stream()
{
    std::vector<std::uint8_t> stream;
    const auto add = [&](const protobuf_writer_t& record) {
        const auto frame = ::vantor::testing::tessly_record_frame(record.data());
        stream.insert(stream.end(), frame.begin(), frame.end());
    };
    add(protobuf_writer_t().message(1, protobuf_writer_t()));
    add(protobuf_writer_t().message(4, protobuf_writer_t().varint(1, 900).varint(3, 4)));
    add(protobuf_writer_t().message(
        5, protobuf_writer_t().varint(1, 11).message(
               7, protobuf_writer_t().varint(1, 1).varint(2, 2).varint(3, 1).varint(4, 0).varint(5, 1))));
    add(protobuf_writer_t().message(3, protobuf_writer_t().varint(1, 1).varint(3, 950)));
    return stream;
}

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

    std::uint64_t vm_stream(db_root_type_key_t root_key) const
    {
        const auto& contents = reader->contents();
        const auto root = test::find_child(contents.directories, ::vantor::db::db_root_id, db_key_of(root_key));
        return test::find_child(contents.streams, root.value(), 0).value();
    }

    std::vector<std::string> rows(db_root_type_key_t root_key) const
    {
        std::vector<std::string> lines;
        for (auto cursor = reader->read_stream(vm_stream(root_key)); cursor.has_current(); cursor.advance()) {
            const auto& entry = cursor.current();
            lines.push_back(std::to_string(entry.key) + ": " + hex(reader->read(entry.offset, entry.size)));
        }
        return lines;
    }

    std::vector<std::string> keyed(db_root_type_key_t root_key) const
    {
        std::vector<std::string> lines;
        for (const auto& record : reader->find_keyed_records(vm_stream(root_key))) {
            lines.push_back(std::to_string(record.key) + ": " + hex(reader->read(record.offset, record.size)));
        }
        return lines;
    }

    void close()
    {
        f.state->queue().drain();
        warnings = f.state->writer().warnings();
        f.close();
        reader = f.files.read(f.flags);
    }

    test::pass_two_state_fixture_t f;
    std::vector<warning_t> warnings;
    std::unique_ptr<test::capture_db_files_t::read_root_t> reader;
};

TEST(gpu_timeline_channels, both_channels_through_pass_two_reach_the_database)
{
    database_t d(all_on);
    run_channel(*d.f.state, state::external_protocol_t::perfetto, perfetto_stream());
    run_channel(*d.f.state, state::external_protocol_t::dulra_gpu_timeline, tessly_stream());
    d.close();

    // Definitions are keyed records, found by lookup; family 0.
    EXPECT_THAT(d.keyed(db_root_type_key_t::perfetto_trace),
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
    const auto& contents = d.reader->contents();
    const auto root =
        test::find_child(contents.directories, ::vantor::db::db_root_id, db_key_of(db_root_type_key_t::perfetto_trace));
    if (root) {
        const auto stream = test::find_child(contents.streams, *root, 0);
        if (stream) {
            EXPECT_TRUE(d.reader->find_keyed_records(*stream).empty());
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
