/*
 * Checks how a rendered capture decodes into a header, and with which text a damaged one fails.
 * Tests start from a fixture capture, change fields in it, render it to bytes and decode those
 * bytes; one test calls the header reader directly, and one also patches the finished bytes.
 * Fields must be changed before rendering, and the bytes must stay alive while the header is used,
 * since its contents after the header point into them. Expected failure texts are compared whole,
 * so rewording or reordering the decoder's checks shows up here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hoskel/codec/find_header_magic.hpp"
#include "hoskel/codec/v1/header_data.hpp"
#include "testing/allocation_guard.hpp"
#include "support/writer.hpp"
#include "support/conversion.hpp"
#include "support/failure_text.hpp"
#include "support/fixtures.hpp"
#include "support/header_text.hpp"

namespace vantor::hoskel::testing {
namespace {

using codec::v1::header_data_t;

// Rendering stays outside the guarded call, so only a failure of the decoder is turned into text.
// The result is empty when decoding succeeds.
std::string header_failure(const capture_description_t& capture)
{
    const bytes_t file = render_capture(capture);
    return failure_of([&] { decode_header(file); });
}

// The header's natural length: where the writer ends it.
std::uint32_t natural_header_length(const capture_description_t& capture)
{
    // The copy keeps every other setting, pad_header_end included, so a caller must choose the
    // padding first. With the store emptied and the magic at offset 0, the file's size is the
    // header's length.
    capture_description_t bare = capture;
    bare.store.clear();
    bare.magic_offset = 0;
    return static_cast<std::uint32_t>(render_capture(bare).size());
}

TEST(hoskel_header, failures_raise_their_texts)
{
    struct case_t {
        const char* name;
        std::function<void(capture_description_t&)> damage;
        std::string expected;
    };
    const std::string codec_suffix = ": Invalid hoskel header data";
    // The least header length is 12 + 4 = 16, so 15 is the largest that fails. The cuts further
    // down count from 96, where the string table starts: size - 1 loses its last byte, size + 3
    // leaves 3 bytes for an 8-byte read, and size + 8 + 1 leaves one byte for a 4-byte read.
    const case_t cases[] = {
        {"header_length below 16", [](auto& c) { c.header_length = 15; },
         "assertion: header_length >= (type_and_version.header_size + 4)"},
        {"header longer than the file",
         [](auto& c) {
             // With the store cleared, a header of N bytes claims N + 1 in a file of N bytes. If
             // the store stayed, the extra byte would be found in it and the length check would
             // pass.
             c.header_length = natural_header_length(c) + 1;
             c.store.clear();
         },
         "assertion: size <= buffer.size()"},
        {"data_store_type 6", [](auto& c) { c.data_store_type = 6; },
         "codec 32: Invalid data_store_type_t value" + codec_suffix},
        {"string_table_length beyond its size",
         [](auto& c) { c.string_table_length = static_cast<std::uint32_t>(c.string_table.size() + 1); },
         "codec 32: Invalid string table length" + codec_suffix},
        {"name index at string_table_length",
         [](auto& c) { c.name = static_cast<std::uint32_t>(c.string_table.size()); },
         "codec 32: Invalid string table index" + codec_suffix},
        {"task name index beyond the table", [](auto& c) { c.tasks[1].name = 0xFFFFFFFF; },
         "codec 32: Invalid string table index" + codec_suffix},
        {"series composition 0", [](auto& c) { c.charts[0].series_composition = 0; },
         "codec 32: Invalid series composition value" + codec_suffix},
        {"series composition 4", [](auto& c) { c.charts[1].series_composition = 4; },
         "codec 32: Invalid series composition value" + codec_suffix},
        {"graph rendering type 4", [](auto& c) { c.charts[0].rendering_type = 4; },
         "codec 32: Invalid graph rendering type value" + codec_suffix},
        {"series chart index equal to chart_count", [](auto& c) { c.series[2].chart = 2; },
         "codec 32: Invalid series chart index" + codec_suffix},
        {"counter class 0", [](auto& c) { c.series[0].counter_class = 0; },
         "codec 32: Invalid counter class value" + codec_suffix},
        {"counter class 4", [](auto& c) { c.series[0].counter_class = 4; },
         "codec 32: Invalid counter class value" + codec_suffix},
        {"counter display 0", [](auto& c) { c.series[1].counter_display = 0; },
         "codec 32: Invalid counter display value" + codec_suffix},
        {"counter display 6", [](auto& c) { c.series[1].counter_display = 6; },
         "codec 32: Invalid counter display value" + codec_suffix},
        {"read_offset beyond write_offset",
         [](auto& c) {
             c.store_params.read_offset = 9;
             c.store_params.write_offset = 8;
         },
         "codec 32: Invalid data store params" + codec_suffix},
        {"bit 63 of buffer_length", [](auto& c) { c.store_params.buffer_length = std::uint64_t{1} << 63; },
         "codec 32: Invalid data store params" + codec_suffix},
        {"bit 63 of write_offset", [](auto& c) { c.store_params.write_offset = std::uint64_t{1} << 63; },
         "codec 32: Invalid data store params" + codec_suffix},
        {"bit 63 of both offsets",
         [](auto& c) {
             // Equal offsets are in order with each other, so bit 63 alone has to cause this
             // failure.
             c.store_params.read_offset = std::uint64_t{1} << 63;
             c.store_params.write_offset = std::uint64_t{1} << 63;
         },
         "codec 32: Invalid data store params" + codec_suffix},
        {"8 bytes left after data_store_params",
         [](auto& c) {
             // Must be set before the length is measured, because natural_header_length copies the
             // flag and padding adds 4 bytes to this header at 4-byte pointers.
             c.pad_header_end = false;
             c.header_length = natural_header_length(c) + 8;
         },
         "assertion: Offset should be same as header length in V1 when aligned to 8 byte boundary, but got 8"},
        {"header ends inside the string table",
         [](auto& c) { c.header_length = 96 + static_cast<std::uint32_t>(c.string_table.size()) - 1; },
         "assertion: (offset + len) <= buffer.size()"},
        {"header ends inside a core word",
         [](auto& c) { c.header_length = 96 + static_cast<std::uint32_t>(c.string_table.size()) + 3; },
         "assertion: (offset + 8) <= buffer.size()"},
        {"header ends inside a core's midr",
         [](auto& c) { c.header_length = 96 + static_cast<std::uint32_t>(c.string_table.size()) + 8 + 1; },
         "assertion: (offset + 4) <= buffer.size()"},
        {"header ends inside a chart's composition byte",
         [](auto& c) {
             // Follows the layout up to the first chart's composition byte and cuts there, so the
             // one-byte read finds nothing. With 8-byte pointers a core takes 28 bytes plus 4 per
             // slot and an image 8 + 4 + 24 + 4 = 40; with 4-byte pointers it is 24 plus 4 per
             // slot, and 28. The factor 2 is the fixture's number of cores. A field added to these
             // tables must be added here too, or the cut falls elsewhere.
             const std::uint32_t p = c.pointer_64 ? 8 : 4;
             const std::uint32_t cores = 2 * (8 + 4 + p + 4 + 4 + 4 * c.pmu_slots_per_core);
             const std::uint32_t tasks = 4 + c.task_capacity * 16;
             const std::uint32_t images = 4 + c.image_capacity * (8 + 4 + 3 * p + 4);
             const std::uint32_t chart_name_end = 4 + 4;
             c.header_length =
                 96 + static_cast<std::uint32_t>(c.string_table.size()) + cores + tasks + images + chart_name_end;
         },
         "assertion: (offset + 1) <= buffer.size()"},
    };
    for (const bool pointer_64 : {true, false}) {
        for (const case_t& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pointer_64 ? " (64)" : " (32)"));
            // Built anew for each case, since the damage changes the capture in place.
            capture_description_t capture = full_capture(byte_order_t::big_endian, pointer_64);
            c.damage(capture);
            EXPECT_EQ(header_failure(capture), c.expected);
        }
    }
}

TEST(hoskel_header, short_or_foreign_versions_fail_as_assertions)
{
    const bytes_t two_bytes = {0, 0};
    const codec::header_magic_t version_1{0, 12, 1, true, false, true};
    EXPECT_EQ(failure_of([&] { codec::v1::read_header_data(version_1, two_bytes); }),
              "assertion: (offset + 4) <= buffer.size()");

    const bytes_t file = render_capture(full_capture(byte_order_t::little_endian, true));
    // The reader takes the bytes that follow the 12-byte magic. They form a version 1 header, so
    // only the version in the hand-made magic can fail; 0 and 4 lie directly outside the accepted
    // 1 to 3.
    const byte_span_t after_magic = byte_span_t(file).subspan(12);
    for (const std::uint32_t version : {0u, 4u}) {
        const codec::header_magic_t foreign{0, 12, version, true, false, true};
        EXPECT_EQ(failure_of([&] { codec::v1::read_header_data(foreign, after_magic); }),
                  "assertion: (type_and_version.version_no >= version_no_t::v1) && "
                  "(type_and_version.version_no <= version_no_t::v3)");
    }
}

// A count of 2^32 - 1 must end in a failed check or read, not in memory reserved up front, which
// would be almost 4 GiB at even one byte per entry.
TEST(hoskel_header, counts_beyond_the_bytes_fail_without_a_large_allocation)
{
    ASSERT_TRUE(::vantor::testing::allocation_guard_t::available());
    struct case_t {
        const char* name;
        std::function<void(capture_description_t&, bytes_t&)> damage;
    };
    // Makes a damage that overwrites one 32-bit field in the finished bytes, so the rest of the
    // file keeps the layout of the old value. The offset is captured by value because the inner
    // lambda outlives this call.
    const auto patch = [](std::size_t offset) {
        return
            [offset](const capture_description_t& c, bytes_t& file) { patch_header_u32(file, c, offset, 0xFFFFFFFF); };
    };
    const case_t cases[] = {
        {"core_count",
         [](auto& c, auto& file) {
             c.core_count = 0xFFFFFFFF;
             file = render_capture(c);
         }},
        {"pmu_slots_per_core", patch(pmu_slots_per_core_offset)},
        {"task_capacity", patch(task_capacity_offset)},
        {"image_capacity", patch(image_capacity_offset)},
        {"chart_count",
         [](auto& c, auto& file) {
             c.chart_count = 0xFFFFFFFF;
             file = render_capture(c);
         }},
        {"series_count",
         [](auto& c, auto& file) {
             c.series_count = 0xFFFFFFFF;
             file = render_capture(c);
         }},
        {"string_table_size", patch(string_table_size_offset)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        capture_description_t capture = full_capture(byte_order_t::little_endian, true);
        capture.store.clear();
        bytes_t file = render_capture(capture);
        c.damage(capture, file);
        // Created after the file is rendered, so the writer's allocations stay out of the
        // measurement.
        const ::vantor::testing::allocation_guard_t guard;
        // The table is read until the bytes end, or garbage read as a
        // table fails a check first.
        EXPECT_NE(failure_of([&] { decode_header(file); }), "");
        EXPECT_LT(guard.largest_allocation(), ::vantor::testing::allocation_guard_default_bound);
    }

    // A file of 200 bytes that claims 2^32 - 1 cores ends in a read.
    capture_description_t small;
    small.core_count = 0xFFFFFFFF;
    small.pmu_slots_per_core = 4;
    // 188 lies within the file's 200 bytes, so the length check passes and decoding gets as far as
    // the cores. A core with four slots takes at least 24 + 16 = 40 bytes, so at most five fit
    // before the leading 8-byte word of the next one fails.
    small.header_length = 200 - 12;
    bytes_t file = render_capture(small);
    file.resize(200, 0);
    const ::vantor::testing::allocation_guard_t guard;
    EXPECT_EQ(failure_of([&] { decode_header(file); }), "assertion: (offset + 8) <= buffer.size()");
    EXPECT_LT(guard.largest_allocation(), std::size_t{4096});
}

TEST(hoskel_header, every_offset_order_and_width_decodes_to_the_same_header)
{
    // The temporary file lives until the end of this statement, which is enough because only the
    // text is kept.
    const std::string reference =
        describe_header(decode_header(render_capture(full_capture(byte_order_t::little_endian, true))));
    for (const byte_order_t order : {byte_order_t::little_endian, byte_order_t::big_endian}) {
        for (const bool pointer_64 : {true, false}) {
            for (std::size_t offset = 0; offset < 8; ++offset) {
                SCOPED_TRACE(::testing::Message()
                             << "order " << int(order) << " pointer_64 " << pointer_64 << " offset " << offset);
                capture_description_t capture = full_capture(order, pointer_64);
                capture.magic_offset = offset;
                capture.lead_byte = 0x5A;
                const bytes_t file = render_capture(capture);
                const header_data_t header = decode_header(file);
                EXPECT_EQ(describe_header(header), reference);
                // The contents after the header are a view into the file, so both must end at the
                // same address, whatever the magic's offset. A copy would fail this comparison.
                EXPECT_EQ(header.file_contents_after_header.data() + header.file_contents_after_header.size(),
                          file.data() + file.size());
            }
        }
    }
}

TEST(hoskel_header, a_four_byte_pointer_header_may_end_short_of_an_8_byte_boundary_or_padded)
{
    for (const bool pad : {false, true}) {
        capture_description_t capture = full_capture(byte_order_t::big_endian, false);
        capture.pad_header_end = pad;
        const bytes_t file = render_capture(capture);
        const std::size_t header_length = natural_header_length(capture);
        // Without padding this header ends 4 bytes past a multiple of 8. The contents must still
        // begin right at that end: rounding up would skip the first 4 bytes of the store.
        EXPECT_EQ(header_length % 8, pad ? 0u : 4u);
        const header_data_t header = decode_header(file);
        EXPECT_EQ(header.data_store_params.aux_pointer, 0x77u);
        EXPECT_EQ(header.file_contents_after_header.data(), file.data() + header_length);
    }
}

TEST(hoskel_header, edge_cases_of_the_tables)
{
    // Task count above the capacity keeps every slot, below it the first.
    capture_description_t tasks = full_capture(byte_order_t::little_endian, true);
    // The fixture has 3 task slots, and the smaller of count and capacity wins: 7 gives 3 tasks, 1
    // gives one.
    tasks.task_count = 7;
    EXPECT_EQ(decode_header(render_capture(tasks)).tasks.size(), 3u);
    tasks.task_count = 1;
    const bytes_t one_task_file = render_capture(tasks);
    const header_data_t one_task = decode_header(one_task_file);
    ASSERT_EQ(one_task.tasks.size(), 1u);
    EXPECT_EQ(one_task.tasks[0], (codec::v1::task_description_t{60, 5, "five"}));

    // Series announced but no chart: nothing of the section past the count.
    capture_description_t no_charts = full_capture(byte_order_t::little_endian, true);
    no_charts.chart_count = 0;
    // The entries go as well, so the rendered section stops where the decoder is expected to stop.
    // The announced count of 3 is still reported unchanged.
    no_charts.charts.clear();
    no_charts.series.clear();
    no_charts.series_count = 3;
    const bytes_t no_charts_file = render_capture(no_charts);
    const header_data_t no_chart_header = decode_header(no_charts_file);
    EXPECT_TRUE(no_chart_header.charts.empty());
    EXPECT_EQ(no_chart_header.series_count, 3u);

    // Cluster keys are numbered in order of first appearance; an event count
    // above the slots keeps all slots.
    capture_description_t cores = one_core_capture(byte_order_t::little_endian, true, false);
    cores.pmu_slots_per_core = 1;
    // Keys 7, 3, 7, 9 become 0, 1, 0, 2, as the third core shares the first one's index. The first
    // core claims 5 events but has one slot, so one event is kept.
    cores.cores = {{.cluster_key = 7, .pmu_event_count = 5, .slots = {1}},
                   {.cluster_key = 3},
                   {.cluster_key = 7},
                   {.cluster_key = 9}};
    const bytes_t cores_file = render_capture(cores);
    const header_data_t cores_header = decode_header(cores_file);
    std::vector<std::uint32_t> clusters;
    for (const auto& core : cores_header.cores) {
        clusters.push_back(core.cluster_index);
    }
    EXPECT_EQ(clusters, (std::vector<std::uint32_t>{0, 1, 0, 2}));
    EXPECT_EQ(cores_header.cores[0].pmu_events, (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(cores_header.cores[1].pmu_events.empty());

    // The ratio is kept in lowest terms; a zero divisor stays zero.
    struct ratio_t {
        std::uint64_t multiplier, divisor, kept_multiplier, kept_divisor;
    };
    // Both numbers are divided by their greatest common divisor: 8 for 1000 and 24, giving 125 and
    // 3; 1000 for 1000 and 0, giving 1 and 0. For two zeros the divisor is itself 0, so no
    // division may happen and both stay 0.
    for (const ratio_t r : {ratio_t{1000, 24, 125, 3}, ratio_t{1000, 0, 1, 0}, ratio_t{0, 0, 0, 0},
                            ratio_t{0, 24, 0, 1}, ratio_t{7, 7, 1, 1}}) {
        capture_description_t capture = one_core_capture(byte_order_t::big_endian, false, false);
        capture.timestamp_multiplier = r.multiplier;
        capture.timestamp_divisor = r.divisor;
        const bytes_t file = render_capture(capture);
        const header_data_t header = decode_header(file);
        EXPECT_EQ(header.timestamp_multiplier, r.kept_multiplier);
        EXPECT_EQ(header.timestamp_divisor, r.kept_divisor);
    }
}

TEST(hoskel_header, string_lookup_runs_to_the_first_zero_or_the_valid_length)
{
    struct case_t {
        std::string table;
        std::uint32_t length;
        std::uint32_t index;
        std::string expected;
    };
    // Tables are built with an explicit size, because a string made from the literal alone would
    // end at its first zero byte. An index may point inside a string: 4 gives "d", and 2, a zero
    // byte, gives the empty string. Index 0 with length 0 is accepted, although an index equal to
    // a longer table's length fails.
    const case_t cases[] = {
        {std::string("ab\0cd\0", 6), 6, 0, "ab"},
        {std::string("ab\0cd\0", 6), 6, 3, "cd"},
        {std::string("ab\0cd\0", 6), 6, 4, "d"},
        {std::string("ab\0cd\0", 6), 6, 2, ""},
        // No zero byte before the valid length: the string stops there.
        {std::string("abcdef", 6), 4, 1, "bcd"},
        // Index 0 of an empty valid part is the empty string.
        {std::string("xyz\0", 4), 0, 0, ""},
    };
    for (const case_t& c : cases) {
        capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
        capture.string_table = c.table;
        capture.string_table_length = c.length;
        capture.name = c.index;
        const bytes_t file = render_capture(capture);
        EXPECT_EQ(decode_header(file).name, c.expected);
    }
}

} // namespace
} // namespace vantor::hoskel::testing
