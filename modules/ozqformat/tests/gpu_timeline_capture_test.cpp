// An ozq capture with a "PERFETTO" and a "DULRA_GPU_TIMELINE" channel, each
// split over several external frames, through both passes: pass one's
// driver indexes the channels, then every indexed entry is replayed, in
// order, through pass two's processors over a real pass-two state, and the
// database read back holds the definitions, the render stages and the
// tessly events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "ozqformat/pass_two/pass_two_processors.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "temporary_directory.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/protobuf_writer.hpp"

namespace vantor::ozqformat {
namespace {

using ::testing::ElementsAre;
using ::vantor::db::db_key_of;
using ::vantor::db::db_root_type_key_t;
using ::vantor::testing::bytes_t;
using ::vantor::testing::protobuf_writer_t;

constexpr std::uint64_t base = 50'000'000'000; // the VM's monotonic base, ns

std::string hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const auto b : bytes) {
        text += text.empty() ? "" : " ";
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

bytes_t summary_frame()
{
    ::vantor::testing::smessage_t message;
    message.wallclock_time = 1700;
    message.boot_time = 3;
    message.monotonic_time = static_cast<std::int64_t>(base);
    message.clock_monotonic_start = 7;
    message.attributes = {{"perf.is_system_wide", "1"}, {"uname", "Linux t 6.1.0"}};
    return ::vantor::testing::summary_frame_builder_t().smessage(message).core(0, 0, "Other").frame();
}

bytes_t perfetto_channel()
{
    bytes_t stream;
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
                .varint(8, base + 1000 + i)
                .varint(58, 5)
                .message(
                    53,
                    protobuf_writer_t().varint(1, 7 + i).varint(5, 42).varint(11, 0xFFFFFFFFFFFFFFFF).varint(13, 1)));
    }
    return stream;
}

bytes_t tessly_channel()
{
    bytes_t stream;
    const auto add = [&](const protobuf_writer_t& record) {
        const auto frame = ::vantor::testing::tessly_record_frame(record.data());
        stream.insert(stream.end(), frame.begin(), frame.end());
    };
    add(protobuf_writer_t().message(1, protobuf_writer_t()));
    add(protobuf_writer_t().message(4, protobuf_writer_t().varint(1, base + 900).varint(3, 4)));
    add(protobuf_writer_t().message(5, protobuf_writer_t().varint(1, 11)));
    add(protobuf_writer_t().message(3, protobuf_writer_t().varint(1, 1).varint(3, base + 950)));
    return stream;
}

// The channel's name line and bytes over three external frames of its
// descriptor, cut inside messages.
std::vector<bytes_t> external_frames(std::int32_t fd, const std::string& name, const bytes_t& stream)
{
    bytes_t all(name.begin(), name.end());
    all.push_back('\n');
    all.insert(all.end(), stream.begin(), stream.end());
    const std::size_t third = all.size() / 3;
    std::vector<bytes_t> frames;
    for (std::size_t begin = 0; begin < all.size(); begin += third) {
        const auto piece = std::span<const std::uint8_t>(all).subspan(begin, std::min(third, all.size() - begin));
        frames.push_back(::vantor::testing::external_frame_builder_t().data(fd, piece).frame());
    }
    return frames;
}

// Pass two as far as the channels go: every indexed entry of every channel
// through the processor pass two's factory makes, into a real database.
struct channel_pass_two_t {
    template <typename data_files_t, typename... rest_t>
    analysis::analysis_result_t
    operator()(const std::filesystem::path&, std::string_view, capture::ozqformat_progress_monitor_t&,
               const cancellation_predicate_t&, const capture::detail::capture_xml_properties_t&,
               data_files_t& data_files, state::per_vm_state_trackers_t&, const capture::timestamp_mapper_t&,
               capture::detail::single_vm_spe_target_description_mapper_t&, const capture::spe_timestamp_mapper_t&,
               std::vector<pass_one::frame_reload_item_t>&&, state::aux_chunks_t&&, state::aux_ranges_t&&,
               pass_one::mapped_aux_markers_t&&, pass_one::external_frame_lists_t&& channels, rest_t&&...)
    {
        for (const auto& [channel, items] : channels) {
            ++channel_count;
            const auto processor = pass_two::default_pass_two_processor_factory()(channel, nullptr, *f.state);
            for (const auto& item : items) {
                const auto bytes = data_files.slice(item.frame_address.file_index, item.frame_address.frame_offset,
                                                    item.frame_address.frame_length);
                processor->consume(bytes.data(), bytes.size());
            }
            processor->finish();
        }
        f.state->queue().drain();
        f.close();
        return analysis::analysis_result_t::success;
    }

    test::pass_two_state_fixture_t f{
        ::vantor::db::dbgen_feature_flags_t(true, true, true, true, true), 965,
        [](db::db_writer_event_consumer_t& consumer) { return db::make_db_stream_families(consumer); }};
    int channel_count = 0;
};

TEST(gpu_timeline_capture, both_channels_through_both_passes)
{
    const ::vantor::testing::temporary_directory_t directory;
    capture::data_mapping_set_t files(directory.path());
    bytes_t file;
    ::vantor::testing::append_frame(file, summary_frame());
    for (const auto& frame : external_frames(5, "PERFETTO", perfetto_channel())) {
        ::vantor::testing::append_frame(file, frame);
    }
    for (const auto& frame : external_frames(6, "DULRA_GPU_TIMELINE", tessly_channel())) {
        ::vantor::testing::append_frame(file, frame);
    }
    std::ofstream(files.file_path(0), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

    channel_pass_two_t pass_two;
    testing::recording_step_monitor_t progress;
    const cancellation_predicate_t cancellation;
    const auto result = capture::perfprotocol::detail::generate_db_perf_protocol(
        pass_two, directory.path(), "analyze_capture", progress, cancellation, testing::perf_properties(), files,
        ::vantor::db::dbgen_feature_flags_t(true, true, true, true, true));
    ASSERT_EQ(result, analysis::analysis_result_t::success);
    EXPECT_EQ(pass_two.channel_count, 2);

    const auto reader = pass_two.f.files.read(pass_two.f.flags);
    const auto& contents = reader->contents();
    const auto vm_stream = [&](db_root_type_key_t root_key) {
        const auto root = test::find_child(contents.directories, ::vantor::db::db_root_id, db_key_of(root_key));
        return test::find_child(contents.streams, root.value(), 0).value();
    };
    const auto rows = [&](db_root_type_key_t root_key) {
        std::vector<std::string> lines;
        for (auto cursor = reader->read_stream(vm_stream(root_key)); cursor.has_current(); cursor.advance()) {
            lines.push_back(hex(reader->read(cursor.current().offset, cursor.current().size)));
        }
        return lines;
    };
    std::vector<std::string> keyed;
    for (const auto& record : reader->find_keyed_records(vm_stream(db_root_type_key_t::perfetto_trace))) {
        keyed.push_back(std::to_string(record.key) + ": " + hex(reader->read(record.offset, record.size)));
    }
    EXPECT_THAT(keyed, ElementsAre("0: 01 7F 00", "1: 01 01 E4 00 2A 02", "2: 01 01 01 04 08 66 72 61 67 6D 65 6E 74"));
    // Kind 39, queue 1, sequence 1, event ids 7 to 9.
    EXPECT_THAT(rows(db_root_type_key_t::perfetto_trace),
                ElementsAre("00 01 01 00 01 07 00 00 00 00 00", "00 01 01 00 01 08 00 00 00 00 00",
                            "00 01 01 00 01 09 00 00 00 00 00"));
    // The VM's tessly streams under root 14: submit, render pass, frame.
    EXPECT_EQ(static_cast<int>(db_root_type_key_t::gpu_layer_timeline), 14);
    const auto tessly = rows(db_root_type_key_t::gpu_layer_timeline);
    ASSERT_EQ(tessly.size(), 3u);
    EXPECT_EQ(tessly[0].substr(0, 2), "01");
    EXPECT_EQ(tessly[1].substr(0, 5), "02 0B");
    EXPECT_EQ(tessly[2].substr(0, 5), "00 01");
}

} // namespace
} // namespace vantor::ozqformat
