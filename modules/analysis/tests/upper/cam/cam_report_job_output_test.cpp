/*
 * Runs one render-stage stream through process_render_stage_stream into a real report database and
 * compares the result byte by byte. Encoded metadata, two events and three records of a second
 * cursor go in; the definitions, the single L1 block and both job records are then read back
 * through the fixture. The writer has to be gone before the first read, since reading closes the
 * database.
 */
#include "analysis/cam/cam_report_job_output.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/cam/render_stage_stream.hpp"
#include "cam_report_db_fixture.hpp"
#include "upper/cam/fake_record_cursor.hpp"

namespace vantor::analysis::cam {
namespace {

using test::bytes_t;
using test::definition_t;
using test::encoded;
using test::fake_record_cursor_t;

// A Vulkan context on one fragment queue; a stage of render pass 0x7f3a0010
// written by its own texts and one that names the dispatch of tag 42, which
// the GPU layer stored in frame 2, submission 9.
TEST(cam_report_job_output, a_render_stage_stream_written_into_the_report_database)
{
    // An empty optional with its type spelled out, since encoded() picks the encoding from the
    // argument types.
    const std::optional<std::int64_t> none;
    const std::vector<std::vector<std::uint8_t>> definitions{
        encoded(std::int64_t{1}, std::int64_t{0}, std::int32_t{1}),
        encoded(std::int64_t{1}, std::int64_t{1}, std::int32_t{100}, std::int64_t{0x20}, std::int32_t{2}),
        encoded(std::int64_t{1}, std::int64_t{1}, std::int64_t{5}, std::int32_t{4}, std::string("fragment")),
    };
    const std::vector<hw_metadata_record_t> metadata{{0, definitions[0]}, {1, definitions[1]}, {2, definitions[2]}};
    // The record key is the start and the second field the duration: 100 and 50 give a job ending
    // at 150, 200 and 5 one ending at 205. Both ends appear in the job records checked last.
    fake_record_cursor_t events({
        {100, encoded(std::uint8_t{0}, std::int64_t{50}, std::int64_t{1}, std::int64_t{17}, std::int64_t{1},
                      std::int64_t{7}, none, std::optional<std::int64_t>(0x7f3a0010), none, std::vector<std::string>{},
                      std::optional<std::uint32_t>())},
        {200,
         encoded(std::uint8_t{0}, std::int64_t{5}, std::int64_t{1}, std::int64_t{18}, std::int64_t{1}, std::int64_t{8},
                 none, none, none, std::vector<std::string>{"t42"}, std::optional<std::uint32_t>(3))},
    });
    // The "t42" of the second event finds the record here that carries 42. The 2 and 9 of the
    // first two records and the 300 of the third come back in the token 3 definition as 0x02, 0x09
    // and 0xAC 0x02.
    fake_record_cursor_t tessly({
        {0, encoded(std::uint8_t{0}, std::int64_t{2}, std::int64_t{0}, std::int64_t{0})},
        {1, encoded(std::uint8_t{1}, std::int64_t{0}, std::int64_t{9}, std::int64_t{0})},
        {2, encoded(std::uint8_t{3}, std::int64_t{42}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{300},
                    std::vector<std::string>{"a"})},
    });

    test::cam_report_db_t db;
    warning_tracker_t warnings;
    cancellation_predicate_t cancellation;
    {
        // The inner block ends the lives of the writer and of the output that refers to it before
        // db.stream() closes the database.
        auto writer = open_report_stream(db.cam_directory(), 0);
        cam_report_job_output_t output(*writer);
        EXPECT_TRUE(process_render_stage_stream(*writer, output, vm_uid_t{3}, metadata, events, &tessly, warnings,
                                                cancellation));
        writer->close();
    }
    EXPECT_TRUE(warnings.take_all().empty());

    auto stream = db.stream(0);
    // Parents come before their children: track 1 has the all-ones parent, 2 hangs under 1, 3
    // under 2 and 7 under 3. The view number takes four bytes, 0x45 + (0x15 << 7) + (0x52 << 14) +
    // (0x09 << 21) = 20220613.
    const std::vector<definition_t> expected_definitions{
        {0, {0xC5, 0x95, 0xD2, 0x09, 0x03, 0x0E, 'D', 'u', 'l', 'r', 'a',
             ' ',  'T',  'i',  'm',  'e',  'l',  'i', 'n', 'e', 0x7F}},
        {2, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x08, 'D', 'e', 'v', 'i', 'c', 'e', ' ', '0'}},
        {2, {0x02, 0x01, 0x07, 'P', 'I', 'D', ' ', '1', '0', '0'}},
        {2, {0x03, 0x02, 0x0A, 'C', 'o', 'n', 't', 'e', 'x', 't', ' ', '3', '2'}},
        {2, {0x07, 0x03, 0x0F, 'F', 'r', 'a', 'g', 'm', 'e', 'n', 't', ' ', 's', 't', 'r', 'e', 'a', 'm'}},
        {1, {0x00, 0x0B, 'S', ':', ' ', '1', '7', ' ', 'R', 'P', ':', ' ', '0'}},
        {3, {0x01, 0x02, 0x09, 0x01, 0x01, 0x7F, 0xAC, 0x02, 0x01, 0x01, 0x61}},
        {4, {0x00, 0x00, 0x00, 0x00, 0x01, 0x03}},
    };
    EXPECT_EQ(stream.definitions, expected_definitions);

    ASSERT_EQ(stream.blocks.size(), 1U);
    const auto& entries = stream.blocks[0];
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].key, 100);
    EXPECT_EQ(entries[1].key, 200);
    EXPECT_EQ(entries[1].sequence, 1U);
    const std::string text = "Submission: 17\nRender Pass 0: 0x7f3a0010";
    // Job 1 on track 7, from 100 (0xE4 0x00) to 150 (0x96 0x01), then alternative 0 and label 0.
    // The text has 40 characters, and a length below 64 packs into a single byte, so the plain
    // cast is its encoding.
    bytes_t labelled{0x01, 0x07, 0xE4, 0x00, 0x96, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(text.size())};
    labelled.insert(labelled.end(), text.begin(), text.end());
    labelled.insert(labelled.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00});
    EXPECT_EQ(db.record(entries[0]), labelled);
    // Job 2 runs from 200 (0xC8 0x01) to 205 (0xCD 0x01). Alternative 1 carries two keys in place
    // of label and text, here 1 and 0.
    EXPECT_EQ(db.record(entries[1]), (bytes_t{0x02, 0x07, 0xC8, 0x01, 0xCD, 0x01, 0x01, 0x01, 0x00}));
}

} // namespace
} // namespace vantor::analysis::cam
