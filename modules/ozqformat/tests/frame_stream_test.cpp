// The frame stream of a data file and the layout of every frame type: files
// built with the test encoder (written from the format's text, not from the
// decoders) are walked by decode_frames and read by the frame decoder.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ozqformat/capture/frame_stream.hpp"
#include "pass_one_test_support.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::ozqformat {
namespace {

using capture::perfprotocol::frame_context_t;
using ::testing::ElementsAre;
using namespace capture::perfprotocol;
using testing::failure_of;
using vantor::testing::append_frame;
using vantor::testing::byte_writer_t;
using vantor::testing::bytes_t;

// Writes every record the decoder hands over as a line of text.
class recording_consumer_t {
public:
    // The gates are computed once from the capture's type and protocol number. A test that wants
    // another version's layout passes another protocol here; the default is the one in
    // perf_properties().
    explicit recording_consumer_t(xml::captured_protocol_t protocol = testing::perf_properties().protocol)
        : gates_(make_frame_format_gates(protocol))
    {}

    // The route by which the capture version reaches the decoder: decode_frames has no version
    // parameter of its own.
    const frame_format_gates_t& frame_format_gates() const { return gates_; }
    void on_summary_message(const frame_context_t&, summary_message_t&& m)
    {
        // Line layout: the three times, then the optional start value or "-" when it is absent,
        // then the attributes in stream order. Repeated keys are kept, so a=1 a=2 shows that
        // neither replaced the other.
        std::string line = "smessage " + std::to_string(m.wallclock_time) + " " + std::to_string(m.boot_time) + " " +
                           std::to_string(m.monotonic_time) + " " +
                           (m.clock_monotonic_start ? std::to_string(*m.clock_monotonic_start) : "-");
        for (const auto& [key, value] : m.attributes) {
            line += " " + key + "=" + value;
        }
        lines.push_back(line);
    }
    void on_summary_core(const frame_context_t&, summary_core_t&& c)
    {
        lines.push_back("core " + std::to_string(c.no) + " " + std::to_string(c.cpuid) + " " + c.name);
    }
    void on_block_counter_frame(const frame_context_t&, std::int32_t cpu, block_counter_reader_t& records)
    {
        std::string line = "block_counter " + std::to_string(cpu);
        // The frame comes as a reader and not as a list, so the records are pulled here until
        // next() returns an empty result. The offset printed after "@" counts from the frame's
        // type byte.
        while (const auto r = records.next()) {
            line += " @" + std::to_string(r->offset) + ":" + std::to_string(r->key) + "=" + std::to_string(r->value);
        }
        lines.push_back(line);
    }
    void on_external_close(const frame_context_t&, std::int32_t fd) { lines.push_back("close " + std::to_string(fd)); }
    void on_external_bytes(const frame_context_t&, std::int32_t fd, std::uint64_t offset,
                           std::span<const std::uint8_t> bytes)
    {
        // The offset is where the bytes start within the frame, again counted from the type byte;
        // the bytes themselves are printed as text.
        lines.push_back("bytes " + std::to_string(fd) + " @" + std::to_string(offset) + " " +
                        std::string(bytes.begin(), bytes.end()));
    }
    void on_pea(const frame_context_t&, std::int32_t key, const ds::perf::perf_event_attr_t& a)
    {
        // The printed fields are spread over the attribute's layout, from config to reserved3 near
        // its end, so a body that was cut or read at a wrong position shows up in the line.
        lines.push_back("pea " + std::to_string(key) + " size " + std::to_string(a.size) + " config " +
                        std::to_string(a.config) + " config1 " + std::to_string(a.config1) + " config2 " +
                        std::to_string(a.config2) + " reserved3 " + std::to_string(a.reserved3));
    }
    void on_keys(const frame_context_t&, const std::vector<std::pair<std::int64_t, std::int32_t>>& pairs)
    {
        std::string line = "keys";
        for (const auto& [id, key] : pairs) {
            line += " " + std::to_string(id) + ":" + std::to_string(key);
        }
        lines.push_back(line);
    }
    void on_tracepoint_format(const frame_context_t&, std::string_view t)
    {
        lines.push_back("tracepoint " + std::string(t));
    }
    void on_memmap(const frame_context_t&, std::int32_t pid, std::int32_t tid, std::string_view maps)
    {
        lines.push_back("memmap " + std::to_string(pid) + " " + std::to_string(tid) + " " + std::string(maps));
    }
    void on_comm(const frame_context_t&, proc_comm_record_t&& r)
    {
        lines.push_back("comm " + std::to_string(r.pid) + " " + std::to_string(r.tid) + " " +
                        (r.ppid ? std::to_string(*r.ppid) : "-") + " image=" + r.image + " comm=" + r.comm);
    }
    const ds::perf::perf_event_attr_t* find_attribute(std::int32_t key) const
    {
        // One key is known and the rest give null, which the decoder reports as code 18 for a
        // legacy_keys record. The pointer refers to this consumer's own member, so it is valid as
        // long as the consumer lives.
        return key == known_key ? &known_attribute : nullptr;
    }
    void on_legacy_keys(const frame_context_t&, const std::vector<std::int32_t>& keys,
                        const ds::perf::perf_read_values_t& values)
    {
        std::string line = "legacy_keys";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Pairs the keys with the ids of the values by position. The bounds check lets a block
            // with fewer values than keys print the bare key instead of reading past the vector.
            line += " " + std::to_string(keys[i]) +
                    (i < values.values.size() ? ":" + std::to_string(values.values[i].id) : "");
        }
        lines.push_back(line);
    }
    void on_online(const frame_context_t&, std::int64_t t, std::int32_t d)
    {
        lines.push_back("online " + std::to_string(t) + " " + std::to_string(d));
    }
    void on_offline(const frame_context_t&, std::int64_t t, std::int32_t d)
    {
        lines.push_back("offline " + std::to_string(t) + " " + std::to_string(d));
    }
    void on_kallsyms(const frame_context_t&, std::string_view t) { lines.push_back("kallsyms " + std::string(t)); }
    void on_counter_entry(const frame_context_t&, std::int64_t t, const proc_counter_entry_t& e)
    {
        lines.push_back("counter " + std::to_string(t) + " " + std::to_string(e.device_no) + " " +
                        std::to_string(e.key) + " " + std::to_string(e.value));
    }
    void on_ftrace_header_page(const frame_context_t&, std::string_view t)
    {
        lines.push_back("header_page " + std::string(t));
    }
    void on_ftrace_header_event(const frame_context_t&, std::string_view t)
    {
        lines.push_back("header_event " + std::string(t));
    }
    void on_metric_event_key(const frame_context_t&, const proc_metric_event_key_record_t& r)
    {
        lines.push_back("metric_event_key " + std::to_string(r.metric_key) + " " + std::to_string(r.event_code) + " " +
                        std::to_string(r.event_key) + " " + std::to_string(static_cast<std::uint32_t>(r.type)));
    }
    void on_module_build_id(const frame_context_t&, std::string name, const build_id_t& id)
    {
        lines.push_back("build_id [" + name + "] " + id.to_hex_string());
    }
    void on_perf_data_block(const frame_context_t&, std::int32_t device, std::uint64_t offset,
                            std::span<const std::uint8_t> block)
    {
        // The size of the block is printed and not its content, so the expected line proves
        // position and length alone.
        lines.push_back("perf_data " + std::to_string(device) + " @" + std::to_string(offset) + " " +
                        std::to_string(block.size()));
    }
    void on_spe_aux(const frame_context_t&, const spe_aux_header_t& h, std::uint64_t position, std::uint64_t left)
    {
        // Two lengths are printed: the one the header declares, and last the bytes really left in
        // the frame, which may be more.
        lines.push_back("spe_aux " + std::to_string(h.device_no) + " " + std::to_string(h.offset) + " " +
                        std::to_string(h.length) + " @" + std::to_string(position) + " " + std::to_string(left));
    }
    void on_sync_point(const frame_context_t&, const sync_thread_header_t& t, const sync_point_record_t& p)
    {
        lines.push_back("sync " + std::to_string(t.freq) + " " + std::to_string(p.clock_monotonic_raw) + " " +
                        std::to_string(p.vcount));
    }
    void on_metadata(const frame_context_t&, std::int32_t key, std::string_view value)
    {
        lines.push_back("metadata " + std::to_string(key) + " " + std::string(value));
    }

    // One entry per callback, in call order, so comparing the vector checks the order of the
    // records as well as their content.
    std::vector<std::string> lines;
    std::int32_t known_key = 7;
    // With ID set and GROUP clear, a legacy_keys block is a value followed by its id, 16 bytes for
    // one key. Tests that need the group layout overwrite read_format before decoding.
    ds::perf::perf_event_attr_t known_attribute{.read_format = ds::perf::perf_format_id};

private:
    frame_format_gates_t gates_;
};

// Decodes a single frame given without its length prefix and returns the recorded lines. The
// consumer is taken by value, so a caller's configured one is not changed, and a decoding failure
// leaves as an exception and fails the test.
std::vector<std::string> decode(const bytes_t& frame, recording_consumer_t consumer = recording_consumer_t())
{
    bytes_t file;
    append_frame(file, frame);
    testing::recording_step_monitor_t progress;
    cancellation_predicate_t cancellation;
    decode_frames(consumer, progress, cancellation, 0, file.data(), file.size());
    return consumer.lines;
}

// Takes a whole file, length prefixes included, unlike decode(), so that a wrong prefix can be
// tested too. The result is the failure's text, "codec N: label" or "assertion: condition", and is
// empty if nothing failed.
std::string decode_failure(const bytes_t& file, recording_consumer_t consumer = recording_consumer_t())
{
    testing::recording_step_monitor_t progress;
    cancellation_predicate_t cancellation;
    return failure_of([&] { decode_frames(consumer, progress, cancellation, 0, file.data(), file.size()); });
}

// Wraps a frame into a file by putting its four-byte length in front.
bytes_t one_frame(const bytes_t& frame)
{
    bytes_t file;
    append_frame(file, frame);
    return file;
}

// Builds a frame by hand from its type byte and raw fields. It is used for layouts that are cut
// short or carry bad tags and counts, where the tests need control over the exact bytes.
bytes_t frame_of(std::uint8_t type, const byte_writer_t& fields)
{
    bytes_t frame{type};
    frame.insert(frame.end(), fields.data().begin(), fields.data().end());
    return frame;
}

TEST(frame_stream, walks_frames_in_order_reports_progress_and_ignores_a_short_tail)
{
    struct case_t {
        const char* name;
        bytes_t file;
        std::vector<std::string> progress;
    };
    bytes_t two_frames;
    // Four bytes of frame (type, key 1, 'a', zero) after four of length: the 8 in the first
    // progress event. The empty frame adds another 4 and ends at 12.
    append_frame(two_frames,
                 vantor::testing::metadata_frame(std::vector<std::pair<std::int32_t, std::string>>{{1, "a"}}));
    append_frame(two_frames, bytes_t{});
    bytes_t with_tail = two_frames;
    // Three bytes cannot hold a length, so the walk ends before them without an error. They still
    // count in the total, which is why the events say 12/15 and never reach 15/15.
    with_tail.insert(with_tail.end(), {1, 2, 3});
    const std::vector<case_t> cases{
        {"an empty file", {}, {}},
        {"three bytes", {1, 2, 3}, {}},
        {"a frame length of 0 and nothing else", {0, 0, 0, 0}, {"progress 4/4"}},
        {"a frame, then an empty one", two_frames, {"progress 8/12", "progress 12/12"}},
        {"the same with three bytes after it", with_tail, {"progress 8/15", "progress 12/15"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recording_consumer_t consumer;
        testing::recording_step_monitor_t progress;
        cancellation_predicate_t cancellation;
        // True means the walk reached its end uncancelled, which holds for the empty file and for
        // a file of three bytes as well.
        EXPECT_TRUE(decode_frames(consumer, progress, cancellation, 0, c.file.data(), c.file.size()));
        EXPECT_EQ(progress.events, c.progress);
    }
}

TEST(frame_stream, cancellation_stops_after_the_current_frame)
{
    bytes_t file;
    for (int i = 0; i < 3; ++i) {
        append_frame(file,
                     vantor::testing::metadata_frame(std::vector<std::pair<std::int32_t, std::string>>{{i, "x"}}));
    }
    recording_consumer_t consumer;
    testing::recording_step_monitor_t progress;
    cancellation_predicate_t cancellation;
    // Cancelled before the walk begins, and still the first frame is decoded and reported. The
    // predicate is therefore looked at after a frame and not before it, and a stop always falls on
    // a frame boundary: 8 of 24 bytes.
    cancellation.cancel();
    EXPECT_FALSE(decode_frames(consumer, progress, cancellation, 0, file.data(), file.size()));
    EXPECT_THAT(consumer.lines, ElementsAre("metadata 0 x"));
    EXPECT_THAT(progress.events, ElementsAre("progress 8/24"));
}

// Every format failure of a data file: exact code and text.
TEST(frame_stream, failure_table)
{
    using namespace vantor::testing;
    struct case_t {
        const char* name;
        bytes_t file;
        std::string failure;
    };
    bytes_t ten_with_nine{10, 0, 0, 0};
    // The prefix says 10 and 9 bytes follow it, so the walk has to fail on the length itself,
    // before any frame decoder runs.
    ten_with_nine.resize(4 + 9, 16);

    // Ten continuation bytes and an eleventh to end them. The eleventh has to be there, as with
    // ten alone the same read would fail with code 2 instead of 15.
    byte_writer_t overlong;
    for (int i = 0; i < 10; ++i) {
        overlong.u8(0x80);
    }
    overlong.u8(0);

    smessage_t converted_canary;
    // The first line end is \r\n where the one-byte-short case in the table has \n, as if a
    // transfer had converted it. The failure text repeats the string that was read, so the
    // expected text contains the same control characters.
    converted_canary.canary = "1\r\n2\r\n3\r4\n\r5";

    ds::perf::perf_event_attr_t attr;
    byte_writer_t long_block;
    // Declares 5 bytes of block and holds 2. The length is a fixed four-byte field, unlike the
    // packed integers around it.
    long_block.packed(0).u32(5).u8(1).u8(2);

    // Size 200: 112 bytes of fields, then 80 the frame does not hold.
    byte_writer_t pea_beyond_frame;
    pea_beyond_frame.packed(0).packed(1).u32(1).u32(200).bytes(bytes_t(112, 0));

    // One of two build id cases: 21 bytes that are all present trip the assertion on the payload
    // size, while a declared length of 20 with a single byte behind it fails in the read, with
    // code 2.
    const std::uint8_t build_id_21[21] = {};
    // The text after the code names the field being read when the frame ran out, so these rows
    // also pin the order of the fields. For the pea of size 70: config1 ends at byte 64, which
    // leaves 6 of the 8 bytes config2 needs, hence code 16 at config2. An unknown record tag gives
    // code 21 with the frame's label, and an unknown frame type gives code 12 with no text.
    const std::vector<case_t> cases{
        {"frame length beyond the file", ten_with_nine,
         "codec 2: Data frame length is larger than remaining frame size"},
        {"frame type 13", one_frame({13}), "codec 12: "},
        {"frame type 0", one_frame({0, 1}), "codec 12: "},
        {"block_counter without its cpu", one_frame({5}), "codec 2: block_counter.cpu"},
        {"block_counter value missing", one_frame(frame_of(5, byte_writer_t().packed(3).packed(7))),
         "codec 2: block_counter.record.value"},
        {"packed int of eleven bytes", one_frame(frame_of(1, overlong)), "codec 15: summary.record"},
        {"summary tag 2", one_frame(frame_of(1, byte_writer_t().packed(2))), "codec 21: summary.record"},
        {"proc tag 16", one_frame(frame_of(11, byte_writer_t().packed(0).packed(16))), "codec 21: proc.record"},
        {"proc tag 0", one_frame(frame_of(11, byte_writer_t().packed(0).packed(0))), "codec 21: proc.record"},
        {"proc tag -1", one_frame(frame_of(11, byte_writer_t().packed(0).packed(-1))), "codec 21: proc.record"},
        {"memmap without tid", one_frame(frame_of(11, byte_writer_t().packed(0).packed(4).packed(1))),
         "codec 2: proc.record.memmap.tid"},
        {"canary with a converted line end", one_frame(summary_frame_builder_t().smessage(converted_canary).frame()),
         "codec 5: 1\r\n2\r\n3\r4\n\r5"},
        {"canary one byte short",
         one_frame(summary_frame_builder_t().smessage(smessage_t{.canary = "1\n2\r\n3\r4\n\r"}).frame()),
         "codec 5: 1\n2\r\n3\r4\n\r"},
        {"perf_data block longer than the frame", one_frame(frame_of(12, long_block)), "codec 2: perf_data.record"},
        {"perf_data length cut", one_frame(frame_of(12, byte_writer_t().packed(0).u8(1))),
         "codec 2: perf_data.record.length"},
        {"pea of size 70", one_frame(proc_frame_builder_t(0).pea(attr, 70, 1).frame()),
         "codec 16: proc.record.pea.config2"},
        {"pea skip beyond the frame", one_frame(frame_of(11, pea_beyond_frame)), "codec 16: proc.record.pea"},
        {"legacy_keys count 0", one_frame(frame_of(11, byte_writer_t().packed(0).packed(6).packed(0))),
         "codec 17: proc.record.legacy_keys"},
        {"legacy_keys without attribute",
         one_frame(frame_of(11, byte_writer_t().packed(0).packed(6).packed(1).packed(3).u64(5).u64(9))),
         "codec 18: proc.record.legacy_keys"},
        {"legacy_keys block cut",
         one_frame(frame_of(11, byte_writer_t().packed(0).packed(6).packed(1).packed(7).u64(5))),
         "codec 2: proc.record.legacy_keys.read_format"},
        {"spe_aux length beyond the frame",
         one_frame(spe_aux_frame(0, 0, bytes_t{1, 2}, std::optional<std::uint32_t>(3))),
         "assertion: length <= frame_iter.remaining()"},
        {"spe_aux without its offset", one_frame(frame_of(14, byte_writer_t().packed(0))), "codec 2: spe_aux.offset"},
        {"build id of 21 bytes", one_frame(proc_frame_builder_t(0).kernel_build_id(build_id_21).frame()),
         "assertion: data.size() <= max_payload_size"},
        {"build id longer than the frame",
         one_frame(frame_of(11, byte_writer_t().packed(0).packed(14).packed(20).u8(1))),
         "codec 2: proc.record.kernel_module_build_id.build_id"},
        {"metric_event_key type 3", one_frame(proc_frame_builder_t(0).metric_event_key(1, 2, 3, 3).frame()),
         "assertion: Unexpected proc_metric_event_key_record_t::type_t"},
        {"sync thread frequency cut", one_frame(frame_of(15, byte_writer_t().packed(0).packed(1).packed(2))),
         "codec 2: perf_sync_thread.freq"},
        {"sync point cut", one_frame(frame_of(15, byte_writer_t().packed(0).packed(1).packed(2).packed(3).packed(4))),
         "codec 2: perf_sync_thread.record.vcount"},
        {"metadata key cut", one_frame(frame_of(16, byte_writer_t().u8(0x80))), "codec 2: metadata.record.key"},
        {"external descriptor to close missing", one_frame(frame_of(10, byte_writer_t().packed(-1))),
         "codec 2: external.fd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_failure(c.file), c.failure);
    }
    // The read_format block of a legacy_keys record: GROUP without ID.
    recording_consumer_t group_without_id;
    // Key 7 is known, so the lookup succeeds and the failure comes from the block: values in a
    // group without ids could not be matched to their keys.
    group_without_id.known_attribute.read_format = ds::perf::perf_format_group;
    EXPECT_EQ(
        decode_failure(one_frame(frame_of(11, byte_writer_t().packed(0).packed(6).packed(1).packed(7).u64(1).u64(2))),
                       group_without_id),
        "codec 20: proc.record.legacy_keys.read_format");
}

TEST(frame_stream, pea_body_is_bounded_by_its_size)
{
    ds::perf::perf_event_attr_t attr;
    attr.config = 1;
    attr.config1 = 8;
    attr.config2 = 9;
    // Distinct values on both sides of byte 64, so a short body can be told from a full one:
    // config1 lies before that limit, config2 and reserved3 after it.
    attr.reserved3 = 19;
    // Two bytes past the 120 that the decoder has fields for, standing in for fields it does not
    // know.
    const std::uint8_t extra[] = {0xAA, 0xBB};
    // 64: the first kernel layout, ending after config1; 120 and 136: every
    // field, the newer kernel's bytes skipped.
    EXPECT_THAT(decode(vantor::testing::proc_frame_builder_t(0).pea(attr, 64, 5).frame()),
                ElementsAre("pea 5 size 64 config 1 config1 8 config2 0 reserved3 0"));
    EXPECT_THAT(decode(vantor::testing::proc_frame_builder_t(0).pea(attr, 120, 5).frame()),
                ElementsAre("pea 5 size 120 config 1 config1 8 config2 9 reserved3 19"));
    // 122 is 120 plus the two extra bytes. Had they not been skipped, 0xAA would be taken as the
    // start of the key and -2 would not come out.
    EXPECT_THAT(decode(vantor::testing::proc_frame_builder_t(0).pea(attr, 122, -2, extra).frame()),
                ElementsAre("pea -2 size 122 config 1 config1 8 config2 9 reserved3 19"));
    // Below 8 the budget wraps: every field is read, then the skip fails.
    byte_writer_t small;
    // The 112 bytes of fields are really there and are followed by the one-byte key 3, so the
    // field reads succeed and the failure has to come from the skip.
    small.packed(0).packed(1).u32(1).u32(4).bytes(bytes_t(112, 0)).packed(3);
    EXPECT_EQ(decode_failure(one_frame(frame_of(11, small))), "codec 16: proc.record.pea");
}

TEST(frame_stream, fields_follow_the_capture_version)
{
    using vantor::testing::smessage_t;
    smessage_t message;
    message.monotonic_time = 300;
    // The same key twice, to show that the attributes are a list and not a map.
    message.attributes = {{"a", "1"}, {"a", "2"}};
    smessage_t with_start = message;
    // Set just for the versions expected to carry the field. Input and protocol have to agree,
    // because the decoder goes by the gate when it decides whether to read the value.
    with_start.clock_monotonic_start = 400;
    // Type and protocol are the two inputs these cases vary; the remaining members of the captured
    // protocol keep their defaults.
    const auto properties_of = [](xml::capture_protocol_type_t type, std::uint32_t protocol) {
        xml::captured_protocol_t p;
        p.type = type;
        p.protocol = protocol;
        return p;
    };
    const auto perf = xml::capture_protocol_type_t::perf;
    const auto other = xml::capture_protocol_type_t::other;
    EXPECT_THAT(decode(vantor::testing::summary_frame_builder_t().smessage(message).frame(),
                       recording_consumer_t(properties_of(perf, 895))),
                ElementsAre("smessage 0 0 300 - a=1 a=2"));
    // The last value is -980 stored in an unsigned field, 4294966316. It must get the same layout
    // as the plain versions and not be taken for an unrecognised one.
    for (const std::uint32_t protocol : {910u, 952u, static_cast<std::uint32_t>(-980)}) {
        EXPECT_THAT(decode(vantor::testing::summary_frame_builder_t().smessage(with_start).frame(),
                           recording_consumer_t(properties_of(perf, protocol))),
                    ElementsAre("smessage 0 0 300 400 a=1 a=2"))
            << protocol;
    }
    // Unrecognised versions have no gates.
    EXPECT_THAT(decode(vantor::testing::summary_frame_builder_t().smessage(message).frame(),
                       recording_consumer_t(properties_of(perf, 100))),
                ElementsAre("smessage 0 0 300 - a=1 a=2"));

    struct comm_case_t {
        xml::capture_protocol_type_t type;
        std::uint32_t protocol;
        std::optional<std::int32_t> ppid;
        const char* line;
    };
    // The parent id appears from 960 on and not yet at 950, and just for perf captures: type other
    // at 965 has none. The ppid column feeds the encoder, so each row's bytes match the layout its
    // version should have.
    const comm_case_t comm_cases[] = {
        {perf, 950, std::nullopt, "comm 4 5 - image=/bin/sh comm=sh"},
        {perf, 960, 3, "comm 4 5 3 image=/bin/sh comm=sh"},
        {perf, 965, 3, "comm 4 5 3 image=/bin/sh comm=sh"},
        {other, 965, std::nullopt, "comm 4 5 - image=/bin/sh comm=sh"},
    };
    for (const auto& c : comm_cases) {
        EXPECT_THAT(decode(vantor::testing::proc_frame_builder_t(0).comm(4, 5, c.ppid, "/bin/sh", "sh").frame(),
                           recording_consumer_t(properties_of(c.type, c.protocol))),
                    ElementsAre(c.line))
            << c.protocol;
    }
    // 8.1.0 to 8.2.x perf captures wrote the name into the image field.
    EXPECT_EQ(make_frame_format_gates(properties_of(perf, 820)).comm_name_in_image, true);
    // Both conditions are needed: 830 is past the range, and 820 with another capture type does
    // not qualify.
    EXPECT_EQ(make_frame_format_gates(properties_of(perf, 830)).comm_name_in_image, false);
    EXPECT_EQ(make_frame_format_gates(properties_of(other, 820)).comm_name_in_image, false);
    // Encoded with "sh" as image and an empty name. The decoder has to move the text over, so the
    // line shows the image empty and the name filled.
    EXPECT_THAT(decode(vantor::testing::proc_frame_builder_t(0).comm(4, 5, std::nullopt, "sh", "").frame(),
                       recording_consumer_t(properties_of(perf, 820))),
                ElementsAre("comm 4 5 - image= comm=sh"));
}

TEST(frame_stream, records_of_every_frame_type)
{
    using namespace vantor::testing;
    // A negative id is kept as it is and does not end the list, unlike the -1 in a counter record.
    const std::pair<std::int64_t, std::int32_t> keys[] = {{100, 1}, {-1, 2}};
    const counter_entry_t entries[] = {{3, 4, 5}, {-1}};
    // The entry after the -1 starts with 16, which is not a valid proc tag. If the -1 ends the
    // record, 16 is read as the next tag and fails with code 21; if it did not, this would decode
    // as one more entry.
    const counter_entry_t ended_entries[] = {{3, 4, 5}, {-1}, {16, 0, 0}};
    // The test consumer knows key 7 and not key 8, and the record still decodes, so one known key
    // is enough to find the layout of the block.
    const std::int32_t legacy[] = {7, 8};
    // Group layout: the count 2, then value and id pairs, 11 with id 70 and 12 with id 80. The ids
    // are what the recorded line shows next to keys 7 and 8.
    const std::uint64_t group_block[] = {2, 11, 70, 12, 80};
    const std::uint8_t id[] = {0xab, 0xcd};
    recording_consumer_t group_consumer;
    group_consumer.known_attribute.read_format = ds::perf::perf_format_group | ds::perf::perf_format_id;
    const std::pair<std::int32_t, std::int64_t> counters[] = {{2, 7}, {0, 100}, {9, -3}};

    // 0x123456 comes back as 144470, which is 0x23456: bit 20 is not part of the reported cpuid.
    EXPECT_THAT(decode(summary_frame_builder_t().core(2, 0x123456, "big").frame()), ElementsAre("core 2 144470 big"));
    // Offsets traced: type at 0, cpu at 1, first record at 2. Key 2 and value 7 take a byte each,
    // so the next is at 4. Value 100 is above 63 and needs two bytes, so the third record is at 7.
    EXPECT_THAT(decode(block_counter_frame(3, counters)), ElementsAre("block_counter 3 @2:2=7 @4:0=100 @7:9=-3"));
    // Chained into one frame so that a record reading one byte too many or too few would spoil the
    // tag of the next one.
    EXPECT_THAT(decode(proc_frame_builder_t(0)
                           .keys(keys)
                           .memmap(1, 2, "maps")
                           .online(50, 1)
                           .offline(-1, 2)
                           .counter(60, entries)
                           .kallsyms("ffff t f")
                           .tracepoint_format("name: x")
                           .ftrace_header_page("page")
                           .ftrace_header_event("event")
                           .metric_event_key(1, 0x11, 2, 1)
                           .kernel_module_build_id("mod", id)
                           .frame()),
                ElementsAre("keys 100:1 -1:2", "memmap 1 2 maps", "online 50 1", "offline -1 2", "counter 60 3 4 5",
                            "kallsyms ffff t f", "tracepoint name: x", "header_page page", "header_event event",
                            "metric_event_key 1 17 2 1", "build_id [mod] abcd"));
    EXPECT_THAT(decode(proc_frame_builder_t(0).legacy_keys(legacy, group_block).frame(), group_consumer),
                ElementsAre("legacy_keys 7:70 8:80"));
    // The counter record's -1 ends it; the bytes after belong to the next record.
    EXPECT_EQ(decode_failure(one_frame(proc_frame_builder_t(0).counter(60, ended_entries).frame())),
              "codec 21: proc.record");

    EXPECT_THAT(decode(external_frame_builder_t().close(5).frame()), ElementsAre("close 5"));
    // A close is the marker -1 and the descriptor. Type, marker, 5 and the descriptor 7 fill bytes
    // 0 to 3, so the data starts at 4 and runs to the end of the frame.
    EXPECT_THAT(decode(external_frame_builder_t().close(5).data(7, "abc").frame()),
                ElementsAre("close 5", "bytes 7 @4 abc"));
    // A frame of nothing but its type is valid here and records nothing. The same holds for types
    // 12 and 15 below, whereas type 5 fails without its cpu.
    EXPECT_THAT(decode({10}), ElementsAre());
    const std::uint8_t packed[] = {1, 2, 3};
    // Type, a one-byte device and the four-byte length put the block at offset 6. The second block
    // is empty and produces no callback.
    EXPECT_THAT(decode(perf_data_frame_builder_t().block(4, packed).block(5, {}).frame()),
                ElementsAre("perf_data 4 @6 3"));
    EXPECT_THAT(decode({12}), ElementsAre());
    // The payload has 3 bytes and the declared length is 2, which is allowed: the assertion
    // rejects just a length greater than what is left. Offset 4096 takes two packed bytes, so the
    // payload begins at 1 + 1 + 2 + 1 = 5.
    EXPECT_THAT(decode(spe_aux_frame(2, 4096, bytes_t{1, 2, 3}, std::optional<std::uint32_t>(2))),
                ElementsAre("spe_aux 2 4096 2 @5 3"));
    // An empty payload is not reported, although the header is complete.
    EXPECT_THAT(decode(spe_aux_frame(2, 4096, bytes_t{})), ElementsAre());
    // The thread header is read once and handed over again with every point, so the frequency 1000
    // appears in both lines.
    EXPECT_THAT(decode(perf_sync_thread_frame(1, sync_thread_t{1, 2, 1000, {{10, 20}, {30, 40}}})),
                ElementsAre("sync 1000 10 20", "sync 1000 30 40"));
    EXPECT_THAT(decode(perf_sync_thread_frame(1, std::nullopt)), ElementsAre());
    EXPECT_THAT(decode({15}), ElementsAre());
    // Repeated keys are delivered as often as they occur; merging them is left to the consumer.
    EXPECT_THAT(decode(metadata_frame(std::vector<std::pair<std::int32_t, std::string>>{{1, "a"}, {1, "a"}})),
                ElementsAre("metadata 1 a", "metadata 1 a"));
    // A text without its zero byte runs to the end of the frame.
    EXPECT_THAT(decode(frame_of(16, byte_writer_t().packed(2).bytes(std::string_view("tail")))),
                ElementsAre("metadata 2 tail"));
}

} // namespace
} // namespace vantor::ozqformat

namespace vantor::ozqformat {
namespace {

// Counts and lengths read from a damaged file size nothing beyond the bytes
// that are there, and a mutated real capture fails only with the
// documented errors.
TEST(frame_stream, counts_from_the_file_allocate_nothing_large)
{
    using vantor::testing::byte_writer_t;
    // Checked first and fatally: without a working guard, the bound at the end would be compared
    // with a measurement that means nothing.
    ASSERT_TRUE(vantor::testing::allocation_guard_t::available());
    // Each frame declares a huge count or length and holds next to nothing behind it, for example
    // a core name of 2147483647 bytes with none present. Reserving memory from the number before
    // comparing it with the frame would show up as one large allocation.
    const std::vector<bytes_t> frames{
        frame_of(11, byte_writer_t().packed(0).packed(2).packed(0xFFFFFFF).packed(1)),  // keys
        frame_of(11, byte_writer_t().packed(0).packed(6).packed(0x7FFFFFFF).packed(1)), // legacy keys
        frame_of(1, byte_writer_t().packed(3).packed(1).packed(1).packed(0x7FFFFFFF)),  // core name
        frame_of(11, byte_writer_t().packed(0).packed(1).u32(1).u32(0xFFFFFFFF)),       // pea size
        frame_of(12, byte_writer_t().packed(0).u32(0xFFFFFFF0).u8(1)),                  // perf block
        frame_of(14, byte_writer_t().packed(0).packed(0).packed(0xFFFFFFF0)),           // spe payload
    };
    // Created after the frames, so that building the test data is not part of what is being
    // measured.
    const vantor::testing::allocation_guard_t guard;
    for (const bytes_t& frame : frames) {
        auto properties = testing::perf_properties();
        // The real pass-one state instead of the recording consumer, so allocations made while
        // handling the records count too. It is rebuilt for each frame, so nothing is carried over
        // from a failed decode.
        pass_one::vm_event_consumer_and_state_t state(properties);
        // A huge count must also be refused. Without this check a decoder that quietly ignored the
        // record would satisfy the allocation bound.
        EXPECT_NE(failure_of([&] { testing::decode_file(state, one_frame(frame)); }), "");
    }
    EXPECT_LT(guard.largest_allocation(), vantor::testing::allocation_guard_default_bound);
}

TEST(frame_stream, mutated_captures_fail_only_as_documented)
{
    bytes_t file;
    vantor::testing::smessage_t message;
    message.monotonic_time = 1000;
    append_frame(file, vantor::testing::summary_frame_builder_t().smessage(message).core(0, 1, "c").frame());
    ds::perf::perf_event_attr_t attr;
    // The sample fields and the record have to fit each other: the same attr is written into the
    // pea and used to encode the sample, so the unmutated file is consistent and mutations start
    // from decodable input.
    attr.sample_type = ds::perf::perf_sample_tid | ds::perf::perf_sample_time;
    attr.flag_bits = std::uint64_t{1} << ds::perf::perf_attr_flag::sample_id_all;
    append_frame(file, vantor::testing::proc_frame_builder_t(0).pea(attr, 120, 1).memmap(1, 1, "m").frame());
    vantor::testing::perf_sample_fields_t fields;
    fields.time = 2000;
    const bytes_t record = vantor::testing::pack_perf_words(vantor::testing::perf_sample_record(attr, fields));
    append_frame(file, vantor::testing::perf_data_frame_builder_t().block(0, record).block(1, record).frame());
    const std::pair<std::int32_t, std::int64_t> counters[] = {{0, 5}, {4, 1}};
    append_frame(file, vantor::testing::block_counter_frame(0, counters));

    // A fixed seed, and the standard defines this generator's sequence, so a failing round can be
    // reproduced by running the test again.
    std::mt19937 random(15);
    const vantor::testing::allocation_guard_t guard;
    for (int round = 0; round < 3000; ++round) {
        bytes_t mutated = file;
        // One to four bytes per round. A position can be drawn twice and a new value can equal the
        // old one, so a round may leave the file unchanged; decoding without a failure is accepted
        // for that reason too.
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
            // Any byte of the file can be hit, including the length prefixes. The value is drawn
            // before the position, because the right side of an assignment is evaluated first.
            mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
        }
        auto properties = testing::perf_properties();
        pass_one::vm_event_consumer_and_state_t state(properties);
        // The handlers are the list of allowed failures. Any other exception escapes and fails the
        // test, including std::bad_alloc and std::length_error, which an oversized request would
        // raise and which none of these types catches.
        try {
            testing::decode_file(state, mutated);
        } catch (const codec_exception_t&) {
        } catch (const assertion_failure_t&) {
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        } catch (const std::system_error&) {
        }
    }
    // One bound over all rounds: the largest single allocation counts, not the sum, so 3000 copies
    // of the small file do not add up.
    EXPECT_LT(guard.largest_allocation(), vantor::testing::allocation_guard_default_bound);
}

} // namespace
} // namespace vantor::ozqformat
