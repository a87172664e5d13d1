#include "analysis/db/codec/cam_capture_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "db/codec/codec.hpp"
#include "db_test_support.hpp"
#include "recording_stream.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::db::codec {
namespace {

using test::bytes_t;
using test::hex;

// Through the record type, so that an alternative is stored with its tag.
bytes_t written(const cam_capture_record_t& record, std::uint64_t* bound = nullptr)
{
    return test::written_record(record, bound);
}

// Every alternative in the reader's field order, golden, and read
// back field by field.
TEST(cam_capture_record, tags_0_to_5_in_the_readers_order_round_trip)
{
    struct case_t {
        cam_capture_record_t record;
        const char* bytes;
    };
    const std::vector<case_t> cases = {
        {cam_view_definition_record_t{19901127, -1, "OpenCL"}, "00 C7 D5 BE 09 7F 06 4F 70 65 6E 43 4C"},
        {cam_track_definition_record_t{cam_invalid_uid, 2, "Host"}, "01 FF FF FF FF 0F 02 04 48 6F 73 74"},
        {cam_job_record_t{2, 3, 500, 0xFF648A10, cam_invalid_uid, {1, 64}, "job", "x"},
         "02 02 03 F4 03 90 94 92 FB 0F FF FF FF FF 0F 02 01 C0 00 03 6A 6F 62 01 78"},
        {cam_job_start_record_t{2, 4, 9, "a", ""}, "03 02 04 09 01 61 00"},
        {cam_job_stop_record_t{4}, "04 04"},
        {cam_job_dependencies_record_t{4, 3, {}}, "05 04 03 00"},
    };
    for (const auto& c : cases) {
        const bytes_t bytes = written(c.record);
        EXPECT_EQ(hex(bytes), c.bytes) << "tag " << c.record.index();
        EXPECT_EQ(read_cam_capture_record(bytes), c.record) << "tag " << c.record.index();
        EXPECT_EQ(cam_stream_kind_of(c.record),
                  c.record.index() < 2 ? cam_view_stream_kind_t::definitions : cam_view_stream_kind_t::jobs);
    }
}

TEST(cam_capture_record, reservations_are_the_largest_encoding_of_each_alternative)
{
    struct case_t {
        cam_capture_record_t record;
        std::uint64_t bound;
    };
    const std::vector<case_t> cases = {
        {cam_view_definition_record_t{1, 2, "abc"}, 26 + 3},
        {cam_track_definition_record_t{1, 2, "abc"}, 21 + 3},
        // No dependencies: a count of 0 and nothing after it.
        {cam_job_record_t{1, 2, 3, 4, 5, {}, "ab", "cde"}, 61 + 5},
        {cam_job_record_t{1, 2, 3, 4, 5, {7, 8}, "ab", ""}, 61 + 10 + 2},
        {cam_job_start_record_t{1, 2, 3, "ab", "c"}, 36 + 3},
        {cam_job_stop_record_t{1}, 6},
        {cam_job_dependencies_record_t{1, 2, {7, 8, 9}}, 21 + 15},
    };
    for (const auto& c : cases) {
        std::uint64_t bound = 0;
        written(c.record, &bound);
        EXPECT_EQ(bound, c.bound) << "tag " << c.record.index();
    }
    const auto job = written(cam_job_record_t{1, 2, 3, 4, 5, {}, "", ""});
    EXPECT_EQ(hex(job), "02 01 02 03 04 05 00 00 00");
}

// The largest values of every field fill the reservation exactly.
TEST(cam_capture_record, the_widest_values_fit_their_reservation)
{
    const cam_job_record_t widest{cam_invalid_uid,
                                  cam_invalid_uid,
                                  std::numeric_limits<std::int64_t>::min(),
                                  cam_invalid_uid,
                                  cam_invalid_uid,
                                  {cam_invalid_uid, cam_invalid_uid},
                                  "ab",
                                  "c"};
    std::uint64_t bound = 0;
    const auto bytes = written(widest, &bound);
    // Only the two one-byte lengths and the count stay short of their ten.
    EXPECT_EQ(bytes.size(), bound - 3 * 9);
    EXPECT_EQ(read_cam_capture_record(bytes), cam_capture_record_t(widest));
}

// An aux value of -1 is the unsigned 32-bit 4294967295, in five bytes.
TEST(cam_capture_record, a_linked_job_of_all_ones_takes_five_bytes)
{
    const auto bytes = written(cam_job_record_t{0, 0, 0, 0, static_cast<std::uint32_t>(-1), {}, "", ""});
    EXPECT_EQ(hex(bytes), "02 00 00 00 00 FF FF FF FF 0F 00 00 00");
}

TEST(cam_capture_record, damaged_records_fail_with_the_readers_errors)
{
    struct case_t {
        const char* name;
        bytes_t bytes;
        const char* error;
    };
    const std::vector<case_t> cases = {
        {"empty", {}, "failed to unpack value; chunk too short"},
        {"tag 6", {0x06, 0x01}, "Invalid index for tag list"},
        {"packed value cut", {0x04, 0x80}, "failed to unpack value; chunk too short"},
        {"eleven-byte value",
         {0x04, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         "failed to unpack value; invalid encoding"},
        {"field missing", {0x01, 0x05}, "failed to unpack value; chunk too short"},
        // Four billion dependencies in three bytes.
        {"huge count",
         {0x05, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01},
         "failed to unpack value; chunk too short"},
        {"count past the ids", {0x05, 0x01, 0x02, 0x03, 0x01, 0x02}, "failed to unpack value; chunk too short"},
        // A cut label leaves nothing for the text.
        {"cut label", {0x03, 0x01, 0x02, 0x03, 0x09, 0x61, 0x62}, "failed to unpack value; chunk too short"},
    };
    const ::vantor::testing::allocation_guard_t guard;
    for (const auto& c : cases) {
        EXPECT_EQ(test::assertion_text([&] { read_cam_capture_record(c.bytes); }), c.error) << c.name;
    }
    if (::vantor::testing::allocation_guard_t::available()) {
        EXPECT_LT(guard.largest_allocation(), ::vantor::testing::allocation_guard_default_bound);
    }
    // The tag check is the database codec's.
    try {
        read_cam_capture_record(bytes_t{0x06});
        FAIL() << "tag 6 was read";
    } catch (const assertion_failure_t& e) {
        EXPECT_NE(std::string(e.location.file, e.location.file_length).find("db/include/db/codec/codec"),
                  std::string::npos);
    }
}

// A text whose length runs past the record takes what is left; the last
// text of a record may be cut so.
TEST(cam_capture_record, a_cut_last_text_keeps_the_bytes_that_are_there)
{
    const bytes_t bytes = {0x00, 0x05, 0x01, 0x7F, 0x61, 0x62};
    EXPECT_EQ(read_cam_capture_record(bytes), cam_capture_record_t(cam_view_definition_record_t{5, 1, "ab"}));
    // The u32 fields keep the low 32 bits of whatever value is packed.
    const bytes_t wide_uid = {0x04, 0x80, 0x80, 0x80, 0x80, 0x10};
    EXPECT_EQ(read_cam_capture_record(wide_uid), cam_capture_record_t(cam_job_stop_record_t{0}));
}

} // namespace
} // namespace vantor::db::codec
