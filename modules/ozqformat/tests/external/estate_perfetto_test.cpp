/*
 * Runs Perfetto packets, built by hand or encoded as protobuf, through the packet processor and
 * checks what it writes and queues. pass_two_run_t processes its packets in order and then calls
 * finish, where a channel without render stages gets its warning. Definitions go into
 * recording_stream_t through allocate, commit and add_keyed_record_entry, and keyed_hex turns them
 * into text; events, times and warnings collect in the recording sink. Key 0 marks a device, key 1
 * a context and key 2 a queue, and contexts and queues name their parent by uid.
 */
#include "ozqformat/external/estate_perfetto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/codec/packed_int.hpp"
#include "core/codec_error.hpp"
#include "db/db_format.hpp"
#include "testing/codec_failure.hpp"
#include "testing/external_pass_comparison.hpp"
#include "testing/protobuf_writer.hpp"

namespace vantor::ozqformat::external {
namespace {

using namespace ds::perfetto;
using capture::clock_source_t;
using capture::timestamp_tuple_t;
using ::testing::ElementsAre;

// The Perfetto trace stream as the definitions see it: each keyed record's
// bytes as committed, with the space it reserved.
struct recording_stream_t {
    struct record_t {
        std::uint64_t key = 0;
        std::vector<std::uint8_t> bytes;
        std::size_t reserved = 0;
    };

    // One buffer serves every record, so a record has to be committed and added before the next
    // allocation replaces it. The 0xEE fill makes a byte that the encoder counts but does not
    // write show up in the hex instead of passing for a zero.
    std::span<std::uint8_t> allocate(std::uint64_t bound)
    {
        space.assign(bound, 0xEE);
        return space;
    }
    ::vantor::db::chunk_reservation_t commit(std::uint64_t leftover)
    {
        // The encoder reports the space it left unused: a device record reserves 25 bytes, and
        // with 22 left over it commits 3, as in 01 7F 00.
        committed = space.size() - leftover;
        return {offset, committed};
    }
    void add_keyed_record_entry(std::uint64_t key, const ::vantor::db::chunk_reservation_t& place)
    {
        // Copies the bytes because the next allocate overwrites space. commit does not shrink the
        // buffer, so its size is still the reservation.
        records.push_back({key, std::vector<std::uint8_t>(space.begin(), space.begin() + place.size), space.size()});
        offset += place.size;
    }

    std::vector<std::uint8_t> space;
    std::size_t committed = 0;
    std::uint64_t offset = 0;
    std::vector<record_t> records;
};

struct recording_writer_t {
    // Starts on, so a test that wants no output must clear it before the first packet is
    // processed.
    bool cam = true;
    recording_stream_t stream;

    bool cam_enabled() const noexcept { return cam; }
    recording_stream_t& perfetto_trace_stream() noexcept { return stream; }
};

using pass_one_sink_t = testing::pass_one_recording_sink_t<timestamp_tuple_t>;
using pass_two_sink_t =
    testing::pass_two_recording_sink_t<timestamp_tuple_t, events::event_variant_t, recording_writer_t>;

// Each byte becomes two upper-case digits, high half first, with a space between bytes but none at
// the ends: {0x01, 0x7F} gives "01 7F".
std::string hex(std::span<const std::uint8_t> bytes)
{
    std::string out;
    for (const std::uint8_t byte : bytes) {
        static constexpr char digits[] = "0123456789ABCDEF";
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// Keeps the order in which records were added, so comparisons also check that a device precedes
// its contexts and a context its queues.
std::vector<std::string> keyed_hex(const recording_writer_t& writer)
{
    std::vector<std::string> out;
    for (const auto& record : writer.stream.records) {
        out.push_back(std::to_string(record.key) + ": " + hex(record.bytes));
    }
    return out;
}

constexpr timestamp_tuple_t at(std::uint64_t value)
{
    return {clock_source_t::monotonic, value};
}

// A packet that clears its sequence and interns what the render stages
// refer to.
trace_packet_t clearing(std::uint32_t sequence, interned_data_t interned = {})
{
    trace_packet_t packet;
    packet.trusted_packet_sequence_id = sequence;
    // The packet resets the sequence's interned state and also depends on it, so its own entries
    // are the first after the clear. Without entries it leaves the sequence valid but empty.
    packet.sequence_flags = seq_incremental_state_cleared | seq_needs_incremental_state;
    packet.interned_data = std::move(interned);
    return packet;
}

// Sets no sequence flags, so the packet does not ask for interned state and is used even on a
// sequence that was never cleared. Tests that need one without a time, clock or sequence id reset
// that field afterwards.
trace_packet_t stage(std::uint32_t sequence, std::uint64_t time, gpu_render_stage_event_t event)
{
    trace_packet_t packet;
    packet.trusted_packet_sequence_id = sequence;
    packet.timestamp = time;
    packet.timestamp_clock_id = builtin_clock_monotonic_raw;
    packet.gpu_render_stage_event = std::move(event);
    return packet;
}

// The edge case table copies this while it is being initialised. Objects at namespace scope are
// initialised in the order they are defined in the file, so this must stay above the table.
const interned_data_t fragment_queue{{{.iid = 42, .pid = 100, .api = 2}},
                                     {{.iid = 1, .name = "fragment", .category = 0}}};

// Runs the packets through pass two's processor (family 0 unless given).
struct pass_two_run_t {
    // The processor is constructed from sink, and members are built in declaration order, so sink
    // has to stay declared above processor.
    explicit pass_two_run_t(std::int32_t family = 0) : processor(sink, family) {}

    // Takes the vector by value so that process gets mutable packets while a caller's table stays
    // as it was. finish comes last because only then is it known whether the channel had any
    // render stage.
    void run(std::vector<trace_packet_t> packets)
    {
        for (auto& packet : packets) {
            processor.process(packet);
        }
        processor.finish();
    }

    pass_two_sink_t sink;
    estate_perfetto_packet_processor_t<pass_two_sink_t> processor;
};

TEST(estate_perfetto, definition_records_hold_the_packed_fields)
{
    pass_two_run_t r;
    r.run(
        {clearing(1, fragment_queue), stage(1, 1000, {.event_id = 7, .context = 42, .gpu_id = -1, .hw_queue_iid = 1})});
    // Numbers take seven bits per byte, low bits first, and bit 6 of the last byte is the sign.
    // GPU -1 is therefore 7F, and pid 100 (hex 64) needs E4 00, since 64 alone would read back
    // negative. The records are uid, GPU and family; uid, device uid, pid, context and api; uid,
    // context uid, iid, type, name length and name.
    EXPECT_THAT(keyed_hex(r.sink.writer()),
                ElementsAre("0: 01 7F 00", "1: 01 01 E4 00 2A 02", "2: 01 01 01 04 08 66 72 61 67 6D 65 6E 74"));
    const auto events = r.sink.events_of<events::timeline_hw_event_t>();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].queue_uid, 1);
    EXPECT_EQ(events[0].event_id, 7);
    EXPECT_EQ(events[0].sequence_id, 1);
    EXPECT_EQ(events[0].duration, 1);
    EXPECT_EQ(r.sink.timestamps(), std::vector{at(1000)});
    EXPECT_TRUE(r.sink.warnings.empty());
}

// The largest values of every field fit the reserved space, and read back.
TEST(estate_perfetto, worst_case_records_fit_their_space)
{
    // The megabyte name is written whole, so the limit on stage names is not applied by
    // write_definition_record; it has to be applied before the call.
    const std::string name(1 << 20, 'n');
    recording_stream_t stream;
    write_definition_record(stream, hw_device_definition_t{std::numeric_limits<std::uint64_t>::max(),
                                                           std::numeric_limits<std::int64_t>::min(),
                                                           std::numeric_limits<std::int32_t>::min()});
    write_definition_record(stream, hw_context_definition_t{std::numeric_limits<std::uint64_t>::max(),
                                                            std::numeric_limits<std::uint64_t>::max() - 1,
                                                            std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::uint64_t>::max(),
                                                            std::numeric_limits<std::int32_t>::min()});
    write_definition_record(stream, hw_queue_definition_t{std::uint64_t{1} << 63, std::uint64_t{1} << 62,
                                                          std::numeric_limits<std::uint64_t>::max(),
                                                          std::numeric_limits<std::int32_t>::min(), name});
    ASSERT_EQ(stream.records.size(), 3u);
    // At seven bits a byte, a 64-bit number takes up to 10 bytes and a 32-bit one up to 5. The
    // device's fields give 10 + 10 + 5 = 25, the context's three wide and two narrow ones 40, and
    // the queue's three wide ones, its type and a 64-bit name length 30 + 5 + 10 = 45 before the
    // name.
    EXPECT_EQ(stream.records[0].reserved, 25u);
    EXPECT_EQ(stream.records[1].reserved, 40u);
    EXPECT_EQ(stream.records[2].reserved, 45u + name.size());

    // consume_packed_int shortens the span it is given, so the calls must follow the order of
    // writing, and what is left after the length is the name.
    std::span<const std::uint8_t> queue = stream.records[2].bytes;
    EXPECT_EQ(::vantor::codec::consume_packed_int<std::uint64_t>(queue), std::uint64_t{1} << 63);
    EXPECT_EQ(::vantor::codec::consume_packed_int<std::uint64_t>(queue), std::uint64_t{1} << 62);
    EXPECT_EQ(::vantor::codec::consume_packed_int<std::uint64_t>(queue), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(::vantor::codec::consume_packed_int<std::int32_t>(queue), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(::vantor::codec::consume_packed_int<std::uint64_t>(queue), name.size());
    EXPECT_EQ(std::string(queue.begin(), queue.end()), name);

    std::span<const std::uint8_t> context = stream.records[1].bytes;
    EXPECT_EQ(::vantor::codec::consume_packed_int<std::uint64_t>(context), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(::vantor::codec::consume_packed_int<std::uint64_t>(context), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(::vantor::codec::consume_packed_int<std::int32_t>(context), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(::vantor::codec::consume_packed_int<std::uint64_t>(context), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(::vantor::codec::consume_packed_int<std::int32_t>(context), std::numeric_limits<std::int32_t>::min());
    EXPECT_TRUE(context.empty());
}

// A space too small for the payload is a broken invariant, never an
// overrun.
TEST(estate_perfetto, a_record_that_does_not_fit_fails)
{
    std::vector<std::uint8_t> space(3);
    detail::packed_record_cursor_t cursor(space);
    // Uses one of the three bytes. The next value, 2^63 - 1, needs more than the two that remain,
    // and so does the three-byte string, whether or not the failed put wrote anything.
    cursor.put(std::uint64_t{1});
    EXPECT_THROW(cursor.put(std::numeric_limits<std::uint64_t>::max() / 2), assertion_failure_t);
    EXPECT_THROW(cursor.put_bytes("abc"), assertion_failure_t);
}

// One run of the processor on a fresh sink. Each entry needs a check, because the loop calls it
// without testing for an empty function.
struct edge_case_t {
    const char* name;
    std::vector<trace_packet_t> packets;
    std::function<void(const pass_two_sink_t&)> check;
};

const warning_t data_missing{perfetto_warning_title, perfetto_data_missing_text, warning_category_t::corruption,
                             warning_severity_t::low};
const warning_t no_data{perfetto_warning_title, perfetto_no_data_text, warning_category_t::cam,
                        warning_severity_t::low};

// Warnings reach the sink by two routes. Those tied to a point in the stream are queued as events
// with a time and are found here; others, such as no_data, go to sink.warnings and are not
// included.
std::vector<warning_t> warning_events(const pass_two_sink_t& sink)
{
    std::vector<warning_t> found;
    for (const auto& event : sink.events_of<events::warning_event_t<void>>()) {
        found.push_back(event.warning);
    }
    return found;
}

// Asks for incremental state, so it counts as unusable unless a clear came earlier on the same
// sequence, even though it brings entries of its own.
trace_packet_t interning_without_clear(std::uint32_t sequence)
{
    trace_packet_t packet;
    packet.trusted_packet_sequence_id = sequence;
    packet.sequence_flags = seq_needs_incremental_state;
    packet.interned_data = fragment_queue;
    return packet;
}

trace_packet_t timed_packet(std::uint32_t sequence, std::uint64_t time)
{
    trace_packet_t packet;
    packet.trusted_packet_sequence_id = sequence;
    packet.timestamp = time;
    packet.timestamp_clock_id = builtin_clock_monotonic_raw;
    return packet;
}

const std::vector<edge_case_t> edge_cases{
    {"a packet without a sequence id belongs to sequence 0",
     {[] {
         auto packet = stage(0, 10, {.event_id = 1});
         packet.trusted_packet_sequence_id.reset();
         return packet;
     }()},
     [](const pass_two_sink_t& sink) {
         ASSERT_EQ(sink.events_of<events::timeline_hw_event_t>().size(), 1u);
         EXPECT_EQ(sink.events_of<events::timeline_hw_event_t>()[0].sequence_id, 0);
     }},
    {"a bare render stage on an invalid sequence is used; its references take the defaults",
     {stage(3, 10, {.context = 42, .hw_queue_iid = 1, .stage_iid = 1})},
     [](const pass_two_sink_t& sink) {
         // Only the numbers the stage carries itself are known: context 42 is 2A and queue iid 1
         // is 01. The rest takes defaults: pid 0, api 0, queue type 07 and a name of length 0.
         EXPECT_THAT(keyed_hex(sink.writer()), ElementsAre("0: 01 00 00", "1: 01 01 00 2A 00", "2: 01 01 01 07 00"));
         ASSERT_EQ(sink.events_of<events::timeline_hw_event_t>().size(), 1u);
         EXPECT_FALSE(sink.events_of<events::timeline_hw_event_t>()[0].command_kind);
         EXPECT_TRUE(warning_events(sink).empty());
     }},
    {"one warning per run of unusable packets; a usable packet re-arms it",
     {interning_without_clear(5), interning_without_clear(5), timed_packet(6, 20), interning_without_clear(5)},
     [](const pass_two_sink_t& sink) {
         // The first packet warns, the second continues the run silently, the timed one ends the
         // run and the fourth warns again. The usable packet is on sequence 6 and the others on 5,
         // so runs are counted over the whole channel, not per sequence.
         EXPECT_EQ(warning_events(sink), (std::vector{data_missing, data_missing}));
         // The first came before any time, the second at the last one.
         EXPECT_EQ(sink.timestamps(), (std::vector<timestamp_tuple_t>{{}, at(20)}));
     }},
    {"a dropped packet invalidates the sequence until the next clear",
     {clearing(1, fragment_queue),
      [] {
          auto packet = interning_without_clear(1);
          packet.previous_packet_dropped = true;
          return packet;
      }(),
      clearing(1, fragment_queue), stage(1, 30, {.hw_queue_iid = 1})},
     [](const pass_two_sink_t& sink) {
         // The warning comes from the flagged packet itself, which needs the state its own flag
         // invalidates. After the second clear the stage is queued without another one.
         EXPECT_EQ(warning_events(sink), std::vector{data_missing});
         ASSERT_EQ(sink.events_of<events::timeline_hw_event_t>().size(), 1u);
     }},
    {"clock 5 from the sequence's defaults times a render stage without its own clock",
     {[] {
          // The default clock travels with the clearing packet and applies to later packets of
          // sequence 2. Without it, a stage that lacks a clock id fails with "missing timestamp".
          auto packet = clearing(2);
          packet.trace_packet_defaults = trace_packet_defaults_t{builtin_clock_monotonic_raw};
          return packet;
      }(),
      [] {
          auto packet = stage(2, 40, {});
          packet.timestamp_clock_id.reset();
          return packet;
      }()},
     [](const pass_two_sink_t& sink) { EXPECT_EQ(sink.timestamps(), std::vector{at(40)}); }},
    {"durations 0 and 1 are 1; the render pass loses its top byte; only exact \"Labels\" are labels",
     {stage(1, 10, {.duration = 0, .render_pass_handle = 0xFF00000000000010}),
      stage(
          1, 11,
          {.duration = 1,
           .extra_data = {{"Labels", "a"}, {"labels", "b"}, {"LABELS", "c"}, {"Labels", std::nullopt}, {"Labels", "d"}},
           .render_target_handle = 5,
           .command_buffer_handle = 6}),
      stage(1, 12, {.duration = 2})},
     [](const pass_two_sink_t& sink) {
         const auto events = sink.events_of<events::timeline_hw_event_t>();
         ASSERT_EQ(events.size(), 3u);
         EXPECT_EQ(events[0].duration, 1);
         // 0xFF00000000000010 without its top byte is 0x10. A handle the packet does not set comes
         // out as an empty optional.
         EXPECT_EQ(events[0].render_pass, 0x10);
         EXPECT_FALSE(events[0].render_target);
         EXPECT_EQ(events[1].duration, 1);
         // Keys compare with case, and a "Labels" entry without a value adds nothing; the two that
         // remain keep their order.
         EXPECT_EQ(events[1].labels, (std::vector<std::string>{"a", "d"}));
         EXPECT_EQ(events[1].render_target, 5);
         EXPECT_EQ(events[1].command_buffer, 6);
         EXPECT_FALSE(events[1].render_pass);
         EXPECT_EQ(events[2].duration, 2);
     }},
    {"each GPU, context and queue is defined once; a queue iid under another context is another queue",
     {stage(1, 10, {.context = 1, .gpu_id = 0, .hw_queue_iid = 3}),
      stage(1, 11, {.context = 1, .gpu_id = 0, .hw_queue_iid = 3}),
      stage(1, 12, {.context = 2, .gpu_id = 0, .hw_queue_iid = 3}),
      stage(1, 13, {.context = 1, .gpu_id = 1, .hw_queue_iid = 3})},
     [](const pass_two_sink_t& sink) {
         // Uids count from 1 separately for devices, contexts and queues. The second packet
         // repeats the first and writes nothing. The third adds context uid 2 under device 1, and
         // with it queue uid 2, though the iid is 3 again. The fourth is on another GPU, so its
         // context 1 becomes context uid 3 and its queue uid 3.
         EXPECT_THAT(keyed_hex(sink.writer()),
                     ElementsAre("0: 01 00 00", "1: 01 01 00 01 00", "2: 01 01 03 07 00", "1: 02 01 00 02 00",
                                 "2: 02 02 03 07 00", "0: 02 01 00", "1: 03 02 00 01 00", "2: 03 03 03 07 00"));
         std::vector<std::int64_t> queues;
         for (const auto& event : sink.events_of<events::timeline_hw_event_t>()) {
             queues.push_back(event.queue_uid);
         }
         EXPECT_EQ(queues, (std::vector<std::int64_t>{1, 1, 2, 3}));
     }},
    {"a COMPUTE \"fragment\" queue is compute, its stage command still fragment; unknown apis read 0",
     {clearing(1, {{{.iid = 7, .pid = -5, .api = 4}}, {{.iid = 9, .name = "fragment", .category = 2}}}),
      stage(1, 10, {.context = 7, .hw_queue_iid = 9, .stage_iid = 9})},
     [](const pass_two_sink_t& sink) {
         // pid -5 fits one signed byte, 7B, and api 4 reads 0. Category 2 decides the queue type,
         // 00, over the name, while the command kind still follows the name.
         EXPECT_THAT(keyed_hex(sink.writer()),
                     ElementsAre("0: 01 00 00", "1: 01 01 7B 07 00", "2: 01 01 09 00 08 66 72 61 67 6D 65 6E 74"));
         EXPECT_EQ(sink.events_of<events::timeline_hw_event_t>()[0].command_kind,
                   static_cast<std::uint32_t>(render_stage_command_kind_t::fragment));
     }},
    {"after a clear, names interned before it no longer resolve",
     {clearing(1, fragment_queue), clearing(1), stage(1, 10, {.context = 42, .hw_queue_iid = 1, .stage_iid = 1})},
     [](const pass_two_sink_t& sink) {
         EXPECT_THAT(keyed_hex(sink.writer()), ElementsAre("0: 01 00 00", "1: 01 01 00 2A 00", "2: 01 01 01 07 00"));
         EXPECT_FALSE(sink.events_of<events::timeline_hw_event_t>()[0].command_kind);
     }},
    {"a channel without render stages warns at its end",
     {clearing(1, fragment_queue), timed_packet(1, 5)},
     [](const pass_two_sink_t& sink) {
         // Raised by finish, since no packet was a render stage. It lands in sink.warnings and not
         // among the events, which stay empty.
         EXPECT_EQ(sink.warnings, std::vector{no_data});
         EXPECT_TRUE(sink.events.empty());
     }},
};

TEST(estate_perfetto, edge_cases)
{
    for (const auto& c : edge_cases) {
        SCOPED_TRACE(c.name);
        pass_two_run_t r;
        r.run(c.packets);
        c.check(r.sink);
        // One render stage is enough to keep finish from adding the no-data warning. Warnings
        // queued as events are separate and may be present.
        if (!r.sink.events_of<events::timeline_hw_event_t>().empty()) {
            EXPECT_TRUE(r.sink.warnings.empty());
        }
    }
}

// A render stage off MONOTONIC_RAW ends the generation: no clock
// conversion is defined.
// Queues of many contexts named after one long render stage each copy at
// most max_render_stage_name bytes of it, with one warning; the stage is
// still classified by its whole name.
TEST(estate_perfetto, long_render_stage_names_are_cut)
{
    // The name has 5008 bytes, so 50 whole copies would take about 250 KB. A new context makes a
    // new queue even under the same iid, so each packet below defines one.
    const std::string long_name = std::string(5000, 'q') + " compute";
    pass_two_run_t run;
    std::vector<trace_packet_t> packets{clearing(1, {{}, {{.iid = 1, .name = long_name, .category = 0}}})};
    constexpr std::uint64_t contexts = 50;
    for (std::uint64_t context = 0; context < contexts; ++context) {
        packets.push_back(stage(1, 10 + context, {.context = context, .hw_queue_iid = 1, .stage_iid = 1}));
    }
    run.run(std::move(packets));
    std::size_t queue_bytes = 0;
    std::size_t queues = 0;
    for (const auto& record : run.sink.writer().stream.records) {
        if (record.key == 2) {
            queue_bytes += record.bytes.size();
            ++queues;
        }
    }
    EXPECT_EQ(queues, contexts);
    // The 32 bytes on top of each name cover the two uids, the iid, the type and the length, all
    // small here.
    EXPECT_LT(queue_bytes, contexts * (max_render_stage_name + 32));
    EXPECT_EQ(std::count(run.sink.warnings.begin(), run.sink.warnings.end(),
                         warning_t{perfetto_warning_title, perfetto_long_name_text, warning_category_t::cam,
                                   warning_severity_t::low}),
              1);
    EXPECT_EQ(run.sink.events_of<events::timeline_hw_event_t>().size(), contexts);
}

// A clear of a sequence's state costs what the state holds. The work is the
// bucket slots each reset walks: a table emptied in place keeps every bucket
// it grew to, and a sequence that interned many entries once then paid for
// them again at every later clear, entries times clears.
TEST(estate_perfetto, a_clear_costs_what_the_sequence_holds_not_what_it_once_held)
{
    const auto slots_walked = [](std::uint64_t interned, std::uint64_t clears) {
        perfetto_sequence_state_t sequence;
        for (std::uint64_t iid = 0; iid < interned; ++iid) {
            sequence.graphics_contexts[iid] = {1, 2};
            sequence.queue_kinds[iid] = {queue_type_t::other, "s"};
            sequence.stage_commands[iid] = {render_stage_command_kind_t::unrecognised, "s"};
        }
        std::uint64_t walked = 0;
        for (std::uint64_t i = 0; i < clears; ++i) {
            // Counted before the reset, so the first round sees the tables as filling left them
            // and later rounds see what a reset leaves behind.
            walked += sequence.graphics_contexts.bucket_count() + sequence.queue_kinds.bucket_count() +
                      sequence.stage_commands.bucket_count();
            sequence.reset();
        }
        EXPECT_TRUE(sequence.queue_kinds.empty());
        return walked;
    };
    // Four times the entries and four times the clears: four times the work.
    const std::uint64_t small = slots_walked(1000, 1000);
    const std::uint64_t large = slots_walked(4000, 4000);
    // If reset kept the buckets, both factors would multiply and large would be about 16 times
    // small. With fresh tables the filled ones are walked once and each later clear costs a small
    // constant, so growth stays near four; 5 leaves room for the rounding of bucket counts.
    EXPECT_LE(large, 5 * small) << small << " slots, then " << large;
}

TEST(estate_perfetto, a_render_stage_without_a_monotonic_raw_time_is_rejected)
{
    // Has a time but no clock id, and its sequence has no default to supply one; untimed has the
    // clock but no time. Both fail alike.
    auto boottime = stage(1, 10, {});
    boottime.timestamp_clock_id.reset();
    auto untimed = stage(1, 10, {});
    untimed.timestamp.reset();
    for (auto& packet : {boottime, untimed}) {
        pass_two_run_t r;
        // Elements of a braced list are const, so process gets a copy it may change.
        auto copy = packet;
        EXPECT_EQ(testing::codec_failure_of([&] { r.processor.process(copy); }),
                  (testing::codec_failure_t{19, "missing timestamp"}));
    }
}

// The CAM switch off: uids are still counted, nothing is written.
TEST(estate_perfetto, with_cam_output_off_nothing_is_written_but_uids_are_assigned)
{
    pass_two_run_t r;
    r.sink.writer().cam = false;
    // GPU 0, GPU 1 and a second queue on GPU 1 give queue uids 1, 2 and 3. Events carry these uids
    // with output off too, so counting must not depend on a record being written.
    r.run({stage(1, 10, {.gpu_id = 0}), stage(1, 11, {.gpu_id = 1}), stage(1, 12, {.gpu_id = 1, .hw_queue_iid = 4})});
    EXPECT_TRUE(r.sink.writer().stream.records.empty());
    std::vector<std::int64_t> queues;
    for (const auto& event : r.sink.events_of<events::timeline_hw_event_t>()) {
        queues.push_back(event.queue_uid);
    }
    EXPECT_EQ(queues, (std::vector<std::int64_t>{1, 2, 3}));
}

// The same packets through both passes: pass one writes nothing, marks its
// piece for every definition and observes exactly the times pass two
// queues, the warnings' included.
TEST(estate_perfetto, pass_one_observes_what_pass_two_queues)
{
    const std::vector<trace_packet_t> packets{interning_without_clear(1),
                                              clearing(1, fragment_queue),
                                              stage(1, 10, {.context = 42, .hw_queue_iid = 1}),
                                              stage(1, 11, {.context = 42, .hw_queue_iid = 2}),
                                              interning_without_clear(2),
                                              stage(1, 12, {.context = 43, .gpu_id = 3})};
    pass_one_sink_t one;
    estate_perfetto_packet_processor_t<pass_one_sink_t> first(one, 0);
    for (auto packet : packets) {
        first.process(packet);
    }
    first.finish();
    pass_two_run_t two;
    two.run(packets);
    testing::expect_passes_agree(one, two.sink, two.sink.writer().stream.records.size());
    // The first stage writes a device, a context and a queue, the second only a queue for its new
    // iid, and the last, on GPU 3, all three again: 3 + 1 + 3 = 7.
    EXPECT_EQ(two.sink.writer().stream.records.size(), 7u);
    EXPECT_TRUE(one.cuts.empty());
}

// The processor over the channel's bytes, split anywhere, queues the same
// events as over the whole stream.
TEST(estate_perfetto, the_channel_split_anywhere_gives_the_same_events)
{
    using testing::protobuf_writer_t;
    std::vector<std::uint8_t> stream;
    const auto add = [&](const protobuf_writer_t& packet) {
        const auto frame = testing::perfetto_packet_frame(packet.data());
        stream.insert(stream.end(), frame.begin(), frame.end());
    };
    // Fields 10 and 13 are the sequence id and flags, where 3 sets both the cleared and the
    // needs-state bit. Field 12 interns the same context and stage name as fragment_queue.
    add(protobuf_writer_t().varint(10, 1).varint(13, 3).message(
        12, protobuf_writer_t()
                .message(23, protobuf_writer_t().varint(1, 42).varint(2, 100).varint(3, 2))
                .message(24, protobuf_writer_t().varint(1, 1).string(2, "fragment"))));
    // Each stage has its own event id, time and label, so a lost, doubled or reordered packet
    // changes the result. The gpu_id in field 11 is -1 as a ten-byte varint, which gives cuts more
    // places to fall inside a number.
    for (std::uint64_t i = 0; i < 20; ++i) {
        add(protobuf_writer_t()
                .varint(10, 1)
                .varint(8, 1000 + i)
                .varint(58, 5)
                .message(53, protobuf_writer_t()
                                 .varint(1, i)
                                 .varint(2, 3)
                                 .varint(5, 42)
                                 .message(6, protobuf_writer_t().string(1, "Labels").string(2, "l" + std::to_string(i)))
                                 .varint(11, 0xFFFFFFFFFFFFFFFF)
                                 .varint(13, 1)
                                 .varint(14, 1)));
    }
    const auto run = [&](const std::vector<std::size_t>& cuts) {
        struct state_t {
            // Supplies the family, which shows up as the last byte, 04, of the device record.
            std::int32_t gpu_generation() const noexcept { return 4; }
        } state;
        pass_two_sink_t sink;
        estate_perfetto_t<state_t, pass_two_sink_t> processor(state, sink);
        testing::feed_in_chunks(processor, stream, cuts);
        std::vector<std::string> seen = keyed_hex(sink.writer());
        for (const auto& [timestamp, event] : sink.events) {
            // std::get throws if anything but a timeline event was queued, a warning for instance,
            // and labels.at(0) if the label was lost. 99 marks a command kind that did not
            // resolve.
            const auto& hw = std::get<events::timeline_hw_event_t>(event);
            seen.push_back(std::to_string(timestamp.value) + " " + std::to_string(hw.event_id) + " " + hw.labels.at(0) +
                           " " + std::to_string(hw.command_kind.value_or(99)));
        }
        return seen;
    };
    const auto whole = run({});
    // Three definitions come first, then the 20 events.
    ASSERT_EQ(whole.size(), 23u);
    EXPECT_EQ(whole[0], "0: 01 7F 04");
    EXPECT_EQ(whole[3], "1000 0 l0 3");
    // The fixed seed makes a failing trial repeatable. Steps of 1 to 40 bytes can cut inside a
    // frame's header as well as its payload.
    std::mt19937 random(32);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 1 + random() % 40; at < stream.size(); at += 1 + random() % 40) {
            cuts.push_back(at);
        }
        EXPECT_EQ(run(cuts), whole) << "trial " << trial;
    }
    // Cuts at 1 up to size - 1 leave chunks of a single byte, so the processor has to carry each
    // unfinished packet over many calls.
    std::vector<std::size_t> every_byte(stream.size() - 1);
    std::iota(every_byte.begin(), every_byte.end(), 1);
    EXPECT_EQ(run(every_byte), whole);
}

} // namespace
} // namespace vantor::ozqformat::external
