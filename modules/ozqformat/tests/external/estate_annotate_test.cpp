/*
 * Feeds hand-built annotation streams to estate_annotate_t and checks what comes out. The builders
 * put a stream together from a header and records; run() sends the same bytes through a pass-one
 * and a pass-two processor, each with its own recording sink. describe() turns the pass-two events
 * into text for exact comparison, the pass-one sink shows the cuts where pieces of the stream end,
 * and expect_passes_agree compares the two. The tests of failures and buffering drive a processor
 * directly, since they look at a single call or at its buffer.
 */
#include "ozqformat/external/estate_annotate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/codec/packed_int.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "testing/codec_failure.hpp"
#include "testing/external_pass_comparison.hpp"

namespace vantor::ozqformat::external {
namespace {

using capture::clock_source_t;
using capture::timestamp_tuple_t;
using state::external_protocol_t;
using bytes_t = std::vector<std::uint8_t>;

using pass_one_sink_t = testing::pass_one_recording_sink_t<timestamp_tuple_t>;
using pass_two_sink_t = testing::pass_two_recording_sink_t<timestamp_tuple_t, events::event_variant_t>;

// Pass two's state as the processor reaches it: the database writer's
// counter definitions.
struct writer_state_t {
    // Just the path the processor takes, writer().counter_key_registry(). The registry outlives
    // the processor inside run_t, so a test can look at the definitions afterwards.
    struct writer_t {
        db::counter_key_registry_t registry;
        db::counter_key_registry_t& counter_key_registry() noexcept { return registry; }
    };
    writer_t& writer() noexcept { return writer_; }
    writer_t writer_;
};
// Pass one gets this empty type, so it must compile and work without asking anything of the state.
struct no_state_t {};

constexpr timestamp_tuple_t at(std::uint64_t value)
{
    return {clock_source_t::monotonic, value};
}

// Little builders of the wire format.
void put_u32(bytes_t& out, std::uint32_t value)
{
    // Little-endian, lowest byte first: 200 becomes C8 00 00 00.
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void put_packed(bytes_t& out, std::int64_t value)
{
    // The buffer has room for the longest number, and only as many bytes as pack_packed_int
    // reports are appended: 1000 takes two, E8 07.
    std::uint8_t packed[codec::max_packed_int_size];
    out.insert(out.end(), packed, packed + codec::pack_packed_int(value, packed));
}

bytes_t header(std::uint32_t tid, std::uint32_t pid, bool reserved_byte = false)
{
    bytes_t out;
    put_u32(out, tid);
    put_u32(out, pid);
    if (reserved_byte) {
        // Lies outside the record types 1 to 16, so a decoder that did not skip this byte would
        // take it for an invalid record and raise the warning.
        out.push_back(0xEE);
    }
    return out;
}

// The length counts the payload alone, not the type and length bytes before it: a payload of 5
// bytes makes a record of 10.
bytes_t record(std::uint8_t type, const bytes_t& payload)
{
    bytes_t out{type};
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A payload of packed integers.
bytes_t packed(std::initializer_list<std::int64_t> values)
{
    bytes_t out;
    for (const std::int64_t value : values) {
        put_packed(out, value);
    }
    return out;
}

bytes_t operator+(bytes_t a, const bytes_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives pid/tid, such as 200/100; an unknown pid shows as "?" and a missing task as "-", so the
// two cases stay apart in the expected lines.
std::string task_text(const std::optional<task_id_t>& task)
{
    if (!task) {
        return "-";
    }
    return (task->pid ? std::to_string(*task->pid) : std::string("?")) + "/" + std::to_string(task->tid);
}

std::string list(const std::vector<std::uint32_t>& uids)
{
    std::string text = "[";
    for (const std::uint32_t uid : uids) {
        // Text longer than the opening bracket already holds a number, so a comma goes first: 28
        // and 29 give [28,29], no uids give [].
        text += (text.size() > 1 ? "," : "") + std::to_string(uid);
    }
    return text + "]";
}

std::string hex(std::uint32_t value)
{
    std::ostringstream out;
    out << std::hex << std::uppercase << value;
    return out.str();
}

// One line per event: its time (clock.value), kind, task and fields.
std::string describe(const timestamp_tuple_t& time, const events::event_variant_t& event)
{
    // The number after # is the alternative's position in event_variant_t, so reordering the
    // variant changes the expected lines. An event without a time shows the default tuple, as 0.0.
    std::string line = std::to_string(static_cast<int>(time.clock_source)) + "." + std::to_string(time.value) + " #" +
                       std::to_string(event.index()) + " ";
    std::visit(
        [&](const auto& e) {
            using event_t = std::decay_t<decltype(e)>;
            // The chain has to be if constexpr: the event types have different fields, and the
            // branches for the other types must be discarded rather than compiled.
            if constexpr (std::is_same_v<event_t, events::annotation_text_event_t>) {
                line += task_text(e.task) + " set " + std::to_string(e.channel_set) + " ch " +
                        std::to_string(e.channel) + " " + hex(e.colour) + " '" + e.text + "'";
            } else if constexpr (std::is_same_v<event_t, events::annotation_text_name_channel_event_t>) {
                line += task_text(e.task) + " set " + std::to_string(e.channel_set) + " ch " +
                        std::to_string(e.channel) + " group " + std::to_string(e.group) + " '" + e.name + "'";
            } else if constexpr (std::is_same_v<event_t, events::annotation_text_name_group_event_t>) {
                line += task_text(e.task) + " group " + std::to_string(e.group) + " '" + e.name + "'";
            } else if constexpr (std::is_same_v<event_t, events::annotation_visual_event_t>) {
                line += task_text(e.task) + " '" + e.text + "' " + std::to_string(e.image.size()) + " bytes";
            } else if constexpr (std::is_same_v<event_t, events::annotation_bookmark_event_t>) {
                line += task_text(e.task) + " " + hex(e.colour) + " '" + e.text + "'";
            } else if constexpr (std::is_same_v<event_t, events::counter_event_t>) {
                line += task_text(e.task) + " key " + std::to_string(e.key) + " kind " +
                        std::to_string(static_cast<int>(e.key_kind)) + " value " + std::to_string(e.value) +
                        (e.device_no ? " cpu" : "");
            } else if constexpr (std::is_same_v<event_t, events::activity_switch_event_t>) {
                line += task_text(e.task) + " key " + std::to_string(e.key) + " slot " + std::to_string(e.slot);
            } else if constexpr (std::is_same_v<event_t, events::activity_stop_event_t>) {
                line += task_text(e.task) + " key " + std::to_string(e.key);
            } else if constexpr (std::is_same_v<event_t, events::cam_track_definition_event_t>) {
                line += task_text(e.task) + " view " + std::to_string(e.view) + " track " + std::to_string(e.track) +
                        " parent " + std::to_string(e.parent_track) + " '" + e.name + "'";
            } else if constexpr (std::is_same_v<event_t, events::cam_view_definition_event_t>) {
                line += task_text(e.task) + " view " + std::to_string(e.view) + " '" + e.name + "'";
            } else if constexpr (std::is_same_v<event_t, events::cam_job_event_t>) {
                line += task_text(e.task) + " view " + std::to_string(e.view) + " job " + std::to_string(e.job) +
                        " track " + std::to_string(e.track) + " dur " + std::to_string(e.duration) + " " +
                        hex(e.colour) + " aux " + std::to_string(e.aux_value) + " deps " + list(e.dependencies) + " '" +
                        e.name + "' '" + e.second_text + "'";
            } else if constexpr (std::is_same_v<event_t, events::cam_job_start_event_t>) {
                line += task_text(e.task) + " view " + std::to_string(e.view) + " job " + std::to_string(e.job) +
                        " track " + std::to_string(e.track) + " " + hex(e.colour) + " '" + e.name + "'";
            } else if constexpr (std::is_same_v<event_t, events::cam_job_dependencies_event_t>) {
                // The track field of this event carries the job depended on, hence " on" instead
                // of " track".
                line += task_text(e.task) + " view " + std::to_string(e.view) + " job " + std::to_string(e.job) +
                        " on " + std::to_string(e.track) + " deps " + list(e.dependencies);
            } else if constexpr (std::is_same_v<event_t, events::cam_job_stop_event_t>) {
                line += task_text(e.task) + " view " + std::to_string(e.view) + " job " + std::to_string(e.job);
            } else {
                // An event type without a branch still gives a line, so it cannot slip past a
                // comparison with the expected text.
                line += "?";
            }
        },
        event);
    return line;
}

std::vector<std::string> describe(const pass_two_sink_t& sink)
{
    std::vector<std::string> lines;
    for (const auto& queued : sink.events) {
        lines.push_back(describe(queued.timestamp, queued.event));
    }
    return lines;
}

struct run_t {
    pass_one_sink_t one;
    pass_two_sink_t two;
    writer_state_t state;
};

// Both passes over the bytes, fed in the chunks the cuts make.
run_t run(const bytes_t& bytes, external_protocol_t protocol = external_protocol_t::annotate_1,
          const std::vector<std::size_t>& cuts = {})
{
    run_t r;
    no_state_t none;
    // Pass one sees all the bytes before pass two starts, and each has its own processor and sink,
    // so neither can lean on what the other buffered.
    estate_annotate_t<no_state_t, pass_one_sink_t> one(none, r.one, protocol);
    testing::feed_in_chunks(one, bytes, cuts);
    estate_annotate_t<writer_state_t, pass_two_sink_t> two(r.state, r.two, protocol);
    testing::feed_in_chunks(two, bytes, cuts);
    return r;
}

// The issue's own bytes: a version-1 header of tid 100, pid 200 and one
// text record at 1000 on channel 1.
const bytes_t hi{0x64, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x01,
                 0x05, 0x00, 0x00, 0x00, 0xE8, 0x07, 0x01, 0x68, 0x69};

// Traced through the bytes: the length 5 covers E8 07 for time 1000, 01 for channel 1, and 68 69
// for the text. The record has no colour field, so the event gets FFD0D0D0. The cuts fall at 8,
// after tid and pid, and at 18, after 5 bytes of type and length and 5 of payload.
TEST(estate_annotate, a_text_record_becomes_one_text_event_of_the_channel_thread)
{
    const run_t r = run(hi);
    EXPECT_THAT(describe(r.two), ::testing::ElementsAre("4.1000 #3 200/100 set 1 ch 1 FFD0D0D0 'hi'"));
    testing::expect_passes_agree(r.one, r.two, 0);
    // The header is a piece of its own, without a time; the record ends the
    // next.
    EXPECT_EQ(r.one.cuts, (std::vector<pass_one_sink_t::cut_t>{{8, std::nullopt}, {18, std::nullopt}}));
    EXPECT_TRUE(r.two.warnings.empty());
}

// Every record type with its fields in wire order (CAM types 11, 12 and 14
// read view, then track, parent or job first; type 15's fourth field is
// the job depended on), decoded alike whole, at every 2-way split and byte
// by byte. Definitions of tracks and views carry the latest time, which
// counter values and activities leave alone.
TEST(estate_annotate, every_record_type_decodes_alike_however_the_stream_is_split)
{
    // The fourth byte becomes the top one and the first three follow in wire order.
    const bytes_t colour{0x11, 0x22, 0x33, 0x44}; // 0x44112233
    // Decoded as annotate_3, so the header has its reserved byte. Type 8 has no record here; its
    // definitions go to the registry and have a test of their own.
    bytes_t stream = header(7, 6, true);
    const auto add = [&](std::uint8_t type, const bytes_t& payload) { stream = stream + record(type, payload); };
    add(13, packed({5}) + bytes_t{'V', 0});                    // view before any time: none
    add(1, packed({1000, 2}) + bytes_t{'a', 'b', 0});          // final NUL dropped
    add(2, packed({1001, 3}) + colour + bytes_t{'c', 0, 'd'}); // inner NUL kept
    add(3, packed({1002, 4, 9}) + bytes_t{'n'});
    add(4, packed({1003, 9}) + bytes_t{'g', 0});
    // The text ends at the first NUL and the bytes after it are the image, its closing 0x00
    // included: 3 bytes.
    add(5, packed({1004}) + bytes_t{'p', 'i', 'c', 0, 0x89, 0x50, 0x00});
    add(6, packed({1005}) + bytes_t{0}); // empty text
    add(7, packed({1006}) + colour + bytes_t{'b'});
    add(9, packed({5000, 0, 33, -12})); // later, leaves latest at 1006
    // Slot 3 gives a switch event, and 0 in the next record a stop event. The last number is the
    // event's own thread; it is used instead of the header's tid, and the pid is then unknown.
    add(10, packed({5001, 0, 33, 3, 4242}));
    add(10, packed({5002, 0, 33, 0, 4242}));
    add(11, packed({5, 20, 10}) + bytes_t{'T'}); // view, track, parent
    // After the view come job 30, track 20, time 2000 and duration 500; behind the colour come aux
    // -1, the count 2, the two dependencies and the name.
    add(12, packed({5, 30, 20, 2000, 500}) + colour + packed({-1, 2, 28, 29}) + bytes_t{'j'});
    add(14, packed({5, 31, 20, 2100}) + colour + bytes_t{'s'});
    add(15, packed({5, 31, 2200, 30, 2, 28, 29}));
    add(16, packed({5, 31, 2300}));
    add(13, packed({6}) + bytes_t{'W'}); // now at the latest, 2300

    // The third line is assembled from parts because a literal converted to std::string would end
    // at its inner NUL.
    const std::vector<std::string> expected{
        "0.0 #16 6/7 view 5 'V'",
        "4.1000 #3 6/7 set 1 ch 2 FFD0D0D0 'ab'",
        std::string("4.1001 #3 6/7 set 1 ch 3 44112233 'c") + '\0' + "d'",
        "4.1002 #4 6/7 set 1 ch 4 group 9 'n'",
        "4.1003 #5 6/7 group 9 'g'",
        "4.1004 #10 6/7 'pic' 3 bytes",
        "4.1005 #2 6/7 FFD0D0D0 ''",
        "4.1006 #2 6/7 44112233 'b'",
        "4.5000 #17 6/7 key 33 kind 0 value -12",
        "4.5001 #1 ?/4242 key 33 slot 3",
        "4.5002 #0 ?/4242 key 33",
        "4.1006 #15 6/7 view 5 track 20 parent 10 'T'",
        "4.2000 #12 6/7 view 5 job 30 track 20 dur 500 44112233 aux -1 deps [28,29] 'j' ''",
        "4.2100 #13 6/7 view 5 job 31 track 20 44112233 's'",
        "4.2200 #11 6/7 view 5 job 31 on 30 deps [28,29]",
        "4.2300 #14 6/7 view 5 job 31",
        "4.2300 #16 6/7 view 6 'W'",
    };
    for (const auto& cuts : testing::split_plans(stream.size())) {
        // The trace names the split position for a single cut, and the number of cuts for the
        // other plans.
        SCOPED_TRACE(::testing::PrintToString(cuts.size() == 1 ? cuts.front() : cuts.size()));
        const run_t r = run(stream, external_protocol_t::annotate_3, cuts);
        ASSERT_EQ(describe(r.two), expected);
        testing::expect_passes_agree(r.one, r.two, 0);
        // The header's piece and one per record, however the bytes came;
        // the definitions of the track and the views end theirs with no time.
        ASSERT_EQ(r.one.cuts.size(), 18u);
        std::size_t untimed = 0;
        for (const auto& cut : r.one.cuts) {
            // Only an explicit default tuple counts; a cut whose timestamp is nullopt compares
            // unequal. The three are the two views of type 13 and the track of type 11.
            untimed += cut.timestamp == timestamp_tuple_t{} ? 1 : 0;
        }
        EXPECT_EQ(untimed, 3u);
    }
}

// A version-1 and a version-3 stream that differ only by the reserved
// header byte decode alike; versions outside 1 to 5 are refused.
TEST(estate_annotate, versions_three_to_five_skip_one_reserved_header_byte)
{
    const bytes_t body = record(6, packed({77}) + bytes_t{'m'});
    for (const auto protocol : {external_protocol_t::annotate_1, external_protocol_t::annotate_2}) {
        EXPECT_THAT(describe(run(header(1, 2) + body, protocol).two),
                    ::testing::ElementsAre("4.77 #2 2/1 FFD0D0D0 'm'"));
    }
    for (const auto protocol :
         {external_protocol_t::annotate_3, external_protocol_t::annotate_4, external_protocol_t::annotate_5}) {
        const run_t r = run(header(1, 2, true) + body, protocol);
        EXPECT_THAT(describe(r.two), ::testing::ElementsAre("4.77 #2 2/1 FFD0D0D0 'm'"));
        // One byte further than the 8 of version 1: the reserved byte belongs to the header's
        // piece and not to the first record.
        EXPECT_EQ(r.one.cuts.front().offset, 9u);
    }
    no_state_t none;
    pass_one_sink_t sink;
    EXPECT_THROW((estate_annotate_t<no_state_t, pass_one_sink_t>(none, sink, external_protocol_t::kovnn_v1)),
                 std::invalid_argument);
}

// A type outside 1 to 16 warns once, in both passes, and silences the
// channel, also in later calls.
TEST(estate_annotate, an_invalid_record_type_warns_once_and_silences_the_channel)
{
    for (const std::uint8_t type : {0, 17}) {
        const bytes_t stream = header(1, 2) + bytes_t{type} + record(1, packed({5, 1}) + bytes_t{'x'});
        // Offset 9 is right behind the bad type byte, so the well-formed text record after it
        // arrives in later calls, split at 12, and must still give no event.
        const run_t r = run(stream, external_protocol_t::annotate_1, {9, 12});
        EXPECT_TRUE(r.two.events.empty());
        EXPECT_EQ(r.two.warning_calls, 1u);
        EXPECT_EQ(r.two.warnings, (std::vector<warning_t>{{"Annotation Error", "Invalid data in annotation stream",
                                                           warning_category_t::annotate, warning_severity_t::high}}));
        testing::expect_passes_agree(r.one, r.two, 0);
    }
}

// Malformed payloads end the generation with a codec failure; an empty
// payload fails on its first number.
TEST(estate_annotate, malformed_payloads_are_codec_failures)
{
    struct case_t {
        const char* name;
        bytes_t records;
        int code;
    };
    // Each 0x80 says that more bytes follow. Ten groups of 7 bits already cover 64 bits, so an
    // eleventh byte is one too many whatever its value.
    const bytes_t eleven(11, 0x80);
    // The payloads break at different points: 0x80 alone promises another byte, a colour has three
    // of its four bytes, the activity named 'a' has one byte of colour. The last case declares
    // 0x7FFFFFFF dependencies and holds one, so reading has to stop at the end of the payload and
    // not at the count.
    const std::vector<case_t> cases{
        {"length 0", record(1, {}), 2},
        {"negative length", bytes_t{1, 0xFF, 0xFF, 0xFF, 0xFF}, 2},
        {"number past the end", record(1, bytes_t{0x80}), 2},
        {"number of 11 bytes", record(1, eleven), 15},
        {"colour cut short", record(7, packed({5}) + bytes_t{1, 2, 3}), 2},
        {"activity colour cut short",
         record(8, packed({1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0}) + bytes_t{1, 2, 3, 4, 'a', 0, 1}), 2},
        {"dependency past the end",
         record(12, packed({5, 30, 20, 2000, 500}) + bytes_t{1, 2, 3, 4} + packed({-1, 0x7FFFFFFF, 28})), 2},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        no_state_t none;
        pass_one_sink_t sink;
        estate_annotate_t<no_state_t, pass_one_sink_t> processor(none, sink, external_protocol_t::annotate_1);
        const bytes_t stream = header(1, 2) + c.records;
        EXPECT_EQ(testing::codec_failure_of([&] { processor.consume(stream.data(), stream.size()); }),
                  (testing::codec_failure_t{c.code, "Invalid encoding in annotation data"}));
    }
}

// A record split over messages is gathered as it arrives: a declared
// length of 2^31 - 1 holds only the bytes received, and an unfinished
// record is dropped at the end without a word.
TEST(estate_annotate, a_huge_declared_length_holds_only_the_bytes_received)
{
    writer_state_t state;
    pass_two_sink_t sink;
    estate_annotate_t<writer_state_t, pass_two_sink_t> processor(state, sink, external_protocol_t::annotate_1);
    bytes_t stream = header(1, 2) + bytes_t{1};
    put_u32(stream, 0x7FFFFFFF);
    processor.consume(stream.data(), stream.size());
    const bytes_t chunk(4096, 'z');
    for (int i = 0; i < 3; ++i) {
        processor.consume(chunk.data(), chunk.size());
    }
    // Header, type and length are already consumed, so the 12288 buffered bytes are payload alone.
    // The capacity must stay below 1 MiB, which a buffer sized from the declared length would
    // exceed by far.
    EXPECT_EQ(processor.buffered_bytes(), 3u * 4096u);
    EXPECT_LT(processor.buffer_capacity(), 1u << 20);
    processor.finish();
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(sink.warnings.empty());
}

// Type 8 defines a counter under its id, kind 0: the first definition of an
// id is kept. Pass one ends its piece with no time, so that pass two
// replays it before the values.
TEST(estate_annotate, counter_definitions_are_kept_first_come)
{
    // Twelve numbers, then the counter's colour, two activities (each a name, a NUL and four
    // colour bytes), then title, name, units and description, each ending in NUL. The eleventh
    // number, 2, is the count of activities.
    const auto definition = [](std::int64_t id, std::int64_t modifier, const std::string& title) {
        return record(8, packed({id, 0, 3, 4, modifier, 2, 3, 1, 0, 1, 2, 0}) + bytes_t{1, 2, 3, 4} +
                             bytes_t{'i', 'd', 'l', 'e', 0, 0x10, 0x20, 0x30, 0x40} + bytes_t{'r', 'u', 'n', 0} +
                             bytes_t{5, 6, 7, 8} + bytes_t(title.begin(), title.end()) +
                             bytes_t{0, 'n', 0, 'u', 0, 'd', 'e', 's', 'c', 0});
    };
    // Id 40 is defined twice with different titles and modifiers, so the entry kept tells which
    // definition won. The final record gives counter 40 the value 7 at time 10.
    const bytes_t stream = header(1, 2) + definition(40, 4, "first") + definition(40, 1, "second") +
                           definition(41, 0, "other") + record(9, packed({10, 0, 40, 7}));
    const run_t r = run(stream);
    // Filled by pass two, which alone received this state. Two entries remain of three
    // definitions, under ids 40 and 41.
    const auto& definitions = r.state.writer_.registry.dynamic_counter_definitions;
    ASSERT_EQ(definitions.size(), 2u);
    const auto& first = definitions.at({40, events::counter_key_kind_t::userspace_annotation_counter});
    const counter_basic_properties_t& basic = first.common.basic_properties;
    EXPECT_EQ(basic.title, "first");
    EXPECT_EQ(basic.name, "n");
    EXPECT_EQ(basic.units, "u");
    EXPECT_EQ(basic.description, "desc");
    // The modifier divides: 4 gives 1/4. Definition 41 has modifier 0, for which 1.0 is expected
    // further down.
    EXPECT_EQ(basic.multiplier, 0.25);
    EXPECT_EQ(basic.counter_class, counter_class_t::activity);
    EXPECT_EQ(basic.counter_display, counter_display_t::maximum);
    EXPECT_EQ(basic.series_composition, series_composition_t::overlay);
    EXPECT_EQ(basic.graph_rendering_type, graph_rendering_type_t::bar);
    EXPECT_TRUE(basic.average_selection);
    EXPECT_TRUE(basic.percentage);
    EXPECT_FALSE(basic.average_cores);
    EXPECT_EQ(basic.colour, 0x04010203u);
    EXPECT_EQ(basic.device_type.basic_device_type, basic_device_type_t::system_wide);
    EXPECT_EQ(basic.is_process_counter, is_process_counter_t::yes);
    ASSERT_EQ(basic.activities.size(), 2u);
    EXPECT_EQ(basic.activities[0].name, "idle");
    EXPECT_EQ(basic.activities[0].colour, 0x40102030);
    EXPECT_EQ(basic.activities[1].name, "run");
    EXPECT_EQ(definitions.at({41, events::counter_key_kind_t::userspace_annotation_counter})
                  .common.basic_properties.multiplier,
              1.0);
    // Definitions give no events of their own; only the value record does.
    EXPECT_THAT(describe(r.two), ::testing::ElementsAre("4.10 #17 2/1 key 40 kind 0 value 7"));
    testing::expect_passes_agree(r.one, r.two, 0);
    ASSERT_EQ(r.one.cuts.size(), 5u);
    // Pieces 1 to 3 are the definitions, the repeated one included, as pass one cuts alike for it.
    // Their explicit default tuple differs from the nullopt of the value record's piece.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(r.one.cuts[i].timestamp, timestamp_tuple_t{});
    }
    EXPECT_EQ(r.one.cuts[4].timestamp, std::nullopt);
}

} // namespace
} // namespace vantor::ozqformat::external
