/*
 * Feeds timeline records to the tessly channel processor, either decoded through visit or as
 * framed bytes through consume, and compares the queued events and warnings. A Submit sets the
 * time that later work is stamped with. Dispatches, trace rays, transfers and builds are queued at
 * once, while a render pass stays open for continuations until a Submit, a Frame, the next render
 * pass or finish closes it, so it can come out after work recorded later. describe flattens the
 * queued events to text.
 */
#include "ozqformat/external/estate_tessly_timeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/assertion_failure.hpp"
#include "testing/external_pass_comparison.hpp"
#include "testing/protobuf_writer.hpp"

namespace vantor::ozqformat::external {
namespace {

namespace tl = ds::tessly_timeline;
using capture::clock_source_t;
using capture::timestamp_tuple_t;

using pass_one_sink_t = testing::pass_one_recording_sink_t<timestamp_tuple_t>;
using pass_two_sink_t = testing::pass_two_recording_sink_t<timestamp_tuple_t, events::event_variant_t>;

struct no_state_t {};

constexpr timestamp_tuple_t at(std::uint64_t value)
{
    return {clock_source_t::monotonic, value};
}

using message_t =
    std::variant<tl::header_t, tl::device_metadata_t, tl::frame_t, tl::submit_t, tl::begin_renderpass_t,
                 tl::continue_renderpass_t, tl::dispatch_t, tl::trace_rays_t, tl::image_transfer_t,
                 tl::buffer_transfer_t, tl::acceleration_structure_build_t, tl::acceleration_structure_transfer_t>;

// Visits the messages as decoded records would, then finishes the channel.
template <class sink_t>
void visit_all(sink_t& sink, const std::vector<message_t>& messages)
{
    no_state_t state;
    estate_tessly_timeline_t<no_state_t, sink_t> processor(state, sink);
    for (const auto& message : messages) {
        std::visit([&](const auto& m) { processor.visit(m); }, message);
    }
    // Closes a render pass that is still open; cases that end with one get their last event from
    // here. When a visit throws this is not reached, so failure cases see only what was queued
    // until then.
    processor.finish();
}

// The queued events in order: kind, timestamp value and what identifies it.
std::vector<std::string> describe(const pass_two_sink_t& sink)
{
    std::vector<std::string> out;
    for (const auto& [timestamp, event] : sink.events) {
        // The first number is the event's position in event_variant_t, so adding an alternative
        // ahead of these shifts every expected string.
        std::string line = std::to_string(event.index()) + "@" + std::to_string(timestamp.value);
        std::visit(
            [&](const auto& e) {
                // Submit and Frame events have no tag_id, and this check at compile time leaves
                // the suffix off: "31@50" against "32@50 tag 9".
                if constexpr (requires { e.tag_id; }) {
                    line += " tag " + std::to_string(e.tag_id);
                }
            },
            event);
        out.push_back(line);
    }
    return out;
}

const tl::header_t version_0{0};
const warning_t skipped{tessly_skipped_render_pass_title, tessly_skipped_render_pass_text,
                        warning_category_t::tessly_timeline, warning_severity_t::low};

// The fixed values differ from each other so that swapped fields show. value_4 is an argument
// because it is the one continuations add to.
tl::begin_renderpass_t begin(std::uint64_t tag, std::uint32_t value_4, std::vector<std::string> labels = {})
{
    tl::begin_renderpass_t message;
    message.tag_id = tag;
    message.value_2 = 2;
    message.value_3 = 3;
    message.value_4 = value_4;
    message.value_5 = 5;
    message.debug_label = std::move(labels);
    return message;
}

tl::dispatch_t dispatch(std::uint64_t tag)
{
    tl::dispatch_t message;
    message.tag_id = tag;
    // value_3 is left unset and has to come out as 0 between -2 and 4.
    message.value_2 = -2;
    message.value_4 = 4;
    message.debug_label = {"d"};
    return message;
}

// events and warnings are compared for every case, so an empty list checks that there were none.
// check may be null where those two say enough.
struct edge_case_t {
    const char* name;
    std::vector<message_t> messages;
    std::vector<std::string> events;
    std::vector<warning_t> warnings;
    std::function<void(const pass_two_sink_t&)> check;
};

const std::vector<edge_case_t> edge_cases{
    {"a render pass gathers its continuations until the frame",
     {version_0, tl::submit_t{50, 1, 2}, begin(9, 1, {"a"}), tl::continue_renderpass_t{9, 2, {"b"}},
      tl::continue_renderpass_t{9, 3, {"c", "d"}}, tl::frame_t{7, 8, 60}},
     {"31@50", "32@50 tag 9", "30@60"},
     {},
     [](const pass_two_sink_t& sink) {
         // The value_4 fields add up, 1 + 2 + 3 = 6, and labels join in order of arrival. The
         // Frame closes the render pass, which is queued ahead of it with the Submit's time 50,
         // not the Frame's 60.
         const auto render_pass = sink.events_of<events::render_pass_event_t>().at(0);
         EXPECT_EQ(render_pass.values, (std::array<std::uint32_t, 4>{2, 3, 6, 5}));
         EXPECT_EQ(render_pass.debug_labels, (std::vector<std::string>{"a", "b", "c", "d"}));
         const auto submit = sink.events_of<events::submit_event_t>().at(0);
         EXPECT_EQ(submit.value, 1);
         EXPECT_EQ(submit.submit_id, 2);
         EXPECT_EQ(submit.gpu_timestamp, 50);
         const auto frame = sink.events_of<events::frame_event_t>().at(0);
         EXPECT_EQ(frame.frame_id, 7);
         EXPECT_EQ(frame.value, 8);
         EXPECT_EQ(frame.gpu_timestamp, 60);
     }},
    {"continuations add modulo 2^32",
     {version_0, begin(1, 0xFFFFFFFF), tl::continue_renderpass_t{1, 2, {}}},
     {"32@0 tag 1"},
     {},
     [](const pass_two_sink_t& sink) { EXPECT_EQ(sink.events_of<events::render_pass_event_t>().at(0).values[2], 1u); }},
    {"a continuation of another tag is skipped with one warning; the open render pass keeps its values",
     {version_0, tl::submit_t{5, 0, 0}, begin(9, 1), tl::continue_renderpass_t{8, 2, {"x"}},
      tl::continue_renderpass_t{8, 2, {"x"}}},
     {"31@5", "32@5 tag 9"},
     {skipped},
     [](const pass_two_sink_t& sink) {
         // The processor reports both continuations, and the sink lists equal warnings once: two
         // calls, one entry.
         EXPECT_EQ(sink.warning_calls, 2u);
         EXPECT_EQ(sink.events_of<events::render_pass_event_t>().at(0).values[2], 1u);
         EXPECT_TRUE(sink.events_of<events::render_pass_event_t>().at(0).debug_labels.empty());
     }},
    {"a continuation without an open render pass is skipped",
     {version_0, tl::continue_renderpass_t{1, 1, {}}},
     {},
     {skipped},
     nullptr},
    {"a Header of version 1 stops the channel with a warning that names no version",
     {tl::header_t{1}, tl::submit_t{5, 0, 0}, dispatch(1)},
     {},
     {{tessly_version_warning_title, tessly_version_warning_text, warning_category_t::tessly_timeline,
       warning_severity_t::low}},
     nullptr},
    {"work items before any submission are stamped 0; dispatches do not close the render pass",
     {tl::device_metadata_t{1, 2, 3, 4, 5, "gpu"}, version_0, dispatch(1), begin(2, 0), dispatch(3),
      tl::trace_rays_t{{4, 1, 2, 3, {}}}, tl::submit_t{70, 0, 0}, dispatch(5)},
     {"33@0 tag 1", "33@0 tag 3", "34@0 tag 4", "32@0 tag 2", "31@70", "33@70 tag 5"},
     {},
     [](const pass_two_sink_t& sink) {
         // Render pass 2 opens before dispatch 3 but is queued after the trace rays, when the
         // Submit closes it. It keeps time 0, since the Submit's 70 applies only to what follows;
         // dispatch 5 is the first work stamped with it.
         const auto first = sink.events_of<events::dispatch_event_t>().at(0);
         EXPECT_EQ(first.values, (std::array<std::int64_t, 3>{-2, 0, 4}));
         EXPECT_EQ(first.debug_labels, std::vector<std::string>{"d"});
     }},
    {"transfers and builds keep their type codes",
     {version_0, tl::submit_t{3, 0, 0}, tl::image_transfer_t{{1, -1, 4, {"i"}}}, tl::buffer_transfer_t{{2, 0, 2, {}}},
      tl::acceleration_structure_build_t{{3, 0, 2, {}}}, tl::acceleration_structure_transfer_t{{4, 0, 3, {}}}},
     {"31@3", "35@3 tag 1", "36@3 tag 2", "37@3 tag 3", "38@3 tag 4"},
     {},
     [](const pass_two_sink_t& sink) {
         // Codes pass through as numbers. 4 for images, 2 for buffers and 3 for structure
         // transfers are the highest accepted; the failure test uses the next one up for each.
         EXPECT_EQ(sink.events_of<events::image_transfer_event_t>().at(0).type, 4u);
         EXPECT_EQ(sink.events_of<events::image_transfer_event_t>().at(0).value, -1);
         EXPECT_EQ(sink.events_of<events::acceleration_structure_transfer_event_t>().at(0).type, 3u);
     }},
    {"attachments become their 64-bit values",
     {version_0,
      [] {
          auto message = begin(1, 0);
          message.attachments = {{1, 2, true, false, true},
                                 {0, 9, false, true, false},
                                 {2, 0, true, true, false},
                                 {3, 0, true, true, true}};
          return message;
      }()},
     {"32@0 tag 1"},
     {},
     [](const pass_two_sink_t& sink) {
         const auto attachments = sink.events_of<events::render_pass_event_t>().at(0).attachments;
         ASSERT_EQ(attachments.size(), 4u);
         // The low 32 bits hold a code: type 0 gives 0 and drops its index 9, type 1 gives index +
         // 3, so 2 becomes 5, and types 2 and 3 give 1 and 2. Bit 32 is set when the first flag is
         // false, bit 40 when the second is false and bit 48 when the third is true. The first
         // entry has true, false, true, hence bits 40 and 48.
         EXPECT_EQ(attachments[0], events::render_pass_attachment_t::from_value(0x0001010000000005));
         EXPECT_EQ(attachments[1], events::render_pass_attachment_t::from_value(0x0000000100000000));
         EXPECT_EQ(attachments[2], events::render_pass_attachment_t::from_value(1));
         EXPECT_EQ(attachments[3], events::render_pass_attachment_t::from_value(0x0001000000000002));
     }},
};

TEST(estate_tessly_timeline, edge_cases)
{
    for (const auto& c : edge_cases) {
        SCOPED_TRACE(c.name);
        pass_two_sink_t sink;
        visit_all(sink, c.messages);
        EXPECT_EQ(describe(sink), c.events);
        EXPECT_EQ(sink.warnings, c.warnings);
        if (c.check) {
            c.check(sink);
        }
    }
}

TEST(estate_tessly_timeline, attachment_value_bits)
{
    EXPECT_EQ(convert_attachment({1, 2, true, false, true}), 0x0001010000000005u);
    // The indexed colour code wraps in 32 bits.
    EXPECT_EQ(convert_attachment({1, 0xFFFFFFFE, true, true, false}), 1u);
}

// Broken instrumentation data ends the channel: nothing of the offending
// record is queued, a render pass closed before it stays queued.
TEST(estate_tessly_timeline, out_of_order_and_out_of_range_records_fail)
{
    struct failure_case_t {
        const char* name;
        std::vector<message_t> messages;
        const char* failure;
        std::vector<std::string> events;
    };
    // A Header of an unsupported version counts as parsed too, so a second one fails even after
    // the channel has stopped. Device metadata may come before the Header, as an edge case above
    // shows, but a Submit may not.
    const std::vector<failure_case_t> cases{
        {"a record before the Header", {tl::submit_t{}}, "header_parsed", {}},
        {"a second Header", {version_0, tl::header_t{1}}, "!header_parsed", {}},
        {"a second Header after an unsupported one", {tl::header_t{3}, tl::header_t{0}}, "!header_parsed", {}},
        {"ImageTransferType 5", {version_0, tl::image_transfer_t{{1, 0, 5, {}}}}, "invalid ImageTransferType", {}},
        {"BufferTransferType 3", {version_0, tl::buffer_transfer_t{{1, 0, 3, {}}}}, "invalid BufferTransferType", {}},
        {"AccelerationStructureBuildType -1",
         {version_0, tl::acceleration_structure_build_t{{1, 0, -1, {}}}},
         "invalid AccelerationStructureBuildType",
         {}},
        {"AccelerationStructureTransferType 4",
         {version_0, tl::acceleration_structure_transfer_t{{1, 0, 4, {}}}},
         "invalid AccelerationStructureTransferType",
         {}},
        {"RenderpassAttachmentType 4 after an open render pass",
         {version_0, begin(1, 0),
          [] {
              // The first attachment is valid, yet nothing of render pass 2 is queued. Render pass
              // 1 is closed and queued before the new one's attachments are converted, so it
              // survives the failure.
              auto message = begin(2, 0);
              message.attachments = {{0, 0, false, false, false}, {4, 0, false, false, false}};
              return message;
          }()},
         "invalid RenderpassAttachmentType",
         {"32@0 tag 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the try block so that the events queued before the exception can still
        // be read.
        pass_two_sink_t sink;
        try {
            visit_all(sink, c.messages);
            ADD_FAILURE() << "no failure";
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), c.failure);
        }
        EXPECT_EQ(describe(sink), c.events);
    }
}

// The channel's bytes: Header, Submit, Dispatch, framed as the layer
// writes them.
std::vector<std::uint8_t> channel_bytes()
{
    using testing::protobuf_writer_t;
    std::vector<std::uint8_t> stream;
    const auto add = [&](const protobuf_writer_t& record) {
        const auto frame = testing::tessly_record_frame(record.data());
        stream.insert(stream.end(), frame.begin(), frame.end());
    };
    // An empty Header message means version 0, the protobuf default. Its payload is a tag byte and
    // a zero length, so the frame is a four-byte length word plus two bytes.
    add(protobuf_writer_t().message(1, protobuf_writer_t()));
    add(protobuf_writer_t().message(4, protobuf_writer_t().varint(1, 900).varint(3, 4)));
    // Still open when the dispatch arrives, so tag 11 comes out after tag 12, once the Frame
    // closes it.
    add(protobuf_writer_t().message(5, protobuf_writer_t().varint(1, 11).varint(4, 1)));
    add(protobuf_writer_t().message(7, protobuf_writer_t().varint(1, 12).string(5, "dispatch")));
    add(protobuf_writer_t().message(3, protobuf_writer_t().varint(1, 1).varint(3, 950)));
    return stream;
}

// A stream ending inside a frame leaves a warning at the end; one ending at
// a frame boundary none. The bytes split anywhere give the same events.
TEST(estate_tessly_timeline, the_channel_split_anywhere_and_its_unfinished_tail)
{
    const auto stream = channel_bytes();
    const auto run = [](std::span<const std::uint8_t> bytes, const std::vector<std::size_t>& cuts) {
        no_state_t state;
        pass_two_sink_t sink;
        estate_tessly_timeline_t<no_state_t, pass_two_sink_t> processor(state, sink);
        testing::feed_in_chunks(processor, bytes, cuts);
        return std::pair(describe(sink), sink.warnings);
    };
    const auto whole = run(stream, {});
    EXPECT_EQ(whole.first, (std::vector<std::string>{"31@900", "33@900 tag 12", "32@900 tag 11", "30@950"}));
    EXPECT_TRUE(whole.second.empty());
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_EQ(run(stream, {cut}), whole) << "cut at " << cut;
    }

    const warning_t buffered{tessly_buffered_bytes_title, tessly_buffered_bytes_text,
                             warning_category_t::tessly_timeline, warning_severity_t::low};
    // 1 ends inside the first length word, 4 right after it, 5 within the Header's payload and 7
    // one byte into the second frame.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{7}, stream.size() - 1}) {
        EXPECT_EQ(run(std::span(stream).first(cut), {}).second, std::vector{buffered}) << "ends after " << cut;
    }
    // The Header's frame is 6 bytes: ending there is ending at a boundary.
    EXPECT_TRUE(run(std::span(stream).first(6), {}).second.empty());
}

// Both passes over the same bytes tell the same story; the tessly channel
// never cuts its frames.
TEST(estate_tessly_timeline, pass_one_observes_what_pass_two_queues)
{
    auto stream = channel_bytes();
    stream.push_back(3); // an unfinished length word: a warning in both passes
    no_state_t state;
    pass_one_sink_t one;
    estate_tessly_timeline_t<no_state_t, pass_one_sink_t> first(state, one);
    // 10 falls inside the Submit's frame and 30 inside the dispatch's length word, while pass two
    // gets the bytes in one piece, so agreement must not depend on the chunks.
    testing::feed_in_chunks(first, stream, {10, 30});
    pass_two_sink_t two;
    estate_tessly_timeline_t<no_state_t, pass_two_sink_t> second(state, two);
    testing::feed_in_chunks(second, stream, {});
    // No definition records are expected from this channel, hence the 0.
    testing::expect_passes_agree(one, two, 0);
    EXPECT_EQ(two.warning_calls, 1u);
    EXPECT_TRUE(one.cuts.empty());
}

// Once the Header is rejected, later chunks are not even parsed: bytes
// that would fail to decode pass unnoticed.
TEST(estate_tessly_timeline, an_unsupported_version_ignores_the_rest_of_the_channel)
{
    using testing::protobuf_writer_t;
    const auto header =
        testing::tessly_record_frame(protobuf_writer_t().message(1, protobuf_writer_t().varint(1, 2)).data());
    // A complete frame: length 2, low byte first, then two bytes that cannot form a protobuf tag,
    // as both have the continuation bit set and nothing follows.
    const std::vector<std::uint8_t> garbage{0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    no_state_t state;
    pass_two_sink_t sink;
    estate_tessly_timeline_t<no_state_t, pass_two_sink_t> processor(state, sink);
    processor.consume(header.data(), header.size());
    EXPECT_NO_THROW(processor.consume(garbage.data(), garbage.size()));
    processor.finish();
    // The single warning is the one about the version; finish adds none for the ignored bytes.
    EXPECT_EQ(sink.warnings.size(), 1u);
    EXPECT_TRUE(sink.events.empty());
}

// The records protoc encoded from their text form, as the GPU layer frames
// them; the open enumeration's value 7 near the end is rejected.
TEST(estate_tessly_timeline, records_encoded_by_protoc)
{
    // Without the variable the path starts at the working directory. A file that cannot be opened
    // reads as no bytes, which the assertion below reports before the processor runs.
    const char* root = std::getenv("VANTOR_SOURCE_DIR");
    std::ifstream in(std::filesystem::path(root != nullptr ? root : ".") /
                         "modules/data-source/tests/fixtures/tessly_timeline/records.bin",
                     std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(bytes.empty());
    no_state_t state;
    pass_two_sink_t sink;
    estate_tessly_timeline_t<no_state_t, pass_two_sink_t> processor(state, sink);
    try {
        processor.consume(bytes.data(), bytes.size());
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "invalid ImageTransferType");
    }
    // Events queued before the failure remain. Render pass 9 comes just before the Frame at 1000
    // that closes it, with the time of the Submit at 50. finish is not called here, so none of
    // these depend on it.
    EXPECT_EQ(describe(sink),
              (std::vector<std::string>{"31@50", "33@50 tag 10", "34@50 tag 11", "35@50 tag 12", "36@50 tag 13",
                                        "37@50 tag 14", "38@50 tag 15", "32@50 tag 9", "30@1000", "31@1100"}));
    const auto render_pass = sink.events_of<events::render_pass_event_t>().at(0);
    EXPECT_EQ(render_pass.values, (std::array<std::uint32_t, 4>{1920, 1080, 2, 2}));
    EXPECT_EQ(render_pass.debug_labels, (std::vector<std::string>{"shadow", "pass", "more"}));
    EXPECT_EQ(render_pass.attachments, (std::vector{events::render_pass_attachment_t::from_value(0x0001010000000005),
                                                    events::render_pass_attachment_t::from_value(0x0000000100000002)}));
    // The largest signed 64-bit value, and -5 below, check that wide and negative numbers survive
    // decoding unchanged.
    EXPECT_EQ(sink.events_of<events::trace_rays_event_t>().at(0).values[2], 9223372036854775807);
    EXPECT_EQ(sink.events_of<events::buffer_transfer_event_t>().at(0).value, -5);
    EXPECT_TRUE(sink.warnings.empty());
}

} // namespace
} // namespace vantor::ozqformat::external
