// Golden files written by hand from the format's byte tables. The writer
// must reproduce each byte for byte, and the decoders must read back what
// the annotations say.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hoskel/codec/v1/header_data.hpp"
#include "support/annotated_hex.hpp"
#include "support/writer.hpp"
#include "support/conversion.hpp"
#include "support/fixtures.hpp"

namespace vantor::hoskel::testing {
namespace {

// Text after a # is annotation; only the hex pairs are file bytes. Offsets with a + count from the
// magic, so the position in the file is 3 higher: header_length 320 puts the record store at file
// offset 323. The lead bytes expose code that aligns from the start of the file, since the padding
// ends at +280, a multiple of 8, which is 283 in the file. Changing the size of a field moves all
// that follows it, so the padding and header_length have to be worked out again.
constexpr std::string_view be32_header_at_3 = R"(
# lead bytes before the magic (file offsets 0-2)
AA AA AA
# +0 magic "HOSKEL32": big-endian, 4-byte pointers
48 4F 53 4B 45 4C 33 32
# +8 version_no 1
00 00 00 01
# +12 header_length 320
00 00 01 40
# +16 data_store_type 3 (generic)
00 00 00 03
# +20 name: string 0, "cap"
00 00 00 00
# +24 aux_value_1
01 02 03 04 05 06 07 08
# +32 aux_value_2
0A 0B 0C 0D
# +36 core_count 1
00 00 00 01
# +40 task_capacity 0: no task table; image entries carry no timestamp and task
00 00 00 00
# +44 image_capacity 2
00 00 00 02
# +48 pmu_slots_per_core 2
00 00 00 02
# +52 string_table_size 40
00 00 00 28
# +56 series_count 2
00 00 00 02
# +60 base_timestamp 1000
00 00 00 00 00 00 03 E8
# +68 timestamp_multiplier 1000
00 00 00 00 00 00 03 E8
# +76 timestamp_divisor 24 (1000/24 is kept as 125/3)
00 00 00 00 00 00 00 18
# +84 aux_value_3
11 22 33 44 55 66 77 88
# +92 string_table_length 36
00 00 00 24
# +96 string table, 40 bytes
63 61 70 00                         # 0 "cap"
2F 69 6D 67 2F 61 2E 65 6C 66 00    # 4 "/img/a.elf"
43 68 61 72 74 00                   # 15 "Chart"
73 31 00                            # 21 "s1"
6D 73 00                            # 24 "ms"
66 69 72 73 74 00                   # 27 "first"
73 32 00                            # 33 "s2"
00 00 00 00                         # 36-39, past string_table_length
# +136 core 0: core_word, midr, core_pointer (4 bytes), cluster key 7,
# pmu_event_count 1 of 2 slots (events 0x11 and 0x08: only 0x11 is kept)
00 00 00 00 CA FE F0 0D
41 0F D0 34
20 00 10 00
00 00 00 07
00 00 00 01
00 00 00 11
00 00 00 08
# +168 image_count 1 of 2 slots; entries of 16 bytes: map_address,
# map_length, image_address (4 bytes each), path
00 00 00 01
00 40 00 00  00 00 10 00  00 00 80 00  00 00 00 04    # "/img/a.elf"
00 00 00 00  00 00 00 00  00 00 00 00  FF FF FF FF    # unused slot, read not decoded
# +204 chart_count 1
00 00 00 01
# +208 chart 0: name "Chart", composition 2 (overlay), rendering 3 (bar),
# flags 0x19 (average selection, per-core; bit 4 ignored)
00 00 00 0F  02  03  19
# +215 series 0 of chart 0: "s1", "ms", "first", colour 0xFF00FF00,
# multiplier 2.5, class 1 (delta), display 2 (average), flags 1
00 00 00 00  00 00 00 15  00 00 00 18  00 00 00 1B
FF 00 FF 00
40 04 00 00 00 00 00 00
01  02  01
# +246 series 1 of chart 0: "s2", "ms", "" (index 3, the terminator of
# "cap"), colour 0, multiplier 1.0, class 3 (absolute), display 3 (hertz)
00 00 00 00  00 00 00 21  00 00 00 18  00 00 00 03
00 00 00 00
3F F0 00 00 00 00 00 00
03  03  00
# +277 padding to +280, a multiple of 8 from the magic (file offset 283)
00 00 00
# +280 data_store_params: buffer_length, write_offset, read_offset,
# is_full, aux_pointer (4 bytes)
00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00
DE AD BE EF
# +316 4 trailing bytes up to header_length
00 00 00 00
# +320 record store: length 20, a PC sample (type 7) of core 0 at tick 1500,
# pc 0x400010
00 00 00 14
00 00 00 07  00 00 00 00  00 00 00 00 00 00 05 DC  00 40 00 10
)";

// Records of a capture with a task table and series, 8-byte pointers, one
// core counting two PMU events.
constexpr std::string_view le64_records = R"(
# type 1 counter sample, length 52: core 0, tick 100, task 5, 1 custom value,
# PMU raw values 100 and 250, custom series 0 = 7
34 00 00 00 00 00 00 00
01 00 00 00  00 00 00 00  64 00 00 00 00 00 00 00
05 00 00 00  01 00 00 00
64 00 00 00 00 00 00 00  FA 00 00 00 00 00 00 00
00 00 00 00  07 00 00 00 00 00 00 00
# type 2 counter sample with pc, length 48: tick 110, task 5, no custom
# values, pc 0x400010, PMU raw values 150 and 300
30 00 00 00 00 00 00 00
02 00 00 00  00 00 00 00  6E 00 00 00 00 00 00 00
05 00 00 00  00 00 00 00
10 00 40 00 00 00 00 00
96 00 00 00 00 00 00 00  2C 01 00 00 00 00 00 00
# type 3 context switch, length 21: tick 120, task 6, reason 1 (wait_io)
15 00 00 00 00 00 00 00
03 00 00 00  00 00 00 00  78 00 00 00 00 00 00 00
06 00 00 00  01
# type 4 custom counter sample, length 32: tick 130, task 6, series 1 = 9
20 00 00 00 00 00 00 00
04 00 00 00  00 00 00 00  82 00 00 00 00 00 00 00
06 00 00 00  01 00 00 00  09 00 00 00 00 00 00 00
# type 5 annotation, length 49: tick 140, task 6, text length 8, channel 2,
# group 3, colour 0xFF112233, type 0, "abc" and five zero bytes
31 00 00 00 00 00 00 00
05 00 00 00  00 00 00 00  8C 00 00 00 00 00 00 00
06 00 00 00  08 00 00 00 00 00 00 00
02 00 00 00  03 00 00 00  33 22 11 FF  00
61 62 63 00 00 00 00 00
# type 6 idle, length 17: tick 150, idle
11 00 00 00 00 00 00 00
06 00 00 00  00 00 00 00  96 00 00 00 00 00 00 00  01
# type 7 pc sample, length 24: tick 160, pc 0x400020
18 00 00 00 00 00 00 00
07 00 00 00  00 00 00 00  A0 00 00 00 00 00 00 00
20 00 40 00 00 00 00 00
# type 8 PMU event value, length 28: tick 170, event 0x11, 12345
1C 00 00 00 00 00 00 00
08 00 00 00  00 00 00 00  AA 00 00 00 00 00 00 00
11 00 00 00  39 30 00 00 00 00 00 00
# type 9 warning, length 20: tick 180, type 4
14 00 00 00 00 00 00 00
09 00 00 00  00 00 00 00  B4 00 00 00 00 00 00 00
04 00 00 00
)";

// The same records in a capture without tasks and series, 4-byte pointers:
// no task and no custom count or pairs.
constexpr std::string_view be32_records = R"(
# type 1, length 32: core 0, tick 100, PMU raw values 100 and 250
00 00 00 20
00 00 00 01  00 00 00 00  00 00 00 00 00 00 00 64
00 00 00 00 00 00 00 64  00 00 00 00 00 00 00 FA
# type 2, length 36: tick 110, pc 0x400010, PMU raw values 150 and 300
00 00 00 24
00 00 00 02  00 00 00 00  00 00 00 00 00 00 00 6E
00 40 00 10
00 00 00 00 00 00 00 96  00 00 00 00 00 00 01 2C
# type 3, length 21: tick 120, task 6 (always present), reason 1
00 00 00 15
00 00 00 03  00 00 00 00  00 00 00 00 00 00 00 78
00 00 00 06  01
# type 4, length 28: tick 130, series 1 = 9
00 00 00 1C
00 00 00 04  00 00 00 00  00 00 00 00 00 00 00 82
00 00 00 01  00 00 00 00 00 00 00 09
# type 5, length 41: tick 140, text length 8 (4 bytes), channel 2, group 3,
# colour 0xFF112233, type 0, "abc" and five zero bytes
00 00 00 29
00 00 00 05  00 00 00 00  00 00 00 00 00 00 00 8C
00 00 00 08
00 00 00 02  00 00 00 03  FF 11 22 33  00
61 62 63 00 00 00 00 00
# type 6, length 17: tick 150, idle
00 00 00 11
00 00 00 06  00 00 00 00  00 00 00 00 00 00 00 96  01
# type 7, length 20: tick 160, pc 0x400020
00 00 00 14
00 00 00 07  00 00 00 00  00 00 00 00 00 00 00 A0
00 40 00 20
# type 8, length 28: tick 170, event 0x11, 12345
00 00 00 1C
00 00 00 08  00 00 00 00  00 00 00 00 00 00 00 AA
00 00 00 11  00 00 00 00 00 00 30 39
# type 9, length 20: tick 180, type 4
00 00 00 14
00 00 00 09  00 00 00 00  00 00 00 00 00 00 00 B4
00 00 00 04
)";

// Comparing the whole file also covers bytes that the decoder drops, and which the decoding test
// therefore cannot check: the unused event and image slots, the tail of the string table and the
// padding.
TEST(hoskel_golden, writer_reproduces_the_be32_header_with_its_magic_at_offset_3)
{
    EXPECT_EQ(render_capture(golden_be32_capture()), parse_annotated_hex(be32_header_at_3));
}

TEST(hoskel_golden, be32_header_decodes_as_annotated)
{
    // The decoded header points into this buffer, as the data() comparison below shows, so the
    // buffer needs a name and must outlive the header.
    const bytes_t file = parse_annotated_hex(be32_header_at_3);
    const codec::v1::header_data_t header = decode_header(file);

    EXPECT_EQ(header.name, "cap");
    EXPECT_EQ(header.data_store_type, 3u);
    EXPECT_EQ(header.aux_value_1, 0x0102030405060708u);
    EXPECT_EQ(header.aux_value_2, 0x0A0B0C0Du);
    EXPECT_EQ(header.aux_value_3, 0x1122334455667788u);
    EXPECT_EQ(header.base_timestamp, 1000u);
    // The fraction is reduced by its greatest common divisor: 1000/24 divided by 8 on both sides
    // gives 125/3.
    EXPECT_EQ(header.timestamp_multiplier, 125u);
    EXPECT_EQ(header.timestamp_divisor, 3u);
    // The size is the room reserved in the file, 40 bytes, while the decoded table holds just the
    // 36 bytes in use. The header fields after it are found by the reserved size, at 96 + 40 =
    // 136.
    EXPECT_EQ(header.string_table_size, 40u);
    EXPECT_EQ(header.string_table.size(), 36u);

    ASSERT_EQ(header.cores.size(), 1u);
    // The file's cluster key 7 does not come back as such; the decoded core has 0 in its place.
    // One event is left of the two slots because pmu_event_count is 1. The 4-byte core pointer is
    // widened without a change in value.
    EXPECT_EQ(header.cores[0], (codec::v1::core_description_t{0xCAFEF00D, 0x410FD034, 0x20001000, 0, {0x11}}));
    EXPECT_TRUE(header.tasks.empty());
    // Without a task table an image takes the base timestamp and task 0.
    ASSERT_EQ(header.images.size(), 1u);
    // The second slot is skipped because image_count is 1, not because of its contents. The values
    // follow the file's order after the two defaults: map address, map length, image address, then
    // the path found at string index 4.
    EXPECT_EQ(header.images[0], (codec::v1::image_description_t{1000, 0, 0x400000, 0x1000, 0x8000, "/img/a.elf"}));

    ASSERT_EQ(header.charts.size(), 1u);
    const codec::v1::chart_description_t& chart = header.charts[0];
    EXPECT_EQ(chart.name, "Chart");
    // Composition and rendering come back one lower than in the file: 2 becomes 1 and 3 becomes 2.
    EXPECT_EQ(chart.series_composition, 1u); // overlay
    EXPECT_EQ(chart.rendering_type, 2u);     // bar
    // The flags byte 0x19 has bits 0, 3 and 4 set. The array takes bits 0 to 3 in order, so its
    // first and last elements are true, and bit 4 has no place in it.
    EXPECT_EQ(chart.chart_flags, (std::array<bool, 4>{true, false, false, true}));
    ASSERT_EQ(chart.series.size(), 2u);
    // The multiplier is kept as the bits of an IEEE 754 double, which makes the comparison exact:
    // 0x4004000000000000 is 1.25 times 2, or 2.5. The class is lowered by one, 1 to 0 here and 3
    // to 2 in the next series. The display code follows another mapping: 2 stays 2, and 3 becomes
    // 1.
    EXPECT_EQ(chart.series[0],
              (codec::v1::series_description_t{"s1", "ms", "first", 0xFF00FF00, 0x4004000000000000, 0, 2, true}));
    EXPECT_EQ(chart.series[1], (codec::v1::series_description_t{"s2", "ms", "", 0, 0x3FF0000000000000, 2, 1, false}));

    EXPECT_EQ(header.data_store_params, (codec::v1::data_store_params_t{0, 0, 0, 0, 0xDEADBEEF}));
    // The 24 bytes are the 4-byte length field and the 20 bytes it announces; the length does not
    // count itself. The data begins after the 3 lead bytes and the 320 bytes of header, trailing
    // bytes included.
    EXPECT_EQ(header.file_contents_after_header.size(), 24u);
    EXPECT_EQ(header.file_contents_after_header.data(), file.data() + 3 + 320);

    // The time is the stored tick 1500; neither the base timestamp nor the 125/3 factor is applied
    // to it in the records.
    EXPECT_EQ(convert(file).records, (std::vector<std::string>{"pc t=1500 core=0 task=0 reason=0 pc=0x400010"}));
}

// Both layouts are fed the same records, so the differences between the two goldens come from the
// layout alone. A type 1 record starts with 16 bytes of type, core and tick. With tasks and series
// it adds 4 for the task, 4 for the count, 16 for two PMU values and 12 for one custom pair, 52 in
// all; without them only the PMU values follow, which makes 32.
TEST(hoskel_golden, writer_reproduces_one_record_of_each_type)
{
    struct case_t {
        const char* name;
        // The three flags are switched together in the cases below, matching 8-byte pointers with
        // tasks and series, and 4-byte pointers with neither.
        record_layout_t layout;
        std::string_view golden;
    };
    const case_t cases[] = {
        {"LE64 with tasks and series", {byte_order_t::little_endian, true, true, true}, le64_records},
        {"BE32 without tasks and series", {byte_order_t::big_endian, false, false, false}, be32_records},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Each layout needs its own writer, since the bytes of all records are gathered in it and
        // compared once at the end.
        store_writer_t store(c.layout);
        for (const record_t& record : one_record_of_each_type()) {
            store.record(record);
        }
        // The records lie back to back with no padding, even after odd lengths such as 21 and 17,
        // so one wrong length shifts everything behind it. The length field itself takes 8 bytes
        // in the 64-bit layout and 4 in the 32-bit one.
        EXPECT_EQ(store.bytes(), parse_annotated_hex(c.golden));
    }
}

// The records of a case are decoded as one sequence, since later ones depend on earlier ones. PMU
// values are running totals turned into differences: 100 and 250 come first, then 150 and 300,
// which yields 50 and 50. The task and reason of a switch carry over to records that store no
// task, so the pc sample at tick 160 gets task 6 in the first case, but task 0 in the second,
// where the sample at 130 has replaced it.
TEST(hoskel_golden, records_decode_as_annotated)
{
    struct case_t {
        const char* name;
        byte_order_t order;
        bool pointer_64;
        bool tasks_and_series;
        std::string_view golden;
        // One line of text for each record, in file order, so a dropped, added or reordered record
        // fails the comparison as well.
        std::vector<std::string> expected;
    };
    // Some numbers are changed on the way. Custom series 0 and 1 appear under the keys 50 and 51,
    // beside the PMU values at 0 and 1. The single PMU event 0x11, which is 17, becomes series
    // 10017. The stored switch reason 1 becomes 2. The annotation stores 8 bytes of text, but the
    // five zero bytes at its end are not part of "abc".
    const case_t cases[] = {
        {"LE64 with tasks and series",
         byte_order_t::little_endian,
         true,
         true,
         le64_records,
         {
             "sample t=100 core=0 task=5 reason=0 pc=0x0 values={0:100,1:250,50:7}",
             "sample t=110 core=0 task=5 reason=0 pc=0x400010 values={0:50,1:50}",
             "switch t=120 core=0 task=6 reason=2",
             // The same task keeps the reason of its switch.
             "sample t=130 core=0 task=6 reason=2 pc=0x0 values={51:9}",
             "annotation t=140 task=6 channel=2 group=3 color=0xff112233 type=0 text=\"abc\"",
             "idle t=150 core=0 task=0 reason=0 idle=1",
             "pc t=160 core=0 task=6 reason=2 pc=0x400020",
             "counter t=170 core=0 series=10017 value=12345",
             "warning t=180 core=0 type=4",
         }},
        {"BE32 without tasks and series",
         byte_order_t::big_endian,
         false,
         false,
         be32_records,
         {
             "sample t=100 core=0 task=0 reason=0 pc=0x0 values={0:100,1:250}",
             "sample t=110 core=0 task=0 reason=0 pc=0x400010 values={0:50,1:50}",
             "switch t=120 core=0 task=6 reason=2",
             // Task 0 differs from the switch's task 6: scheduled again.
             "sample t=130 core=0 task=0 reason=0 pc=0x0 values={51:9}",
             "annotation t=140 task=0 channel=2 group=3 color=0xff112233 type=0 text=\"abc\"",
             "idle t=150 core=0 task=0 reason=0 idle=1",
             "pc t=160 core=0 task=0 reason=0 pc=0x400020",
             "counter t=170 core=0 series=10017 value=12345",
             "warning t=180 core=0 type=4",
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Records do not state their own byte order, pointer size or optional fields; the decoder
        // learns these from the header. The capture must therefore be built with the same settings
        // as the golden text, or the records would be cut up wrongly.
        capture_description_t capture = one_core_capture(c.order, c.pointer_64, c.tasks_and_series);
        // The store is taken from the golden bytes instead of the writer, so a mistake that writer
        // and decoder share in the record format cannot cancel itself out.
        capture.store = parse_annotated_hex(c.golden);
        EXPECT_EQ(convert(render_capture(capture)).records, c.expected);
    }
}

} // namespace
} // namespace vantor::hoskel::testing
