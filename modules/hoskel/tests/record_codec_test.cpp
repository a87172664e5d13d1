/*
 * Checks how record bodies are decoded and what the codec remembers about each core between them.
 * A fixture renders a one-core capture, decodes its header and builds a codec on it; the tests
 * then feed bodies to that codec. The order of the calls matters, because counter values are
 * differences to the core's previous sample and the reason depends on the task seen before. The
 * last test instead runs complete files through the conversion and compares every record as text.
 */
#include "hoskel/codec/v1/record_codec.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "hoskel/capture/v1/counter_map.hpp"
#include "support/writer.hpp"
#include "support/conversion.hpp"
#include "support/failure_text.hpp"
#include "support/fixtures.hpp"
#include "support/header_text.hpp"
#include "support/recording_consumer.hpp"

namespace vantor::hoskel::testing {
namespace {

using codec::byte_buffer_reader_t;
using codec::v1::context_switch_reason_t;
using codec::v1::record_codec_t;

// The body of a record after its common header, in the capture's layout.
bytes_t body_after_header(const record_layout_t& layout, const record_t& record)
{
    // The common header is 16 bytes in either pointer width. The decoders take its time and core
    // as arguments, so their reader must start right after it.
    const bytes_t body = render_record_body(layout, record);
    return {body.begin() + 16, body.end()};
}

// A codec over a one-core header with or without tasks and series.
struct codec_fixture_t {
    codec_fixture_t(bool pointer_64, bool tasks_and_series)
        : capture(one_core_capture(byte_order_t::big_endian, pointer_64, tasks_and_series)),
          file(render_capture(capture)), header(decode_header(file)), series(1, 4), codec(header, series, 0)
    {}

    byte_buffer_reader_t reader(const bytes_t& bytes) const { return {bytes, capture.order, capture.pointer_64}; }
    record_layout_t layout() const { return layout_of(capture); }

    // Passes the record's time and core next to its body. The codec is the fixture's own, so the
    // state one call leaves behind is what the next call starts from.
    template <typename decode_t>
    auto decode(const record_t& record, decode_t&& decoder)
    {
        // Kept as long as the fixture, so a decoded record may still refer to its bytes. When this
        // vector grows, the inner vectors are moved and their bytes stay in place.
        bodies.push_back(body_after_header(layout(), record));
        byte_buffer_reader_t body = reader(bodies.back());
        return decoder(codec, record.timestamp, record.core, body);
    }

    // Members are built in this order, and each needs the ones before it: the file comes from the
    // capture, the header from the file, and the codec from the header and the series lookup.
    capture_description_t capture;
    bytes_t file;
    codec::v1::header_data_t header;
    numbered_series_lookup_t series;
    record_codec_t codec;
    std::vector<bytes_t> bodies;
};

// The last argument is false for records of type 1 and true for type 2; the failures test chooses
// it in the same way.
const auto sample = [](record_codec_t& codec, std::uint64_t time, std::uint32_t core, byte_buffer_reader_t& body) {
    return codec.decode_sample_record(time, core, body, false);
};

std::vector<std::uint64_t> values_of(const codec::v1::record_sample_t& record)
{
    std::vector<std::uint64_t> values;
    for (const auto& value : record.values) {
        values.push_back(value.value);
    }
    return values;
}

TEST(hoskel_record_codec, pmu_values_are_differences_to_the_previous_raw_value)
{
    codec_fixture_t f(true, false);
    // With no earlier sample the raw values themselves come out. The next sample gives 250 - 100 =
    // 150 and 10 - 10 = 0.
    EXPECT_EQ(values_of(f.decode({.type = 1, .pmu_values = {100, 10}}, sample)), (std::vector<std::uint64_t>{100, 10}));
    EXPECT_EQ(values_of(f.decode({.type = 1, .pmu_values = {250, 10}}, sample)), (std::vector<std::uint64_t>{150, 0}));
}

TEST(hoskel_record_codec, a_falling_raw_value_gives_the_new_raw_value)
{
    codec_fixture_t f(true, false);
    f.decode({.type = 1, .pmu_values = {10, std::numeric_limits<std::uint64_t>::max()}}, sample);
    // A counter that restarted counted its new value since; one that did
    // not fall still differs as usual.
    EXPECT_EQ(values_of(f.decode({.type = 1, .pmu_values = {5, std::numeric_limits<std::uint64_t>::max()}}, sample)),
              (std::vector<std::uint64_t>{5, 0}));
    // Each slot is compared with its own last raw value, restarted or not: 9 - 5 = 4 in the first
    // slot, while the second falls from the maximum to 3 and gives 3.
    EXPECT_EQ(values_of(f.decode({.type = 1, .pmu_values = {9, 3}}, sample)), (std::vector<std::uint64_t>{4, 3}));
}

// Slots of a core that count the same event share a series; a
// sample keeps the first slot's value of it and ignores the later slots.
TEST(hoskel_record_codec, a_series_counted_by_two_slots_keeps_the_first_value)
{
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
    // The first core's two slots hold different event numbers that map to one series; the second
    // core's slots hold the same number twice. Both ways of sharing a series are covered.
    capture.cores = {{.midr = 0x4B00C010, .slots = {0xFFFFFFFF, 0x11}}, {.midr = 0x7E0F1230, .slots = {0x1b, 0x1b}}};
    capture.pmu_slots_per_core = 2;
    const bytes_t file = render_capture(capture);
    const codec::v1::header_data_t header = decode_header(file);
    const capture::v1::counter_map_t map(header);
    EXPECT_EQ(map.pmu_series_id(0, 0), map.pmu_series_id(0, 1));
    EXPECT_EQ(map.pmu_series_id(1, 0), map.pmu_series_id(1, 1));
    record_codec_t codec(header, map, 0);
    std::vector<bytes_t> bodies;
    const auto decode = [&](std::uint32_t core, std::vector<std::uint64_t> raw) {
        bodies.push_back(body_after_header(layout_of(capture), {.type = 1, .core = core, .pmu_values = raw}));
        byte_buffer_reader_t body(bodies.back(), capture.order, capture.pointer_64);
        const auto record = codec.decode_sample_record(0, core, body, false);
        EXPECT_EQ(record.values.size(), 1u);
        // The size check above does not stop the test, so an empty result is replaced by a zero
        // pair instead of being indexed.
        return record.values.empty() ? std::make_pair(0u, std::uint64_t{0})
                                     : std::make_pair(record.values[0].series, record.values[0].value);
    };
    // The first slot gives 100 and then 250 - 100 = 150, and the 7 and 9 of the second slot never
    // appear. Core 1 has its own previous values, so its first sample gives the raw 5.
    EXPECT_EQ(decode(0, {100, 7}), std::make_pair(map.pmu_series_id(0, 0), std::uint64_t{100}));
    EXPECT_EQ(decode(0, {250, 9}), std::make_pair(map.pmu_series_id(0, 0), std::uint64_t{150}));
    EXPECT_EQ(decode(1, {5, 1000}), std::make_pair(map.pmu_series_id(1, 0), std::uint64_t{5}));
}

// A context switch sets the core's task and reason. Later records with the same task keep the
// reason, while one with another task replaces the task and resets the reason to scheduled: task 7
// stays at wait_io until the custom sample brings task 8.
TEST(hoskel_record_codec, a_core_keeps_its_reason_while_it_runs_the_same_task)
{
    codec_fixture_t f(true, true);
    const auto context_switch = [](record_codec_t& codec, std::uint64_t time, std::uint32_t core,
                                   byte_buffer_reader_t& body) {
        return codec.decode_context_switch_record(time, core, body);
    };
    EXPECT_EQ(f.decode({.type = 3, .task = 7, .reason = 1}, context_switch).reason, context_switch_reason_t::wait_io);
    EXPECT_EQ(f.decode({.type = 1, .task = 7, .pmu_values = {0, 0}}, sample).reason, context_switch_reason_t::wait_io);
    const auto custom = [](record_codec_t& codec, std::uint64_t time, std::uint32_t core, byte_buffer_reader_t& body) {
        return codec.decode_custom_counter_sample_record(time, core, body);
    };
    EXPECT_EQ(f.decode({.type = 4, .task = 8, .series = 1}, custom).reason, context_switch_reason_t::scheduled);
    EXPECT_EQ(f.codec.core_state(0)->task_id, 8u);

    // Idle and PC samples read the core's state and leave it.
    const auto idle = [](record_codec_t& codec, std::uint64_t time, std::uint32_t core, byte_buffer_reader_t& body) {
        return codec.decode_idle_record(time, core, body);
    };
    // An idle record with 1 reports task 0 but does not store it, so the next one, with 0, reports
    // task 8 again.
    EXPECT_EQ(f.decode({.type = 6, .idle = 1}, idle).task_id, 0u);
    EXPECT_EQ(f.decode({.type = 6, .idle = 0}, idle).task_id, 8u);
    const auto pc = [](record_codec_t& codec, std::uint64_t time, std::uint32_t core, byte_buffer_reader_t& body) {
        return codec.decode_pc_sample_record(time, core, body);
    };
    // Core 5 is not described in this one-core capture. A PC sample accepts it and reports task 0
    // without creating a state, whereas a counter sample on an undescribed core fails.
    EXPECT_EQ(f.decode({.type = 7, .core = 5, .pc = 1}, pc).task_id, 0u); // a core without state
    EXPECT_FALSE(f.codec.core_state(5).has_value());
    EXPECT_EQ(f.codec.core_state(0)->task_id, 8u);
}

// Only zeros at the end are removed: a text of zeros alone becomes empty, and a zero between two
// letters stays. The literals need their explicit sizes, or they would end at the first zero.
TEST(hoskel_record_codec, annotation_texts_lose_their_trailing_zeros)
{
    for (const bool pointer_64 : {true, false}) {
        codec_fixture_t f(pointer_64, true);
        const auto annotation = [](record_codec_t& codec, std::uint64_t time, std::uint32_t core,
                                   byte_buffer_reader_t& body) {
            return codec.decode_annotation_record(time, core, body);
        };
        EXPECT_EQ(f.decode({.type = 5, .text = std::string("abc\0\0\0\0\0", 8)}, annotation).text, "abc");
        EXPECT_EQ(f.decode({.type = 5, .text = std::string("\0\0\0", 3)}, annotation).text, "");
        EXPECT_EQ(f.decode({.type = 5, .text = std::string("a\0b", 3)}, annotation).text, std::string("a\0b", 3));
    }
}

TEST(hoskel_record_codec, failures)
{
    struct case_t {
        const char* name;
        bool pointer_64;
        record_t record;
        std::string expected;
    };
    // This is 2^64 - 8. Added to an offset of 16 in 64-bit arithmetic it would wrap round to 8 and
    // look small enough, so the bounds check must fail without being misled by the wrapped sum.
    // The 4-byte case does the same with 2^32 - 8.
    const std::uint64_t huge_length = std::numeric_limits<std::uint64_t>::max() - 7;
    // The fixture's core has two counter slots, so a sample with one value fails on the second
    // 8-byte read. The huge custom count fails once the body has no 4 bytes left for another
    // entry. The unknown event is reported as hexadecimal event and core, 1b0 / 1.
    const case_t cases[] = {
        {"a core without a description", true, {.type = 1, .core = 1}, "out_of_range: invalid vector subscript"},
        {"reason 2", true, {.type = 3, .reason = 2}, "assertion: Invalid context switch reason code"},
        {"a custom series twice",
         true,
         {.type = 2, .pmu_values = {1, 2}, .custom_values = {{3, 1}, {3, 2}}},
         "assertion: inserted"},
        {"an unknown custom series", true, {.type = 4, .series = 4}, "assertion: Invalid custom series id"},
        {"an unknown PMU event",
         true,
         {.type = 8, .core = 1, .event = 0x1b0},
         "assertion: Invalid pmu series type: 1b0 / 1"},
        {"a sample body cut in its PMU values",
         true,
         {.type = 1, .custom_count = 0, .pmu_values = {1}},
         "assertion: (offset + 8) <= buffer.size()"},
        {"a custom count beyond the body",
         true,
         {.type = 1, .custom_count = 0xFFFFFFFF, .pmu_values = {1, 2}},
         "assertion: (offset + 4) <= buffer.size()"},
        {"g2 an annotation length of 2^64 - 8",
         true,
         {.type = 5, .text = "abc", .text_length = huge_length},
         "assertion: (offset + len) <= buffer.size()"},
        {"g2 an annotation length of 2^32 - 8",
         false,
         {.type = 5, .text = "abc", .text_length = 0xFFFFFFF8},
         "assertion: (offset + len) <= buffer.size()"},
        {"an idle body without its byte", true, {.type = 6, .trailing = {}}, ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        codec_fixture_t f(c.pointer_64, true);
        bytes_t body = body_after_header(f.layout(), c.record);
        // Makes a new reader on each call but refers to the body, so the same lambda can be run
        // again after the body has changed.
        const auto decode = [&] {
            byte_buffer_reader_t reader = f.reader(body);
            switch (c.record.type) {
            case 1:
            case 2:
                f.codec.decode_sample_record(0, c.record.core, reader, c.record.type == 2);
                break;
            case 3:
                f.codec.decode_context_switch_record(0, c.record.core, reader);
                break;
            case 4:
                f.codec.decode_custom_counter_sample_record(0, c.record.core, reader);
                break;
            case 5:
                f.codec.decode_annotation_record(0, c.record.core, reader);
                break;
            case 6:
                f.codec.decode_idle_record(0, c.record.core, reader);
                break;
            case 8:
                f.codec.decode_counter_record(0, c.record.core, reader);
                break;
            }
        };
        EXPECT_EQ(failure_of(decode), c.expected);
        // The row itself expects no failure, because its idle byte is present. Emptying the body
        // then removes that byte, and the one-byte read fails.
        if (c.record.type == 6) {
            body.clear();
            EXPECT_EQ(failure_of(decode), "assertion: (offset + 1) <= buffer.size()");
        }
    }
}

TEST(hoskel_record_codec, every_order_and_width_decodes_the_same_records)
{
    // One list serves all four layouts, in store order, and the lines depend on each other. Core 1
    // keeps reason 2 from the switch at 100 in its later records. The idle record at 140 shows
    // task 0 for core 0, yet its sample at 160 is back at task 5. In that sample series 1 gives
    // 30, the rise since the raw 20 at 120.
    const std::vector<std::string> expected = {
        "switch t=100 core=1 task=6 reason=2",
        "sample t=110 core=1 task=6 reason=2 pc=0x400100 values={100:7,101:9}",
        // use_last_timestamp: the time of the record before it in the store.
        "annotation t=110 task=6 channel=1 group=2 color=0xff00ff00 type=1 text=\"mark\"",
        "sample t=120 core=0 task=5 reason=0 pc=0x0 values={0:1000,1:20,52:5,50:6}",
        "pc t=125 core=0 task=5 reason=0 pc=0x401000",
        "sample t=130 core=0 task=5 reason=0 pc=0x0 values={51:44}",
        "idle t=140 core=0 task=0 reason=0 idle=1",
        "idle t=140 core=1 task=6 reason=2 idle=0",
        "counter t=150 core=1 series=10108 value=99",
        // Slot 0 fell from 1000 to 900: it restarted, and its value is the new raw value.
        "sample t=160 core=0 task=5 reason=0 pc=0x0 values={0:900,1:30}",
        "warning t=170 core=3 type=0",
    };
    const bytes_t reference_file = render_capture(full_capture(byte_order_t::little_endian, true));
    const std::string reference_header = describe_header(decode_header(reference_file));
    for (const byte_order_t order : {byte_order_t::little_endian, byte_order_t::big_endian}) {
        for (const bool pointer_64 : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "order " << int(order) << " pointer_64 " << pointer_64);
            const bytes_t file = render_capture(full_capture(order, pointer_64));
            const conversion_t result = convert(file);
            EXPECT_EQ(describe_header(*result.header), reference_header);
            EXPECT_EQ(result.records, expected);
        }
    }
}

} // namespace
} // namespace vantor::hoskel::testing
