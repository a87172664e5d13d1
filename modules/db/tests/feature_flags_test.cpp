/*
 * Checks which feature words a policy writes and accepts, and that a metadata file is judged by
 * its 24-byte header alone. Headers are built in memory from the magic and the policy's encoded
 * block, then varied and written to a temporary directory for the file check.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/db_feature_flags.hpp"
#include "db/db_format.hpp"
#include "db_test_support.hpp"

namespace vantor::db {
namespace {

using test::bytes_t;

bytes_t header_for(const db_feature_flags_t& flags)
{
    bytes_t header(db_metadata_magic.begin(), db_metadata_magic.end());
    const auto block = encode_header_block(flags);
    header.insert(header.end(), block.begin(), block.end());
    return header;
}

TEST(db_feature_flags, the_policies_write_and_accept_their_words)
{
    EXPECT_EQ(all_features_policy().get_flags(), 0x1Fu);
    EXPECT_EQ(report_request_policy().get_flags(), 0x1Au);
    EXPECT_EQ(no_features_policy().get_flags(), 0u);

    // A policy that needs features accepts a stored word containing all of its bits: 0x1F contains
    // 0x1A, but 0x1D lacks 0x02 and 0x0A lacks 0x10. Extra bits do no harm there. The policy
    // without features differs: it refuses 0x08 unless constructed with true.
    const struct {
        const db_feature_flags_t& policy;
        std::uint32_t stored;
        bool accepted;
    } cases[] = {
        {report_request_policy(), 0x1F, true},  // a full capture serves a report
        {report_request_policy(), 0x1D, false}, // without CAM it is regenerated
        {report_request_policy(), 0x0A, false}, // without SPE likewise
        {all_features_policy(), 0x1A, false},   {all_features_policy(), 0xFFFFFFFF, true},
        {no_features_policy(), 0, true},        {no_features_policy(), 0x08, false},
        {no_feature_flags_t(true), 0x08, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.policy.accepts_flags(c.stored), c.accepted) << std::hex << c.stored;
    }
}

TEST(db_feature_flags, the_report_request_header_is_the_documented_24_bytes)
{
    EXPECT_EQ(test::hex(header_for(report_request_policy())),
              "31 30 6D 72 74 53 62 44 C6 00 00 00 00 01 08 08 08 00 00 00 1A 00 00 00");
}

TEST(db_feature_flags, metadata_file_validity_reads_only_the_header)
{
    test::temp_dir_t dir;
    const auto valid = header_for(report_request_policy());
    // Edits a copy, so each such case differs from the valid header in a single byte and a
    // rejection can be traced to it.
    const auto edited = [&](std::size_t at, std::uint8_t value) {
        auto bytes = valid;
        bytes[at] = value;
        return bytes;
    };
    auto with_garbage_entries = valid;
    with_garbage_entries.insert(with_garbage_entries.end(), {0x09, 0xFF, 0xFF});

    const struct {
        const char* name;
        bytes_t bytes;
        bool valid;
    } cases[] = {
        {"header only", valid, true},
        {"entries are not read", with_garbage_entries, true},
        {"bytes 17-19 are free", edited(17, 0x01), true},
        {"23 bytes", bytes_t(valid.begin(), valid.end() - 1), false},
        {"empty", {}, false},
        {"magic", edited(3, 0x00), false},
        {"version 199", edited(8, 199), false},
        {"byte 13 set to 2", edited(13, 2), false},
        {"byte 16", edited(16, 9), false},
        {"feature word without CAM", edited(20, 0x1D), false},
    };
    for (const auto& c : cases) {
        // The case name doubles as the file name, so it must not contain a path separator.
        const auto path = dir / c.name;
        test::write_file(path, c.bytes);
        EXPECT_EQ(is_valid_db_metadata_file(report_request_policy(), path), c.valid) << c.name;
    }
    // A directory or a missing path must give false, not an exception.
    EXPECT_FALSE(is_valid_db_metadata_file(report_request_policy(), dir.path()));
    EXPECT_FALSE(is_valid_db_metadata_file(report_request_policy(), dir / "missing"));
}

} // namespace
} // namespace vantor::db
