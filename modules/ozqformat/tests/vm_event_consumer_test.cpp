// Frames decoded into the pass-one state: what each frame type leaves in the
// index, the VM's tables and the channel table.

#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "pass_one_test_support.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/hash_flood.hpp"

namespace vantor::ozqformat::pass_one {
namespace {

using capture::clock_source_t;
using capture::timestamp_tuple_t;
using state::frame_address_t;
using state::frame_entry_t;
using ::testing::ElementsAre;
using testing::failure_of;
using vantor::testing::append_frame;
using vantor::testing::bytes_t;

// Tables kept per VM are looked up under this id throughout the tests.
constexpr vm_uid_t vm0{0};

// Builds the timestamp expected for a record that carries a time. Records without one are compared
// with a default timestamp_tuple_t{} instead, so the two cannot be mixed up.
timestamp_tuple_t delta(std::int64_t value)
{
    return {clock_source_t::delta, static_cast<std::uint64_t>(value)};
}

// The frames, one after the other in data file 0; frames[i] starts at the
// returned offsets[i].
struct test_file_t {
    bytes_t bytes;
    std::vector<std::uint64_t> offsets;

    // The offset has to be taken before the append, while bytes.size() is still the end of the
    // previous frame. The 4 skips the bytes that append_frame puts ahead of the frame's own
    // content, so the first frame starts at 4. Returning the file lets calls be chained.
    test_file_t& add(const bytes_t& frame)
    {
        offsets.push_back(bytes.size() + 4);
        append_frame(bytes, frame);
        return *this;
    }
    frame_address_t address(std::size_t i, std::uint64_t length) const { return {0, offsets[i], length}; }
};

class decoded_t {
public:
    decoded_t() : properties_(testing::perf_properties()), state(properties_) {}
    explicit decoded_t(std::uint32_t protocol) : properties_(testing::perf_properties(protocol)), state(properties_) {}

    // Returns an empty string when the whole file decodes, otherwise a text naming the failure,
    // such as "out_of_range" or "assertion: ...". Tests that go on to inspect state assert the
    // empty string first. State carries over between calls on the same object.
    std::string decode(const test_file_t& file)
    {
        return failure_of([&] { testing::decode_file(state, file.bytes); });
    }

private:
    // Must stay declared ahead of state: members are initialised in declaration order, and state
    // is constructed from properties_. This is why the class has a private section between two
    // public ones.
    capture::detail::capture_xml_properties_t properties_;

public:
    vm_event_consumer_and_state_t state;
};

// The four clock values are fixed and differ from each other, so a mix-up of two fields shows in
// the expected first_summary_t{11, 22, 1000, 900}. Only the attributes vary between cases.
vantor::testing::smessage_t message(std::vector<std::pair<std::string, std::string>> attributes)
{
    vantor::testing::smessage_t m;
    m.wallclock_time = 11;
    m.boot_time = 22;
    m.monotonic_time = 1000;
    m.clock_monotonic_start = 900;
    m.attributes = std::move(attributes);
    return m;
}

TEST(vm_event_consumer, summary_message_sets_the_vm_and_the_capture_tables)
{
    struct case_t {
        const char* name;
        std::vector<std::pair<std::string, std::string>> attributes;
        bool system_wide;
        bool any_perf_capability;
        capture::perfprotocol::uname_version_t kernel;
    };
    // Without attributes a VM counts as system wide and as having a perf capability. Only the
    // exact text "0" switches system wide off; "00" and "false" do not. The capability flag turns
    // false once system wide and tracepoints are both "0", and the mere presence of
    // perf.has_attr_context_switch, even with an empty value, turns it back to true.
    const std::vector<case_t> cases{
        {"no attribute", {}, true, true, {}},
        {"system wide 0", {{"perf.is_system_wide", "0"}}, false, true, {}},
        {"only exactly 0 counts", {{"perf.is_system_wide", "00"}}, true, true, {}},
        {"false is not 0", {{"perf.is_system_wide", "false"}}, true, true, {}},
        {"every capability off",
         {{"perf.is_system_wide", "0"}, {"perf.can_access_tracepoints", "0"}},
         false,
         false,
         {}},
        {"an empty context switch flag is set",
         {{"perf.is_system_wide", "0"}, {"perf.can_access_tracepoints", "0"}, {"perf.has_attr_context_switch", ""}},
         false,
         true,
         {}},
        {"the first of two equal keys", {{"perf.is_system_wide", "0"}, {"perf.is_system_wide", "1"}}, false, true, {}},
        {"uname", {{"uname", "Linux host 6.1.25-android14 #1 SMP"}}, true, true, {6, 1, 25, true}},
        {"uname of two words", {{"uname", "Linux host"}}, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own state, because a second summary message on the same state is an
        // assertion failure, as the end of this test shows.
        decoded_t decoded;
        test_file_t file;
        file.add(vantor::testing::summary_frame_builder_t().smessage(message(c.attributes)).frame());
        ASSERT_EQ(decoded.decode(file), "");
        const vm_event_consumer_and_state_t& state = decoded.state;
        // The set holds the exceptions: a VM is entered only when it is not system wide, hence the
        // negation.
        EXPECT_EQ(state.capture_tables.not_system_wide_vms.contains(vm0), !c.system_wide);
        EXPECT_EQ(state.vm.any_perf_capability, c.any_perf_capability);
        EXPECT_EQ(state.vm.kernel_version, c.kernel);
        EXPECT_EQ(state.capture_tables.first_summary, (first_summary_t{11, 22, 1000, 900}));
        EXPECT_EQ(state.vm.timestamp_tracker.summary_data()->monotonic_time, 1000u);
        const auto& attributes = state.capture_tables.summary_attributes.at(vm0);
        // Repeated keys collapse into one stored attribute, so the count to compare with is that
        // of distinct keys. The case with perf.is_system_wide given twice has two attributes but
        // expects one entry.
        std::set<std::string> keys;
        for (const auto& [key, value] : c.attributes) {
            keys.insert(key);
        }
        EXPECT_EQ(attributes.size(), keys.size());
        // front() must not be called on an empty vector. For the repeated key this check also
        // proves that the first value, "0", is the one stored.
        if (!c.attributes.empty()) {
            EXPECT_EQ(attributes.at(c.attributes.front().first), c.attributes.front().second);
        }
    }

    decoded_t decoded;
    test_file_t twice;
    twice.add(vantor::testing::summary_frame_builder_t().smessage(message({})).smessage(message({})).frame());
    EXPECT_EQ(decoded.decode(twice), "assertion: !summary_data");
    // A uname release number beyond 32 bits is a clear error.
    decoded_t wide;
    test_file_t wide_file;
    wide_file.add(
        vantor::testing::summary_frame_builder_t().smessage(message({{"uname", "Linux h 99999999999.1"}})).frame());
    // 34 is ERANGE on Linux: 99999999999 exceeds 4294967295, and the parser's error leaves the
    // decoder unchanged rather than the attribute being ignored.
    EXPECT_EQ(wide.decode(wide_file), "system_error 34");
}

TEST(vm_event_consumer, summary_cores_keep_the_last_record_and_20_cpuid_bits)
{
    decoded_t decoded;
    test_file_t file;
    // Core 2 is described twice in one frame, and the later record replaces both name and cpuid.
    // The next frame adds core 0 without dropping core 2, so the table grows across frames.
    file.add(vantor::testing::summary_frame_builder_t().core(2, 0x123456, "little").core(2, 0x41d4, "big").frame());
    file.add(vantor::testing::summary_frame_builder_t().core(0, 0x123456, "x").frame());
    ASSERT_EQ(decoded.decode(file), "");
    const auto& cores = decoded.state.capture_tables.cores.at(vm0);
    ASSERT_EQ(cores.size(), 2u);
    EXPECT_EQ(cores.at(2).name, "big");
    EXPECT_EQ(cores.at(2).cpuid, 0x41d4u);
    // Only the low 20 bits are kept: 0x123456 & 0xfffff is 0x23456. The value 0x41d4 already fits
    // and stays as it is.
    EXPECT_EQ(cores.at(0).cpuid, 0x23456u);
    EXPECT_EQ(cores.at(0).relativecoreid, analysis::db::no_relative_core_id);
    EXPECT_FALSE(cores.at(0).topology);
}

TEST(vm_event_consumer, block_counter_frames_split_after_more_than_1000_values)
{
    using records_t = std::vector<std::pair<std::int32_t, std::int64_t>>;
    // Takes the records by value, so a call extends its own copy and returns it. The added values
    // count up from 0 under one key, which makes the number of values between two times easy to
    // set exactly.
    const auto with_values = [](records_t records, std::size_t count, std::int32_t key = 5) {
        for (std::size_t i = 0; i < count; ++i) {
            records.emplace_back(key, static_cast<std::int64_t>(i));
        }
        return records;
    };
    struct case_t {
        const char* name;
        records_t records;
        std::vector<std::pair<std::int32_t, timestamp_tuple_t>> entries; // device, timestamp
    };
    // In these lists key 0 carries a time and key 2 a cpu, while 5 and 7 are counter values. A
    // time of 200 after 1001 values opens a second index entry, but after 5 or 1000 values it does
    // not. Repeating time 100 after 1001 values opens none either, since the time has to change as
    // well.
    records_t five = with_values({{0, 100}}, 5);
    five.emplace_back(0, 200);
    five.emplace_back(7, 1);
    records_t over = with_values({{0, 100}}, 1001);
    over.emplace_back(0, 200);
    over.emplace_back(7, 1);
    records_t exactly = with_values({{0, 100}}, 1000);
    exactly.emplace_back(0, 200);
    records_t same_time = with_values({{0, 100}}, 1001);
    same_time.emplace_back(0, 100);
    same_time.emplace_back(7, 1);
    // Here the values come before the time, so the entry keeps the default timestamp and the later
    // time of 5 does not fill it in.
    records_t value_first = with_values({}, 2);
    value_first.emplace_back(0, 5);
    value_first.emplace_back(7, 1);
    // The cpu record replaces the frame's own cpu 3 before the first value, so the entry is filed
    // under device 7.
    records_t cpu_first = with_values({{2, 7}}, 3);
    const std::vector<case_t> cases{
        {"five values between two times", five, {{3, delta(100)}}},
        {"1001 values", over, {{3, delta(100)}, {3, delta(200)}}},
        {"1000 values", exactly, {{3, delta(100)}}},
        {"1001 values, the time unchanged", same_time, {{3, delta(100)}}},
        {"a value before any time", value_first, {{3, timestamp_tuple_t{}}}},
        {"the cpu first", cpu_first, {{7, timestamp_tuple_t{}}}},
        {"the cpu field only", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decoded_t decoded;
        test_file_t file;
        file.add(vantor::testing::block_counter_frame(3, c.records));
        ASSERT_EQ(decoded.decode(file), "");
        std::vector<std::pair<std::int32_t, timestamp_tuple_t>> entries;
        const auto& index = decoded.state.frame_index.frame_entries;
        // A frame without values adds nothing, not even an empty list for the VM, so at() would
        // throw for the last case.
        if (index.contains(vm0)) {
            for (const frame_entry_t& entry : index.at(vm0)) {
                entries.emplace_back(entry.device, entry.timestamp);
            }
        }
        EXPECT_EQ(entries, c.entries);
    }

    // The second entry starts at the record of the second time and the first
    // ends there.
    decoded_t decoded;
    test_file_t file;
    file.add(vantor::testing::block_counter_frame(3, over));
    ASSERT_EQ(decoded.decode(file), "");
    const auto& entries = decoded.state.frame_index.frame_entries.at(vm0);
    ASSERT_EQ(entries.size(), 2u);
    // The first entry starts 2 bytes into the frame and the last one ends at the frame's length.
    // Together with the shared boundary this means the entries cover the records with no gap and
    // no overlap.
    EXPECT_EQ(entries[0].from_offset, 2u);
    EXPECT_EQ(entries[0].end_offset, entries[1].from_offset);
    EXPECT_EQ(entries[1].end_offset, entries[1].frame_address.frame_length);
    // from_offset counts from the start of the frame, which itself lies 4 bytes into the file, so
    // both are added to reach the byte.
    EXPECT_EQ(file.bytes[4 + entries[1].from_offset], 0); // the key of the second time
}

TEST(vm_event_consumer, proc_frames_make_one_entry_at_most)
{
    using vantor::testing::proc_frame_builder_t;
    const vantor::testing::counter_entry_t timeless[] = {{1, 2, 3}, {-1}};
    ds::perf::perf_event_attr_t attr;
    attr.sample_type = ds::perf::perf_sample_time;
    // perf_attr_flag members are bit positions, not masks, so the flag has to be shifted into
    // place.
    attr.flag_bits = std::uint64_t{1} << ds::perf::perf_attr_flag::sample_id_all;
    struct case_t {
        const char* name;
        bytes_t frame;
        std::vector<timestamp_tuple_t> entries;
    };
    // The entry takes the earliest time in the frame, not the first: online records at 50 and 40
    // give 40. One record without a time makes the whole entry timeless, so offline at 30 followed
    // by a comm gives the default timestamp. A counter time of -1 counts as no time, and a lone
    // pea record makes no entry.
    const std::vector<case_t> cases{
        {"one memmap", proc_frame_builder_t(0).memmap(1, 2, "maps").frame(), {timestamp_tuple_t{}}},
        {"online at 50 and 40", proc_frame_builder_t(0).online(50, 1).online(40, 2).frame(), {delta(40)}},
        {"offline, then a comm",
         proc_frame_builder_t(0).offline(30, 1).comm(1, 2, 3, "a", "b").frame(),
         {timestamp_tuple_t{}}},
        {"a counter record at -1", proc_frame_builder_t(0).counter(-1, timeless).frame(), {timestamp_tuple_t{}}},
        {"only a pea record", proc_frame_builder_t(0).pea(attr, 120, 1).frame(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decoded_t decoded;
        test_file_t file;
        file.add(c.frame);
        ASSERT_EQ(decoded.decode(file), "");
        std::vector<timestamp_tuple_t> entries;
        if (decoded.state.frame_index.frame_entries.contains(vm0)) {
            for (const frame_entry_t& entry : decoded.state.frame_index.frame_entries.at(vm0)) {
                // The entry covers the proc frame from its beginning, unlike the block counter
                // entries, which can start part-way in.
                EXPECT_EQ(entry.from_offset, 0u);
                entries.push_back(entry.timestamp);
            }
        }
        EXPECT_EQ(entries, c.entries);
    }
}

TEST(vm_event_consumer, proc_records_fill_the_vm_tables)
{
    using vantor::testing::proc_frame_builder_t;
    ds::perf::perf_event_attr_t attr;
    attr.sample_type = ds::perf::perf_sample_time | ds::perf::perf_sample_id;
    attr.read_format = ds::perf::perf_format_id;
    attr.flag_bits = std::uint64_t{1} << ds::perf::perf_attr_flag::sample_id_all;
    // Sample id 100 is paired with keys 1 and 9 and must end up at 1; no attribute is sent under
    // 9. Id 200 is paired with 1 here and with 4 in the later record, and must end up at 4.
    const std::pair<std::int64_t, std::int32_t> keys[] = {{100, 1}, {100, 9}, {200, 1}};
    const std::pair<std::int64_t, std::int32_t> later_keys[] = {{200, 4}};
    const std::int32_t legacy[] = {4};
    // With perf_format_id set and no other read format bit, a read block is a counter value
    // followed by its id. So 77 is the value and 300 the id, which the legacy record ties to key
    // 4.
    const std::uint64_t block[] = {77, 300};
    const std::uint8_t kernel_id[] = {1, 2, 3};
    // Formats a and b share the ID 316 and the name after the slash, and differ only in their
    // field, so the field name shows which one was kept. It is the first: the expected field is
    // "a". A name without a slash, as in format c, is used whole.
    const std::string format_a =
        "name: sched/sched_switch\nID: 316\nformat:\n\tfield:int a;\toffset:8;\tsize:4;\tsigned:1;\n";
    const std::string format_b =
        "name: other/sched_switch\nID: 316\nformat:\n\tfield:int b;\toffset:8;\tsize:4;\tsigned:1;\n";
    const std::string format_c = "name: plain\nID: 5\nformat:\n\tfield:int c;\toffset:8;\tsize:4;\tsigned:1;\n";
    decoded_t decoded;
    test_file_t file;
    file.add(proc_frame_builder_t(0)
                 .pea(attr, 120, 1)
                 .pea(attr, 120, 4)
                 .keys(keys)
                 .keys(later_keys)
                 .legacy_keys(legacy, block)
                 .tracepoint_format(format_a)
                 .tracepoint_format(format_b)
                 .tracepoint_format(format_c)
                 .kallsyms("ffffffff81000000 T _text\nnot a symbol line\nffffffff81000100 t helper\n")
                 .kernel_build_id(kernel_id)
                 .metric_event_key(3, 0x11, 1, 1)
                 .frame());
    ASSERT_EQ(decoded.decode(file), "");
    const state::per_vm_state_trackers_t& vm = decoded.state.vm;
    EXPECT_EQ(vm.perf_state.attributes.size(), 2u);
    EXPECT_EQ(vm.perf_state.key_for_id.at(100), 1u);
    EXPECT_EQ(vm.perf_state.key_for_id.at(200), 4u);
    EXPECT_EQ(vm.perf_state.key_for_id.at(300), 4u);
    EXPECT_EQ(vm.tracepoint_ids.at("sched_switch"), 316u);
    EXPECT_EQ(vm.tracepoint_ids.at("plain"), 5u);
    EXPECT_EQ(vm.tracepoint_formats.at(316).fields.at(0).name, "a");
    // Three lines were sent, and the middle one, which is not a symbol, is passed over without an
    // error.
    EXPECT_EQ(vm.kallsyms_tracker.entries().size(), 2u);
    ASSERT_NE(vm.kallsyms_tracker.modules().find(""), nullptr);
    // The kernel's own build id is stored under the empty module name. Its bytes 1, 2, 3 print as
    // two hex digits each.
    EXPECT_EQ(vm.kallsyms_tracker.modules().find("")->to_hex_string(), "010203");
    EXPECT_EQ(vm.perf_state.metric_event_keys.at(1).metric_keys, std::set<std::uint32_t>{3});
    // The record types in this frame fill tables only, so the frame must leave no index entry
    // behind.
    EXPECT_FALSE(decoded.state.frame_index.frame_entries.contains(vm0));

    decoded_t bad_name;
    test_file_t slash;
    // Nothing follows the slash, which would leave an empty name to file the tracepoint under, so
    // decoding stops.
    slash.add(proc_frame_builder_t(0)
                  .tracepoint_format("name: sched/\nID: 1\nformat:\n\tfield:int a;\toffset:8;\tsize:4;\tsigned:1;\n")
                  .frame());
    EXPECT_EQ(bad_name.decode(slash), "assertion: Unexpected tracepoint format name");
    decoded_t too_many;
    test_file_t keys_file;
    // Two keys are sent with a block that holds a single value and id pair, and only key 1 has an
    // attribute. The record is refused as a whole-file failure.
    const std::int32_t two_keys[] = {1, 4};
    keys_file.add(proc_frame_builder_t(0).pea(attr, 120, 1).legacy_keys(two_keys, block).frame());
    EXPECT_EQ(too_many.decode(keys_file), "out_of_range");
}

// Keys records whose sample ids and attribute records whose keys are
// multiples of a standard table's bucket count spread all the same.
TEST(vm_event_consumer, sample_ids_and_keys_chosen_for_one_bucket_spread)
{
    using vantor::testing::proc_frame_builder_t;
    constexpr std::size_t count = 3000;
    const std::vector<std::uint64_t> ids = vantor::testing::one_bucket_keys(count, 0);
    // Checks the premise: under an identity hash all 3000 ids share one bucket. Without this the
    // limits at the end could pass with ids that were never a hard case.
    ASSERT_EQ(vantor::testing::identity_largest_bucket(ids), count);
    ds::perf::perf_event_attr_t attr;
    attr.sample_type = ds::perf::perf_sample_time | ds::perf::perf_sample_id;
    attr.flag_bits = std::uint64_t{1} << ds::perf::perf_attr_flag::sample_id_all;
    std::vector<std::pair<std::int64_t, std::int32_t>> pairs;
    proc_frame_builder_t builder(0);
    for (std::size_t i = 0; i < count; ++i) {
        // The remainder brings a 64-bit id into the non-negative range of a 32-bit key, 0 to
        // 2147483646. The keys must stay distinct after this, which the check that attributes
        // holds count entries confirms.
        const auto key = static_cast<std::int32_t>(ids[i] % 0x7fffffff);
        builder.pea(attr, 120, key);
        pairs.emplace_back(static_cast<std::int64_t>(ids[i]), key);
    }
    builder.keys(pairs);
    decoded_t decoded;
    test_file_t file;
    file.add(builder.frame());
    ASSERT_EQ(decoded.decode(file), "");
    const auto& perf = decoded.state.vm.perf_state;
    EXPECT_EQ(perf.key_for_id.size(), count);
    EXPECT_EQ(perf.attributes.size(), count);
    // The size checks come first because lost entries would also make buckets small. Both tables
    // are measured, since ids and keys are chosen by the file independently.
    EXPECT_LE(vantor::testing::largest_bucket(perf.key_for_id), vantor::testing::seeded_bucket_limit);
    EXPECT_LE(vantor::testing::largest_bucket(perf.attributes), vantor::testing::seeded_bucket_limit);
}

TEST(vm_event_consumer, external_descriptors_open_carry_and_close_channels)
{
    using vantor::testing::external_frame_builder_t;
    decoded_t decoded;
    test_file_t file;
    const std::string data(100, 'd');
    // A descriptor's first line names its protocol and opens a channel; what follows the newline
    // is data. The line may be split over frames, as for descriptor 6, or end in \r\n, as for 8. A
    // channel takes its sequence number when the line is complete, not with its first data:
    // descriptor 9 gets 3 although its data comes after descriptor 8 got 4.
    file.add(external_frame_builder_t().data(4, "FTRACE 2\n" + data).frame());        // 0
    file.add(external_frame_builder_t().data(6, "FTR").frame());                      // 1
    file.add(external_frame_builder_t().data(6, "ACE 1\nxy").frame());                // 2
    file.add(external_frame_builder_t().data(9, "FTRACE 2\n").frame());               // 3: no data yet
    file.add(external_frame_builder_t().data(8, "PERFETTO\r\nzz").frame());           // 4
    file.add(external_frame_builder_t().data(11, "ANN").frame());                     // 5
    // Closing 12, which was never opened, is no error, and data after a close in the same frame is
    // still handled.
    file.add(external_frame_builder_t().close(11).close(12).data(4, "more").frame()); // 6
    // The close ends the first channel on descriptor 4, so the next data is read as a new first
    // line. It opens a separate channel with sequence 5, and the old channel keeps its chunks.
    file.add(external_frame_builder_t().close(4).data(4, "ANNOTATE 1\n!").frame());   // 7
    file.add(external_frame_builder_t().data(9, "q").frame());                        // 8
    file.add(external_frame_builder_t().data(9, "").frame());                         // 9: descriptor only
    ASSERT_EQ(decoded.decode(file), "");
    const auto& state = decoded.state;
    std::vector<std::string> channels;
    // Instances count per protocol: descriptors 4 and 9 both speak FTRACE 2 and so get instances 0
    // and 1, while the other channels are each the first of their protocol.
    for (const auto& [channel, chunks] : state.frame_index.external_channels) {
        std::string line = std::to_string(static_cast<std::uint32_t>(channel.protocol_type)) + " i" +
                           std::to_string(channel.instance) + " fd" + std::to_string(channel.descriptor) + " s" +
                           std::to_string(channel.sequence) + ":";
        for (const frame_address_t& chunk : chunks) {
            // A chunk's offset is already a position in the file and its range excludes the
            // protocol line, so the bytes are read without adding anything.
            line += " " + std::string(reinterpret_cast<const char*>(file.bytes.data() + chunk.frame_offset),
                                      chunk.frame_length);
        }
        channels.push_back(line);
    }
    // Keys order by descriptor, then sequence.
    EXPECT_THAT(channels, ElementsAre("9 i0 fd4 s1: " + data + " more", "2 i0 fd4 s5: !", "8 i0 fd6 s2: xy",
                                      "0 i0 fd8 s4: zz", "9 i1 fd9 s3: q"));
    // Descriptor 11's partial line was dropped with its close.
    EXPECT_TRUE(state.line_buffers.empty());
    // Descriptors 4, 6, 8 and 9 are open at the end. Descriptor 4 counts once, for its second
    // channel, while the sequence counter has reached 5.
    EXPECT_EQ(state.open_channels.size(), 4u);
    EXPECT_EQ(state.channel_sequence, 5);
}

TEST(vm_event_consumer, spe_sync_and_metadata_frames)
{
    using namespace vantor::testing;
    decoded_t decoded;
    test_file_t file;
    // The first frame carries 16 bytes but gives 10 as its aux length, so the next chunk may begin
    // at 4096 + 10 = 4106. By the byte count alone it could not begin before 4112.
    file.add(spe_aux_frame(3, 4096, bytes_t(16, 1), std::optional<std::uint32_t>(10)));
    file.add(spe_aux_frame(3, 4106, bytes_t(4, 1)));
    // A freq of 0 does not clash with the 1000 that follows, whereas 1000 followed by 2000 fails
    // further down. The point {10, 20} is sent twice and kept once.
    file.add(perf_sync_thread_frame(1, sync_thread_t{1, 2, 0, {{10, 20}}}));
    file.add(perf_sync_thread_frame(1, sync_thread_t{1, 2, 1000, {{10, 20}, {30, 40}}}));
    file.add(metadata_frame(std::vector<std::pair<std::int32_t, std::string>>{{1, "suite"}, {1, "suite"}, {0, "ed"}}));
    ASSERT_EQ(decoded.decode(file), "");
    const auto& chunks = decoded.state.frame_index.spe_aux_chunks.at(vm0).at(3);
    ASSERT_EQ(chunks.size(), 2u);
    // The aux data starts 5 bytes into its frame. The entry keeps both lengths: 16 bytes in the
    // file and 10 in the aux stream.
    EXPECT_EQ(chunks[0], (state::aux_chunk_entry_t{0, file.offsets[0] + 5, 16, 4096, 10}));
    EXPECT_EQ(chunks[1].aux_offset, 4106u);
    // The stored map is keyed by the second number of each point, so {10, 20} appears as 20 to 10.
    EXPECT_THAT(decoded.state.vm.timestamp_tracker.spe_sync_thread.sync_points,
                ElementsAre(::testing::Pair(20u, 10u), ::testing::Pair(40u, 30u)));
    // Equal metadata records are stored once and come out ordered by number, which puts "ed" ahead
    // of "suite" although it was sent last.
    EXPECT_THAT(decoded.state.capture_tables.metadata,
                ElementsAre(metadata_record_t{vm0, 0, "ed"}, metadata_record_t{vm0, 1, "suite"}));

    decoded_t backwards;
    test_file_t back;
    back.add(spe_aux_frame(3, 4096, bytes_t(16, 1)));
    // No aux length is given here, so the first chunk's 16 bytes count and it ends at 4112. A
    // start at 4100 would overlap it.
    back.add(spe_aux_frame(3, 4100, bytes_t(4, 1)));
    EXPECT_EQ(backwards.decode(back), "assertion: (last_entry.aux_offset + last_entry.aux_length) <= aux_offset");
    decoded_t freq;
    test_file_t freq_file;
    freq_file.add(perf_sync_thread_frame(1, sync_thread_t{1, 2, 1000, {{10, 20}}}));
    freq_file.add(perf_sync_thread_frame(1, sync_thread_t{1, 2, 2000, {{10, 20}}}));
    EXPECT_EQ(freq.decode(freq_file), "invalid_argument: mismatched freq value in dovekd_spe_sync_thread_tracker_t");
}

TEST(vm_event_consumer, kallsyms_text_is_taken_line_by_line)
{
    state::kallsyms_tracker_t tracker;
    tracker.add_text("no symbols here\nnor here\n");
    EXPECT_TRUE(tracker.entries().empty());
    const std::string text = "ffffffff81000000 T _text\nffffffff81000010 t x\t[mod]\n";
    tracker.add_text(text);
    // Adding the same text again doubles the entries to 4: the tracker appends and does not look
    // for duplicates.
    tracker.add_text(text);
    EXPECT_EQ(tracker.entries().size(), 4u);
    // Taking the symbols empties the tracker, so the entries have to be read from the returned
    // value afterwards.
    const auto taken = tracker.take_symbols();
    EXPECT_EQ(taken.entries.size(), 4u);
    EXPECT_EQ(taken.module_mappings.size(), 2u);
    EXPECT_TRUE(tracker.entries().empty());
}

} // namespace
} // namespace vantor::ozqformat::pass_one
