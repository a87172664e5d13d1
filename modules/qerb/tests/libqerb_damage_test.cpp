// Damaged trace files: every whole record before the damage is delivered,
// then the read ends with the library's code and text for it, never with the
// end of the trace, a crash or a read outside a buffer.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "qerb/libqerb/qerb_trace.hpp"
#include "support/qerb_test_support.hpp"
#include "temporary_directory.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::qerb {
namespace {

using testing::temporary_directory_t;
namespace fixture = vantor::testing::qerb;
using fixture::compression_t;

// The texts a damaged stream may end with, by mode.
bool is_damage_text(compression_t mode, std::int32_t code, const std::string& message, const std::string& path)
{
    const std::string prefix = mode == compression_t::zlib ? "read_zlib(): " : "read_lzma(): ";
    const std::string file = "File: \"" + path + "\"";
    if (code == QERB_ERR_FILE) {
        return message == prefix + "Incomplete record in compressed stream, trace corrupt/truncated? " + file ||
               message == prefix + "Bytes remaining after compressed stream, trace corrupt? " + file;
    }
    const std::string decoding =
        prefix + (mode == compression_t::zlib ? "Zlib" : "LZMA") + " decompression decoding error, code: ";
    const std::int32_t expected_code = mode == compression_t::zlib ? QERB_ERR_ZLIB : QERB_ERR_LZMA;
    return code == expected_code && message.rfind(decoding, 0) == 0;
}

void expect_prefix_of(const fixture::read_result_t& result, const std::vector<fixture::record_bytes_t>& records)
{
    ASSERT_GE(result.records.size(), 1u);
    ASSERT_LE(result.records.size() - 1, records.size());
    for (std::size_t i = 1; i < result.records.size(); ++i) {
        ASSERT_TRUE(fixture::same_bytes(result.records[i], records[i - 1])) << "record " << i - 1;
    }
}

TEST(libqerb_damage, raw_files_cut_at_every_byte)
{
    const temporary_directory_t directory;
    const auto records = fixture::sample_records(6);
    const auto whole = directory / "whole.qerb";
    fixture::write_trace_file(whole, fixture::header_bytes(0, 12, 0, 0), records, compression_t::raw);
    const auto bytes = fixture::read_file_bytes(whole);
    const auto cut = directory / "cut.qerb";
    const std::string incomplete =
        "read(): Incomplete record near end of trace file, trace corrupt/truncated? File: \"" + cut.string() + "\"";

    for (std::size_t length = 32; length <= bytes.size(); ++length) {
        fixture::write_file_bytes(cut, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + length));
        for (const std::uint64_t batch : {1u, 4u, 100u}) {
            SCOPED_TRACE(::testing::Message() << "length " << length << ", batch " << batch);
            const auto result = fixture::read_trace(cut, batch);
            const std::size_t whole_records = (length - 32) / 32;
            ASSERT_EQ(result.records.size(), whole_records + 1);
            expect_prefix_of(result, records);
            if ((length - 32) % 32 == 0) {
                EXPECT_EQ(result.last_error, QERB_END_OF_TRACE);
                EXPECT_EQ(result.last_message, "");
            } else {
                EXPECT_EQ(result.last_error, QERB_ERR_FILE);
                EXPECT_EQ(result.last_message, incomplete);
            }
        }
    }
}

TEST(libqerb_damage, a_failed_read_keeps_failing)
{
    const temporary_directory_t directory;
    const auto path = directory / "cut.qerb";
    auto bytes = fixture::concatenate({fixture::header_bytes(0, 12, 0, 0), fixture::timestamp_bytes(1)});
    bytes.pop_back();
    fixture::write_file_bytes(path, bytes);
    qerb_trace_handle_t trace(0);
    trace.configure(QERB_CFG_ERROR_LEVEL, 0);
    ASSERT_EQ(trace.open_read(path.string().c_str()), QERB_SUCCESS);
    qerb_record_t buffer[4];
    EXPECT_EQ(trace.read(buffer, 4), 1u);
    EXPECT_EQ(trace.last_error(), QERB_ERR_FILE);
    const std::string message = trace.last_message();
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(trace.read(buffer, 4), 0u);
        EXPECT_EQ(trace.last_error(), QERB_ERR_FILE);
        EXPECT_EQ(std::string(trace.last_message()), message);
    }
}

class compressed_damage_test : public ::testing::TestWithParam<compression_t> {
protected:
    compressed_damage_test()
    {
        // A small .xz dictionary keeps each of the many reads cheap under the
        // sanitizers; the reader does not depend on it.
        fixture::write_trace_file(whole_, fixture::header_bytes(0, 12, fixture::mode_flags_of(GetParam()), 0), records_,
                                  GetParam(), small_dictionary);
        bytes_ = fixture::read_file_bytes(whole_);
    }

    static constexpr std::uint32_t small_dictionary = 1u << 20;

    // Reads a damaged copy of the file; the result ends with a damage text.
    fixture::read_result_t read_damaged(const std::vector<std::uint8_t>& bytes, std::uint64_t batch = 200)
    {
        fixture::write_file_bytes(damaged_, bytes);
        const vantor::testing::allocation_guard_t guard;
        auto result = fixture::read_trace(damaged_, batch);
        EXPECT_LT(guard.largest_allocation(), vantor::testing::allocation_guard_default_bound);
        EXPECT_TRUE(is_damage_text(GetParam(), result.last_error, result.last_message, damaged_.string()))
            << result.last_error << " " << result.last_message;
        return result;
    }

    // A flip that leaves the decoded bytes as they were (a match distance
    // into an equal run, padding bits) is no damage: then every record must
    // arrive unchanged and the trace end cleanly.
    void read_flipped(const std::vector<std::uint8_t>& bytes)
    {
        fixture::write_file_bytes(damaged_, bytes);
        const vantor::testing::allocation_guard_t guard;
        const auto result = fixture::read_trace(damaged_, 200);
        EXPECT_LT(guard.largest_allocation(), vantor::testing::allocation_guard_default_bound);
        if (result.last_error == QERB_END_OF_TRACE) {
            ASSERT_EQ(result.records.size(), records_.size() + 1);
            expect_prefix_of(result, records_);
            return;
        }
        EXPECT_TRUE(is_damage_text(GetParam(), result.last_error, result.last_message, damaged_.string()))
            << result.last_error << " " << result.last_message;
    }

    temporary_directory_t directory_;
    std::filesystem::path whole_ = directory_ / "whole.qerb";
    std::filesystem::path damaged_ = directory_ / "damaged.qerb";
    std::vector<fixture::record_bytes_t> records_ = fixture::sample_records(150, 11);
    std::vector<std::uint8_t> bytes_;
};

TEST_P(compressed_damage_test, cut_every_64_bytes)
{
    for (std::size_t length = 32; length < bytes_.size(); length += 64) {
        SCOPED_TRACE(length);
        const auto result = read_damaged(std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + length));
        expect_prefix_of(result, records_);
    }
}

TEST_P(compressed_damage_test, bit_flips_after_the_header)
{
    // Every byte of a zlib stream. Opening an .xz decoder costs far more
    // under the sanitizers: there every byte of the stream's headers, index
    // and footer, and every fourth byte of the compressed data between.
    const std::size_t edge = 64;
    const bool every_byte = GetParam() == compression_t::zlib;
    for (std::size_t at = 32; at < bytes_.size(); ++at) {
        const bool in_edges = at < 32 + edge || at + edge >= bytes_.size();
        if (!every_byte && !in_edges && at % 4 != 0) {
            continue;
        }
        SCOPED_TRACE(at);
        auto bytes = bytes_;
        bytes[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
        // Records before an error are not compared: the checksums are only
        // checked at the end of a stream or block.
        read_flipped(bytes);
    }
}

TEST_P(compressed_damage_test, a_trailing_byte_is_bytes_remaining)
{
    auto bytes = bytes_;
    bytes.push_back(0);
    const auto result = read_damaged(bytes);
    EXPECT_EQ(result.last_error, QERB_ERR_FILE);
    EXPECT_NE(result.last_message.find("Bytes remaining after compressed stream"), std::string::npos);
    ASSERT_EQ(result.records.size(), records_.size() + 1);
    expect_prefix_of(result, records_);
}

TEST_P(compressed_damage_test, a_stream_ending_inside_a_record_is_incomplete)
{
    // Re-compress all records but the last byte: the stream itself is sound.
    auto plain = fixture::concatenate(records_);
    plain.pop_back();
    auto with_header = fixture::concatenate({fixture::header_bytes(0, 12, fixture::mode_flags_of(GetParam()), 0)});
    with_header.insert(with_header.end(), plain.begin(), plain.end());
    const auto source = directory_ / "short.plain";
    fixture::write_file_bytes(source, with_header);
    const auto compressed = directory_ / "short.qerb";
    // The fixture made the codec script beside it; run it on the shortened body.
    ASSERT_TRUE(fixture::run_python(directory_ / "qerb_fixture_codec.py",
                                    {"compress", GetParam() == compression_t::zlib ? "zlib" : "xz", source.string(),
                                     compressed.string(), std::to_string(small_dictionary)}));
    const auto result = read_damaged(fixture::read_file_bytes(compressed));
    EXPECT_EQ(result.last_error, QERB_ERR_FILE);
    EXPECT_NE(result.last_message.find("Incomplete record in compressed stream"), std::string::npos);
    EXPECT_EQ(result.records.size(), records_.size());
    expect_prefix_of(result, records_);
}

INSTANTIATE_TEST_SUITE_P(modes, compressed_damage_test, ::testing::Values(compression_t::zlib, compression_t::xz),
                         [](const auto& info) { return info.param == compression_t::zlib ? "zlib" : "xz"; });

// The .xz decoder has a memory limit: a header that asks for a 1.5 GiB
// dictionary is refused instead of allocated.
TEST(libqerb_damage, a_huge_declared_dictionary_gives_9)
{
    const temporary_directory_t directory;
    const auto path = directory / "huge.qerb";
    const auto records = fixture::sample_records(50);
    fixture::write_trace_file(path, fixture::header_bytes(0, 12, 1, 0), records, compression_t::xz);
    auto bytes = fixture::read_file_bytes(path);

    // The block header follows the 12-byte stream header: size byte, flags,
    // the LZMA2 filter id 0x21, one property byte (the dictionary size), then
    // padding and its CRC32.
    constexpr std::size_t block = 32 + 12;
    ASSERT_GT(bytes.size(), block + 8);
    const std::size_t header_size = (bytes[block] + 1u) * 4;
    ASSERT_EQ(bytes[block + 1], 0x00);
    ASSERT_EQ(bytes[block + 2], 0x21);
    ASSERT_EQ(bytes[block + 3], 0x01);
    ASSERT_EQ(bytes[block + 4], 30); // 128 MiB
    bytes[block + 4] = 37;           // 3 << 29: 1.5 GiB
    const auto crc = crc32(0, bytes.data() + block, static_cast<uInt>(header_size - 4));
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[block + header_size - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    fixture::write_file_bytes(path, bytes);

    const vantor::testing::allocation_guard_t guard;
    const auto result = fixture::read_trace(path);
    EXPECT_LT(guard.largest_allocation(), vantor::testing::allocation_guard_default_bound);
    EXPECT_TRUE(vantor::testing::allocation_guard_t::available());
    EXPECT_EQ(result.last_error, QERB_ERR_LZMA);
    EXPECT_EQ(result.last_message, "read_lzma(): LZMA decompression decoding error, code: 6"); // LZMA_MEMLIMIT_ERROR
    EXPECT_EQ(result.records.size(), 1u);
}

} // namespace
} // namespace vantor::qerb
