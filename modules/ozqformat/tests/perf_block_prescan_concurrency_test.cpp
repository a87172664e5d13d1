// Pass one with perf records read ahead on threads of their own leaves the
// state a scan alone leaves, whatever the windows: the same runs, the same
// kernel text, and on damaged input the same failure at the same record.

#include "ozqformat/pass_one/perf_block_prescan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/codec/perf_ring_buffer_data_frame_parser.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"
#include "pass_one_test_support.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::ozqformat::pass_one {
namespace {

using namespace ds::perf;
using state::record_entry_t;
using vantor::testing::bytes_t;
using vantor::testing::pack_perf_records;
using vantor::testing::perf_words_t;

constexpr vm_uid_t vm0{0};

perf_event_attr_t attribute(std::uint64_t sample_type)
{
    perf_event_attr_t attr;
    attr.sample_type = sample_type;
    attr.flag_bits = std::uint64_t{1} << perf_attr_flag::sample_id_all;
    return attr;
}

// Samples with a call chain, as a frame-pointer recording makes them.
const perf_event_attr_t sampled =
    attribute(perf_sample_identifier | perf_sample_ip | perf_sample_tid | perf_sample_time | perf_sample_cpu |
              perf_sample_period | perf_sample_callchain);

perf_words_t sample(std::uint64_t time, std::uint32_t cpu, std::uint64_t id = 100, std::size_t depth = 3)
{
    vantor::testing::perf_sample_fields_t fields;
    fields.identifier = id;
    fields.ip = 0x1000 + time;
    fields.pid = 5;
    fields.tid = 6 + cpu;
    fields.time = time;
    fields.cpu = cpu;
    fields.period = 1;
    for (std::size_t i = 0; i < depth; ++i) {
        fields.callchain.push_back(0x400000 + 16 * i + time % 7);
    }
    return vantor::testing::perf_sample_record(sampled, fields);
}

perf_words_t trailer(std::uint64_t time, std::uint32_t cpu)
{
    vantor::testing::perf_sample_id_fields_t fields;
    fields.pid = 5;
    fields.tid = 6;
    fields.time = time;
    fields.cpu = cpu;
    fields.identifier = 100;
    return vantor::testing::perf_sample_id_trailer(sampled.sample_type, fields);
}

bytes_t proc_frame(std::vector<std::pair<std::int64_t, std::int32_t>> keys, std::int32_t first_key)
{
    vantor::testing::proc_frame_builder_t proc(0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        proc.pea(sampled, 120, first_key + static_cast<std::int32_t>(i));
    }
    proc.keys(keys);
    return proc.frame();
}

// A data file of stretches of perf_data frames, several blocks each, with
// the records that the ordered scan reads itself among the samples, and a
// proc frame between two stretches that brings a new attribute the second
// stretch's samples name.
bytes_t recording()
{
    bytes_t file;
    vantor::testing::append_frame(file, proc_frame({{100, 1}}, 1));
    std::uint64_t time = 1'000'000;
    const auto samples = [&](std::uint32_t cpu, int count, std::uint64_t id = 100) {
        std::vector<perf_words_t> records;
        for (int i = 0; i < count; ++i) {
            time += 1'000 + static_cast<std::uint64_t>(i % 5) * 300'000;
            records.push_back(sample(time, cpu, id, 1 + static_cast<std::size_t>(i % 9)));
        }
        return records;
    };
    for (int frame = 0; frame < 6; ++frame) {
        vantor::testing::perf_data_frame_builder_t builder;
        for (std::int32_t cpu = 0; cpu < 3; ++cpu) {
            std::vector<perf_words_t> records = samples(static_cast<std::uint32_t>(cpu), 20 + frame);
            records.insert(records.begin() + 7,
                           vantor::testing::perf_comm_record(5, 6, "worker", trailer(time - 50'000, cpu)));
            records.insert(records.begin() + 3, vantor::testing::perf_mmap_record(5, 6, 0x400000, 0x1000, 0, "/bin/w",
                                                                                  trailer(time - 90'000, cpu)));
            builder.block(cpu, pack_perf_records(records));
        }
        vantor::testing::append_frame(file, builder.frame());
    }
    // Kernel symbol text: a u32 size, then the bytes.
    const std::string text = "ffffffff81000000 T _text\n";
    std::vector<std::uint8_t> raw(4, 0);
    raw[0] = static_cast<std::uint8_t>(text.size());
    raw.insert(raw.end(), text.begin(), text.end());
    perf_words_t words;
    vantor::testing::append_perf_bytes(words, raw);
    vantor::testing::append_frame(file, vantor::testing::perf_data_frame_builder_t()
                                            .block(1, pack_perf_records({vantor::testing::perf_record_words(
                                                          codec::perf_record_kallsyms_text, 0, words)}))
                                            .frame());
    vantor::testing::append_frame(file, proc_frame({{101, 2}}, 2));
    for (int frame = 0; frame < 4; ++frame) {
        vantor::testing::append_frame(
            file,
            vantor::testing::perf_data_frame_builder_t().block(2, pack_perf_records(samples(2, 30, 101))).frame());
    }
    return file;
}

struct scan_result_t {
    std::string failure;
    std::vector<std::pair<std::uint32_t, std::vector<record_entry_t>>> runs;
    std::size_t kallsyms_entries = 0;

    friend bool operator==(const scan_result_t&, const scan_result_t&) = default;
};

scan_result_t scan(const bytes_t& file, prescan_options_t options)
{
    const capture::detail::capture_xml_properties_t properties = ozqformat::testing::perf_properties();
    vm_event_consumer_and_state_t state(properties, options);
    scan_result_t result;
    state.begin_data_file(file);
    result.failure = ozqformat::testing::failure_of([&] { ozqformat::testing::decode_file(state, file); });
    state.end_data_file();
    if (state.frame_index.record_entries.contains(vm0)) {
        for (const auto& [device, runs] : state.frame_index.record_entries.at(vm0)) {
            result.runs.emplace_back(device, std::vector<record_entry_t>(runs.begin(), runs.end()));
        }
    }
    result.kallsyms_entries = state.vm.kallsyms_tracker.entries().size();
    return result;
}

// One thread or several; windows of one block, of a few, or of the whole
// file; every stretch read ahead, or only the long ones.
const std::vector<prescan_options_t> read_ahead_options{{1, 1, 0},     {3, 1, 0},       {2, 700, 0},
                                                        {3, 2'000, 0}, {7, 1 << 20, 0}, {3, 1 << 20, 10'000}};

TEST(perf_block_prescan, read_ahead_indexes_what_the_scan_alone_indexes)
{
    const bytes_t file = recording();
    const scan_result_t alone = scan(file, {});
    ASSERT_EQ(alone.failure, "");
    ASSERT_EQ(alone.runs.size(), 3u);
    EXPECT_EQ(alone.kallsyms_entries, 1u);
    for (const prescan_options_t& options : read_ahead_options) {
        SCOPED_TRACE(std::to_string(options.threads) + " threads, windows of " + std::to_string(options.window_bytes) +
                     ", stretches from " + std::to_string(options.min_stretch_bytes));
        EXPECT_EQ(scan(file, options), alone);
    }
}

// The damaged record is met by the ordered scan, in order, with what came
// before it indexed as before; a window read ahead past it changes nothing.
TEST(perf_block_prescan, a_damaged_record_fails_the_scan_as_it_does_alone)
{
    const perf_words_t good = sample(2'000'000, 1);
    perf_words_t chain_too_long = good;
    chain_too_long[7] = 400; // the call chain's count, past the record's end
    perf_words_t unknown_id = sample(2'000'500, 1, 777);
    struct case_t {
        const char* name;
        perf_words_t damaged;
        std::string failure;
    };
    const std::vector<case_t> cases{
        {"a call chain longer than its record", chain_too_long, "codec 2: perf-record-parser"},
        {"a sample of no attribute", unknown_id, "codec 29: no matching attribute"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t file = recording();
        vantor::testing::append_frame(file, vantor::testing::perf_data_frame_builder_t()
                                                .block(1, pack_perf_records({good, good}))
                                                .block(1, pack_perf_records({good, c.damaged, good}))
                                                .frame());
        vantor::testing::append_frame(
            file,
            vantor::testing::perf_data_frame_builder_t().block(0, pack_perf_records({sample(3'000'000, 0)})).frame());
        const scan_result_t alone = scan(file, {});
        EXPECT_EQ(alone.failure, c.failure);
        for (const prescan_options_t& options : read_ahead_options) {
            SCOPED_TRACE(std::to_string(options.threads) + " threads, windows of " +
                         std::to_string(options.window_bytes) + ", stretches from " +
                         std::to_string(options.min_stretch_bytes));
            EXPECT_EQ(scan(file, options), alone);
        }
    }
}

// A record read ahead that the scan would fail on is left to the scan, and
// so is every record after it in its block.
TEST(perf_block_prescan, reading_ahead_stops_before_a_record_the_scan_fails_on)
{
    const perf_words_t good = sample(2'000'000, 1);
    perf_words_t damaged = good;
    damaged[7] = 400;
    const bytes_t bytes = pack_perf_records({good, good, damaged, good});
    codec::perf_data_block_t block;
    block.bytes = bytes;
    state::perf_state_tracker_t attributes;
    attributes.attributes.emplace(1, sampled);
    attributes.key_for_id.emplace(100, 1);
    attributes.id_bits = perf_sample_identifier;
    std::vector<std::uint8_t> raw;
    std::vector<codec::prescanned_record_t> records;
    codec::perf_ring_buffer_data_frame_parser_t::prescan(block, attributes.id_bits, attributes, 100, raw, records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].attribute, &attributes.attributes.at(1));
    EXPECT_EQ(records[0].time, 2'000'000u);
    EXPECT_EQ(records[0].key, 1u);
    EXPECT_EQ(records[1].end_offset, 2 * vantor::testing::pack_perf_words(good).size());

    records.clear();
    codec::perf_ring_buffer_data_frame_parser_t::prescan(block, attributes.id_bits, attributes, 1, raw, records);
    EXPECT_EQ(records.size(), 1u);
}

} // namespace
} // namespace vantor::ozqformat::pass_one
