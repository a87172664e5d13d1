// perf records of perf_data frames as pass one scans them: their attribute,
// CPU and time, the runs they form in the frame index, and what single record
// types feed (sync-thread names, AUX positions, kernel symbol text).

#include "ozqformat/codec/perf_ring_buffer_data_frame_parser.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"
#include "pass_one_test_support.hpp"
#include "recording_log_sink.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::ozqformat::codec {
namespace {

using namespace ds::perf;
using capture::clock_source_t;
using capture::timestamp_tuple_t;
using ozqformat::testing::failure_of;
using state::record_entry_t;
using vantor::testing::bytes_t;
using vantor::testing::perf_words_t;

// The frame index is keyed by VM first and device second; the frames built here are looked up
// under this VM.
constexpr vm_uid_t vm0{0};

// Turns a perf_attr_flag bit position into a mask. The constant is 64 bits wide because a plain
// int could not be shifted past bit 31.
std::uint64_t flag(unsigned bit)
{
    return std::uint64_t{1} << bit;
}

// Sets sample_id_all whatever the caller passes, since the records built by record() end in a
// trailer() that only this flag announces.
perf_event_attr_t attribute(std::uint64_t sample_type, std::uint64_t flags = 0)
{
    perf_event_attr_t attr;
    attr.sample_type = sample_type;
    attr.flag_bits = flag(perf_attr_flag::sample_id_all) | flags;
    return attr;
}

// A capture of one VM: its attributes (key i + 1 for attribute i, ids 100 +
// i), decoded at once, then one perf_data frame per call of block().
class scanned_t {
public:
    // Decodes the attributes before the first block, because records can only be read once their
    // attribute is known. With with_ids false no id is mapped to a key; the tests do so with a
    // single attribute that has neither ID nor IDENTIFIER, which then serves every record.
    explicit scanned_t(std::vector<perf_event_attr_t> attributes, bool with_ids = true)
        : properties_(ozqformat::testing::perf_properties()), state(properties_)
    {
        vantor::testing::proc_frame_builder_t proc(0);
        std::vector<std::pair<std::int64_t, std::int32_t>> keys;
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            // Two attributes give the pairs (100, 1) and (101, 2), so a record built with id 101
            // belongs to the second one.
            const auto key = static_cast<std::int32_t>(i + 1);
            proc.pea(attributes[i], 120, key);
            keys.emplace_back(100 + static_cast<std::int64_t>(i), key);
        }
        if (with_ids) {
            proc.keys(keys);
        }
        bytes_t attributes_file;
        vantor::testing::append_frame(attributes_file, proc.frame());
        ozqformat::testing::decode_file(state, attributes_file);
    }

    // Packs the records back to back into one frame and appends it to the file. Nothing is decoded
    // until scan(), so a test can still change the state in between.
    scanned_t& block(std::int32_t device, const std::vector<perf_words_t>& records)
    {
        bytes_t packed;
        for (const perf_words_t& record : records) {
            const bytes_t bytes = vantor::testing::pack_perf_words(record);
            // Lengths gather in record order across all calls, so tests can work out the byte
            // offsets that the index should hold.
            record_lengths.push_back(bytes.size());
            packed.insert(packed.end(), bytes.begin(), bytes.end());
        }
        vantor::testing::append_frame(file_,
                                      vantor::testing::perf_data_frame_builder_t().block(device, packed).frame());
        return *this;
    }

    // Decodes the collected frames into the state that already holds the attributes. The result is
    // the failure text, or an empty string on success, so tests check it before they look at the
    // index.
    std::string scan()
    {
        return failure_of([&] { ozqformat::testing::decode_file(state, file_); });
    }

    // Looks up both levels before using at(), so a CPU without records gives an empty list instead
    // of an exception. The result is a copy.
    std::vector<record_entry_t> runs(std::uint32_t device) const
    {
        const auto& entries = state.frame_index.record_entries;
        if (!entries.contains(vm0) || !entries.at(vm0).contains(device)) {
            return {};
        }
        const auto& runs = entries.at(vm0).at(device);
        return {runs.begin(), runs.end()};
    }

    // One number per run: {1, 1} means two records with a break between them, {2} would mean they
    // share a run.
    std::vector<std::uint64_t> counts(std::uint32_t device) const
    {
        std::vector<std::uint64_t> result;
        for (const record_entry_t& run : runs(device)) {
            result.push_back(run.record_count);
        }
        return result;
    }

private:
    // Must stay declared before state: members are initialised in declaration order, and state is
    // constructed from it.
    capture::detail::capture_xml_properties_t properties_;
    bytes_t file_;

public:
    pass_one::vm_event_consumer_and_state_t state;
    std::vector<std::size_t> record_lengths;
};

timestamp_tuple_t perf(std::uint64_t value)
{
    return {clock_source_t::perf, value};
}

// The id goes into both id and identifier, so it is in place whether the attribute asks for ID or
// IDENTIFIER. The default 100 is the id of the first attribute.
perf_words_t sample(const perf_event_attr_t& attr, std::uint64_t time, std::uint64_t id = 100, std::uint32_t cpu = 0)
{
    vantor::testing::perf_sample_fields_t fields;
    fields.ip = 0x1000;
    fields.pid = 5;
    fields.tid = 6;
    fields.time = time;
    fields.id = id;
    fields.identifier = id;
    fields.cpu = cpu;
    fields.period = 1;
    return vantor::testing::perf_sample_record(attr, fields);
}

// The closing fields that sample_id_all adds to records other than samples. They use the same pid,
// tid and double id as sample(), so both kinds of record resolve to the same attribute.
perf_words_t trailer(const perf_event_attr_t& attr, std::uint64_t time, std::uint64_t id = 100, std::uint32_t cpu = 0)
{
    vantor::testing::perf_sample_id_fields_t fields;
    fields.pid = 5;
    fields.tid = 6;
    fields.time = time;
    fields.id = id;
    fields.identifier = id;
    fields.cpu = cpu;
    return vantor::testing::perf_sample_id_trailer(attr.sample_type, fields);
}

// The tail has to come last, as perf places the sample_id fields at the end of a record. Left
// empty, it gives a record without them.
perf_words_t record(perf_record_type_t type, perf_words_t body, const perf_words_t& tail = {})
{
    body.insert(body.end(), tail.begin(), tail.end());
    return vantor::testing::perf_record_words(type, 0, body);
}

TEST(perf_scan, a_record_of_a_wide_type_is_read_to_its_end_and_skipped)
{
    // Type 0x8002, misc 1, size 0x10: (1 << 16) + 16 bytes, 8194 words.
    const perf_event_attr_t attr = attribute(perf_sample_tid | perf_sample_time);
    perf_words_t wide(8194, 0);
    // The 16-bit size field alone would say 16 bytes, which is two words. A reader that stopped
    // there would take the 8192 zero words that follow for further records.
    wide[0] = 0x8002 | (std::uint64_t{1} << 32) | (std::uint64_t{0x10} << 48);
    scanned_t scanned({attr}, false);
    scanned.block(0, {wide, sample(attr, 500)});
    ASSERT_EQ(scanned.scan(), "");
    // The wide record enters no run, so the single run starts at the sample and is exactly as long
    // as it.
    const auto runs = scanned.runs(0);
    ASSERT_EQ(runs.size(), 1u);
    // After the block's device and length fields, and the wide record.
    EXPECT_EQ(runs[0].records_offset_in_frame, 6u + scanned.record_lengths[0]);
    EXPECT_EQ(runs[0].records_length, scanned.record_lengths[1]);
}

TEST(perf_scan, records_without_a_time_inherit_the_last_one_of_their_cpu)
{
    // Both attributes have IDENTIFIER, so their ids sit in the same place and one capture can hold
    // both.
    const perf_event_attr_t timed =
        attribute(perf_sample_identifier | perf_sample_tid | perf_sample_time | perf_sample_cpu);
    const perf_event_attr_t untimed = attribute(perf_sample_identifier | perf_sample_tid | perf_sample_cpu);
    scanned_t scanned({timed, untimed});
    // On CPU 2 the first switch has no earlier time to inherit, the sample sets 7'000 and the
    // second switch takes that over. The last switch is on CPU 1, where no time has been seen yet.
    scanned.block(3,
                  {record(perf_record_type_t::switch_, {}, trailer(untimed, 0, 101, 2)), sample(timed, 7'000, 100, 2),
                   record(perf_record_type_t::switch_, {}, trailer(untimed, 0, 101, 2)),
                   record(perf_record_type_t::switch_, {}, trailer(untimed, 0, 101, 1))});
    ASSERT_EQ(scanned.scan(), "");
    // The records' CPU comes from their trailer, not from the block.
    EXPECT_TRUE(scanned.runs(3).empty());
    const auto on_2 = scanned.runs(2);
    ASSERT_EQ(on_2.size(), 1u);
    EXPECT_EQ(on_2[0].earliest, timestamp_tuple_t{});
    EXPECT_EQ(on_2[0].latest, perf(7'000));
    EXPECT_EQ(on_2[0].record_count, 3u);
    // The 7'000 seen on CPU 2 is not passed on to CPU 1, whose run starts at the empty time.
    EXPECT_EQ(scanned.runs(1).at(0).earliest, timestamp_tuple_t{});
}

TEST(perf_scan, the_kernel_text_mapping_joins_any_run)
{
    // A monotonic-clock attribute and a perf-clock mapping record: only the
    // kernel's text mapping, which carries no time, can share their run.
    const perf_event_attr_t mono = attribute(perf_sample_tid | perf_sample_time, flag(perf_attr_flag::use_clockid));
    scanned_t scanned({mono}, false);
    const auto mmap = [&](const char* name) {
        return vantor::testing::perf_mmap_record(0, 0, 0xffff0000, 0x1000, 0, name, trailer(mono, 9'000));
    };
    // Both mappings get the same trailer, stamped 9'000, yet the kernel mapping between the
    // samples at 5'000 and 6'000 does not split the run: all four records are counted together.
    scanned.block(0, {sample(mono, 5'000), mmap("[kernel.kallsyms]_text"), sample(mono, 6'000), mmap("/bin/x")});
    ASSERT_EQ(scanned.scan(), "");
    EXPECT_EQ(scanned.counts(0), (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(scanned.runs(0)[0].latest, (timestamp_tuple_t{clock_source_t::monotonic, 9'000}));
}

TEST(perf_scan, a_read_record_without_attribute_is_dropped_with_a_debug_line)
{
    // The attribute has id 100, so the 999 in the read record's trailer finds nothing. For a
    // switch record an unknown id fails the scan; a read record is only dropped.
    const perf_event_attr_t attr = attribute(perf_sample_tid | perf_sample_time | perf_sample_id);
    scanned_t scanned({attr});
    perf_read_values_t values;
    values.values.push_back({999, 5, 0});
    // exchange() hands back the old level for restoring. The debug level must be set before the
    // scan, or the expected line might be filtered out.
    const auto level = logging::global_min_level.exchange(logging::log_level_t::debug);
    vantor::testing::recording_log_sink_t log;
    scanned.block(0, {sample(attr, 1000), vantor::testing::perf_read_record(5, 6, 0, values, trailer(attr, 1100, 999)),
                      sample(attr, 1200)});
    const std::string failure = scanned.scan();
    // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and would
    // keep the debug level for the tests after it.
    logging::global_min_level = level;
    ASSERT_EQ(failure, "");
    // The dropped record still ends the run, so the samples at 1000 and 1200 stand in two runs of
    // one record each.
    EXPECT_EQ(scanned.counts(0), (std::vector<std::uint64_t>{1, 1}));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::log_level_t::debug);
    EXPECT_EQ(records[0].text, "Found PERF_RECORD_READ event without matching attribute. Ignoring");

    // With its attribute, the values follow its read_format.
    perf_event_attr_t reading = attr;
    // The format decides which words the record holds, so the encoder must be given the same
    // read_format as the attribute. The run starting at 1100 then shows that the record was kept.
    reading.read_format = perf_format_id | perf_format_total_time_enabled;
    scanned_t read({reading});
    perf_read_values_t one;
    one.time_enabled = 3;
    one.values.push_back({100, 7, 0});
    read.block(0, {vantor::testing::perf_read_record(5, 6, reading.read_format, one, trailer(reading, 1100))});
    ASSERT_EQ(read.scan(), "");
    EXPECT_EQ(read.runs(0).at(0).earliest, perf(1100));
}

TEST(perf_scan, unknown_types_are_stepped_over_and_break_the_run)
{
    const perf_event_attr_t attr = attribute(perf_sample_tid | perf_sample_time);
    scanned_t scanned({attr}, false);
    // Types 16 and 0 cause no failure and are not counted, but each ends the run before it. The
    // three samples therefore form three runs.
    scanned.block(0,
                  {sample(attr, 1000), vantor::testing::perf_record_words(16, 0, perf_words_t{1, 2}),
                   sample(attr, 1100), vantor::testing::perf_record_words(0, 0, perf_words_t{}), sample(attr, 1200)});
    ASSERT_EQ(scanned.scan(), "");
    EXPECT_EQ(scanned.counts(0), (std::vector<std::uint64_t>{1, 1, 1}));
}

TEST(perf_scan, failures_of_malformed_records)
{
    const perf_event_attr_t with_id = attribute(perf_sample_tid | perf_sample_time | perf_sample_id);
    const perf_event_attr_t with_identifier =
        attribute(perf_sample_identifier | perf_sample_time | perf_sample_id | perf_sample_cpu);
    struct case_t {
        const char* name;
        std::vector<perf_event_attr_t> attributes;
        std::vector<perf_words_t> records;
        std::string failure;
    };
    // Its body is a single word, too short for the fixed fields of an mmap record.
    const perf_words_t short_mmap = vantor::testing::perf_record_words(perf_record_type_t::mmap, 0, perf_words_t{1});
    const std::vector<case_t> cases{
        {"a sample whose id has no attribute",
         {with_id},
         {sample(with_id, 10, 555)},
         "codec 29: no matching attribute"},
        {"a trailer whose id has no attribute",
         {with_id},
         {record(perf_record_type_t::switch_, {}, trailer(with_id, 10, 555))},
         "codec 29: no matching attribute"},
        {"an mmap record without its fields", {with_id}, {short_mmap}, "codec 2: perf-record-parser"},
        {"a trailer too short for its id",
         {with_id},
         {record(perf_record_type_t::lost_samples, {1}, {})},
         "codec 30: could not read sample_id"},
        {"a record claiming more words than its block",
         {with_id},
         {perf_words_t{vantor::testing::perf_header_word(14, 0, 64)}},
         "codec 2: perf_data.record.value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that no state of a failed scan reaches the next one.
        scanned_t scanned(c.attributes);
        scanned.block(0, c.records);
        EXPECT_EQ(scanned.scan(), c.failure);
    }

    // An attribute that places its id elsewhere than the VM's others; the
    // attribute checks of pea records keep it out, so it is put in place.
    scanned_t scanned({with_id});
    scanned.state.vm.perf_state.attributes.emplace(2, with_identifier);
    scanned.state.vm.perf_state.key_for_id.emplace(101, 2);
    // In a sample the id is the third field for both attributes: after TID and TIME in the first,
    // after IDENTIFIER and TIME in the second. The lookup therefore still finds 101 and its
    // attribute, and the failure is about the differing sample types, not about an unmatched id.
    scanned.block(0, {sample(with_identifier, 10, 101)});
    EXPECT_EQ(scanned.scan(), "codec 16: combination doesn't match common_sample_type");
}

TEST(perf_scan, aux_records_mark_their_cpu_buffer_and_sync_threads_are_named)
{
    const perf_event_attr_t attr = attribute(perf_sample_tid | perf_sample_time | perf_sample_cpu);
    scanned_t scanned({attr}, false);
    // The block names device 0, but the trailers put these records on CPU 3, where the index is
    // checked.
    scanned.block(0, {record(perf_record_type_t::aux, {0, 4096, 1}, trailer(attr, 5000, 0, 3)),
                      record(perf_record_type_t::aux, {4096, 4096, 2}, trailer(attr, 6000, 0, 3)),
                      vantor::testing::perf_comm_record(40, 41, "qvk-5-", trailer(attr, 10'000'000, 0, 3)),
                      vantor::testing::perf_comm_record(40, 41, "qvk-7-", trailer(attr, 20'000'000, 0, 3))});
    ASSERT_EQ(scanned.scan(), "");
    const auto& index = scanned.state.frame_index;
    // A marker holds the end of the data, offset plus size: 0 + 4096 = 4096, then 4096 + 4096 =
    // 8192. The ranges keep offset and size as they are.
    EXPECT_EQ(index.aux_markers.at(vm0).at(3),
              (std::vector<state::aux_marker_entry_t>{{perf(5000), 4096, 1}, {perf(6000), 8192, 2}}));
    EXPECT_EQ(index.aux_ranges.at(vm0).at(3), (std::vector<state::aux_range_entry_t>{{0, 4096}, {4096, 4096}}));
    const auto& sync = scanned.state.vm.timestamp_tracker.modern_sync_thread;
    EXPECT_EQ(sync.sync_tid, 41u);
    // The number in the thread name is multiplied by 1000 and taken from the record's time. The
    // later name replaces the earlier one: "qvk-7-" gives 19'993'000, where "qvk-5-" would have
    // given 9'995'000.
    EXPECT_EQ(sync.perf_clock_offset, 20'000'000u - 7'000u);
}

TEST(perf_scan, kernel_symbol_text_in_perf_data_reaches_the_kallsyms_tracker)
{
    const perf_event_attr_t attr = attribute(perf_sample_tid | perf_sample_time);
    const std::string text = "ffffffff81000000 T _text\nffffffff81000100 t helper\n";
    // A raw block: a u32 size, then the bytes.
    perf_words_t words;
    std::vector<std::uint8_t> bytes(4, 0);
    // The text is 51 bytes long, so the low byte of the little-endian size is enough and the other
    // three stay zero. A text over 255 bytes would need them too.
    bytes[0] = static_cast<std::uint8_t>(text.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    vantor::testing::append_perf_bytes(words, bytes);
    scanned_t scanned({attr}, false);
    scanned.block(0, {vantor::testing::perf_record_words(perf_record_kallsyms_text, 0, words)});
    ASSERT_EQ(scanned.scan(), "");
    // One entry per line of the text. The record feeds the tracker only and leaves no run in the
    // index.
    EXPECT_EQ(scanned.state.vm.kallsyms_tracker.entries().size(), 2u);
    EXPECT_TRUE(scanned.runs(0).empty());
}

} // namespace
} // namespace vantor::ozqformat::codec
