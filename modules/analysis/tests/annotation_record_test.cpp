#include "analysis/db/codec/annotation_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "db/codec/codec.hpp"
#include "db_test_support.hpp"
#include "recording_stream.hpp"

namespace vantor::db::codec {
namespace {

using test::bytes_t;
using test::hex;

// Through the record type, so that an alternative is stored with its tag.
bytes_t written(const annotation_record_t& record, std::uint64_t* bound = nullptr)
{
    return test::written_record(record, bound);
}

const std::uint8_t image[] = {1, 2, 3};

// The golden bytes come from a signed LEB128 encoder of their own (Python);
// each kind reserves its largest encoding: 1 for the kind byte, 10 for a
// 64-bit value or a length, 5 for a 32-bit value, and the text.
TEST(annotation_record, kinds_0_to_4_golden_reserved_and_read_back)
{
    struct case_t {
        annotation_record_t record;
        const char* bytes;
        std::uint64_t reserved;
    };
    const std::vector<case_t> cases = {
        // A bookmark without a thread: utid -1 is the single byte 7F.
        {annotation_bookmark_record_t{annotation_no_thread, 0xFF00FF00, "hi"}, "00 7F 80 FE 83 F8 0F 02 68 69", 26 + 2},
        // The end colour takes five bytes.
        {annotation_text_record_t{3, 2, 2147483647, annotation_end_colour, ""},
         "01 03 02 FF FF FF FF 07 D0 A1 C3 FE 0F 00", 41},
        {annotation_channel_name_record_t{3, 1, -2147483648, 5, "Render"},
         "02 03 01 80 80 80 80 78 05 06 52 65 6E 64 65 72", 41 + 6},
        // A channel set above 2^63 is stored as the signed value of its bits.
        {annotation_group_name_record_t{3, (std::uint64_t{1} << 63) + 5, 0, "\xC3\xA9"},
         "03 03 85 80 80 80 80 80 80 80 80 7F 00 02 C3 A9", 36 + 2},
        {annotation_visual_record_t{3, image}, "04 03 03 01 02 03", 21 + 3},
    };
    for (const auto& c : cases) {
        std::uint64_t reserved = 0;
        const bytes_t bytes = written(c.record, &reserved);
        EXPECT_EQ(hex(bytes), c.bytes) << "kind " << c.record.index();
        EXPECT_EQ(reserved, c.reserved) << "kind " << c.record.index();
        EXPECT_EQ(read_annotation_record(bytes), c.record) << "kind " << c.record.index();
    }
}

// The widest values fill a text record's reservation but for the length.
TEST(annotation_record, the_widest_values_fit_their_reservation)
{
    const annotation_text_record_t widest{
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max() / 2 + 1,
        std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::uint32_t>::max(), "ab"};
    std::uint64_t reserved = 0;
    const bytes_t bytes = written(widest, &reserved);
    EXPECT_EQ(bytes.size(), reserved - 9);
    EXPECT_EQ(read_annotation_record(bytes), annotation_record_t(widest));
}

TEST(annotation_record, damaged_records_fail_with_the_readers_errors)
{
    struct case_t {
        const char* name;
        bytes_t bytes;
        const char* error;
    };
    const std::vector<case_t> cases = {
        {"empty", {}, "failed to unpack value; chunk too short"},
        {"kind 5", {0x05, 0x01}, "Invalid index for tag list"},
        {"field missing", {0x01, 0x03, 0x02}, "failed to unpack value; chunk too short"},
        {"eleven-byte utid",
         {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         "failed to unpack value; invalid encoding"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::assertion_text([&] { read_annotation_record(c.bytes); }), c.error) << c.name;
    }
    // An image whose length runs past the record keeps the bytes there.
    const bytes_t cut = {0x04, 0x03, 0x7F, 0x01, 0x02};
    const std::uint8_t kept[] = {1, 2};
    EXPECT_EQ(read_annotation_record(cut), annotation_record_t(annotation_visual_record_t{3, kept}));
}

} // namespace
} // namespace vantor::db::codec
