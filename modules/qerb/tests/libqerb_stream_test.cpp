// Trace files through the library: golden bytes, round trips in every mode,
// fixtures made by Python read back, the library's own output checked by
// Python and by xz, and the edges of the read paths.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qerb/libqerb/qerb_trace.hpp"
#include "support/qerb_test_support.hpp"
#include "temporary_directory.hpp"

namespace vantor::qerb {
namespace {

using testing::temporary_directory_t;
namespace fixture = vantor::testing::qerb;
using fixture::compression_t;

// The tests for round trips, fixtures and empty files walk this list, so a mode added here also
// needs a case in name_of and a setting in library_write.
constexpr compression_t all_modes[] = {compression_t::raw, compression_t::zlib, compression_t::xz};

// The name labels failures and also becomes the file name, as in "xz.qerb", so each mode needs its
// own name to keep its file apart in a shared directory.
const char* name_of(compression_t mode)
{
    // With no default case, a compiler that checks enum switches can point out a mode that has no
    // name yet.
    switch (mode) {
    case compression_t::raw:
        return "raw";
    case compression_t::zlib:
        return "zlib";
    case compression_t::xz:
        return "xz";
    }
    return "?";
}

// Turns spaced hex text into one record. Digits must come in pairs, with spaces only between whole
// bytes, because each step takes two characters: "51455242" gives 0x51, 0x45, 0x52, 0x42.
fixture::record_bytes_t from_hex(const char* hex)
{
    fixture::record_bytes_t bytes{};
    std::size_t at = 0;
    // The second condition stops at a full record, so longer text cannot write past the array.
    for (const char* p = hex; *p != '\0' && at < bytes.size();) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // The two digits are copied out first, because strtoul on the text itself would run on
        // through all the digits up to the next space.
        bytes[at++] = static_cast<std::uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16));
        p += 2;
    }
    // Catches text that is too short; the bytes it did not reach would otherwise stay zero and
    // look intended.
    EXPECT_EQ(at, bytes.size()) << hex;
    return bytes;
}

// Writes records through the library in the given mode.
void library_write(const std::string& path, compression_t mode, std::uint64_t content_flags,
                   const std::vector<fixture::record_bytes_t>& records, std::size_t batch = 1000)
{
    // The mode is set before open_write. There is no switch for xz here: it is what the library
    // writes when both raw and zlib are 0. A failed ASSERT leaves this function but not the
    // calling test, which goes on to its own checks.
    qerb_trace_handle_t trace(0);
    ASSERT_EQ(trace.configure(QERB_CFG_RAW_MODE, mode == compression_t::raw ? 1 : 0), QERB_SUCCESS);
    ASSERT_EQ(trace.configure(QERB_CFG_ZLIB_MODE, mode == compression_t::zlib ? 1 : 0), QERB_SUCCESS);
    ASSERT_EQ(trace.open_write(path.c_str(), content_flags), QERB_SUCCESS);
    const auto converted = fixture::to_records(records);
    // A batch of 777 splits 3000 records into three writes of 777 and a last one of 669. An empty
    // list makes no write call at all, and a batch of 0 would loop forever.
    for (std::size_t at = 0; at < converted.size(); at += batch) {
        const auto count = std::min(batch, converted.size() - at);
        ASSERT_EQ(trace.write(converted.data() + at, count), QERB_SUCCESS);
    }
    ASSERT_EQ(trace.close(), QERB_SUCCESS);
}

// Compares a whole read with what was written. The header comes back as record 0, so record i of
// the input is found at i + 1.
void expect_records(const fixture::read_result_t& result, const fixture::record_bytes_t& header,
                    const std::vector<fixture::record_bytes_t>& records)
{
    // This has to be an ASSERT, since the loop below indexes the result by the size of the
    // expected list.
    ASSERT_EQ(result.records.size(), records.size() + 1) << result.last_message;
    EXPECT_TRUE(fixture::same_bytes(result.records[0], header));
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Stops at the first difference, so that one shifted record does not print thousands of
        // failures.
        ASSERT_TRUE(fixture::same_bytes(result.records[i + 1], records[i])) << "record " << i;
    }
}

TEST(libqerb_stream, golden_bytes)
{
    struct golden_case_t {
        const char* name;
        fixture::record_bytes_t written;
        const char* hex;
    };
    const golden_case_t cases[] = {
        {"0.12 zlib header with content flags 0x41", fixture::header_bytes(0, 12, 3, 0x41),
         "51455242 000c0000 0300000000000000 4100000000000000 0000000000000000"},
        {"0.9 raw header with bit 0 set", fixture::header_bytes(0, 9, 1, 0),
         "51455242 00090000 0100000000000000 0000000000000000 0000000000000000"},
        {"context switch naming its thread in the second word",
         fixture::context_switch_bytes(0x80, 0x1122334455667788, 0x0102030405060708),
         "08000000 00000080 8877665544332211 0807060504030201 0000000000000000"},
        {"timestamp in microseconds", fixture::timestamp_bytes(0x123456789A),
         "45010000 00000000 9a78563412000000 0000000000000000 0000000000000000"},
    };
    // Checks the fixture builders against literal bytes first, because the other tests take their
    // expected values from them. The words are little-endian: 0x1122334455667788 stands as 88 77
    // 66 and so on up to 11.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.written, from_hex(test.hex));
    }

    // The reader's view of the same bytes.
    const auto context = fixture::to_record(cases[2].written);
    EXPECT_EQ(context.generic.type, QERB_REC_CONTEXT_SWITCH);
    EXPECT_EQ(context.context_switch.context_flags, 0x80);
    EXPECT_EQ(context.context_switch.first_identifier, 0x1122334455667788u);
    EXPECT_EQ(context_switch_thread_identifier(context.context_switch), 0x0102030405060708u);
    const auto timestamp = fixture::to_record(cases[3].written);
    EXPECT_EQ(timestamp.generic.type, QERB_REC_TIMESTAMP);
    EXPECT_EQ(timestamp.timestamp.unit, qerb_time_unit_microseconds);
    EXPECT_EQ(timestamp.timestamp.time, 0x123456789Au);

    // The library writes the zlib header byte for byte and reads it back.
    const temporary_directory_t directory;
    const auto path = (directory / "golden.qerb").string();
    library_write(path, compression_t::zlib, 0x41, {fixture::timestamp_bytes(5)});
    const auto bytes = fixture::read_file_bytes(path);
    // The three-argument std::equal below reads 32 bytes from the file without checking its
    // length.
    ASSERT_GE(bytes.size(), 32u);
    EXPECT_TRUE(std::equal(cases[0].written.begin(), cases[0].written.end(), bytes.begin()));
    expect_records(fixture::read_trace(path), cases[0].written, {fixture::timestamp_bytes(5)});

    // A 0.9 raw file reads as raw, and its header shows bit 0 cleared.
    const auto old_path = directory / "v0_9.qerb";
    fixture::write_trace_file(old_path, cases[1].written, {cases[2].written, cases[3].written}, compression_t::raw);
    // The file was written with mode flags 1, yet the header is expected with 0, so what the
    // library hands out differs here from the bytes on disk.
    expect_records(fixture::read_trace(old_path), fixture::header_bytes(0, 9, 0, 0),
                   {cases[2].written, cases[3].written});
}

TEST(libqerb_stream, the_library_reads_what_it_writes_in_every_mode_and_batch_size)
{
    const temporary_directory_t directory;
    const auto records = fixture::sample_records(3000);
    for (const auto mode : all_modes) {
        SCOPED_TRACE(name_of(mode));
        const auto path = (directory / (std::string(name_of(mode)) + ".qerb")).string();
        library_write(path, mode, 0x41, records, 777);
        const auto header = fixture::header_bytes(0, 12, fixture::mode_flags_of(mode), 0x41);
        // With its header the file holds 3001 records, which neither 3 nor 1000 divides, so these
        // sizes also cover a short last batch.
        for (const std::uint64_t batch : {1u, 3u, 1000u}) {
            SCOPED_TRACE(batch);
            const auto result = fixture::read_trace(path, batch);
            expect_records(result, header, records);
            // The end of the trace is reported as an error code too; the empty message tells it
            // from a failure.
            EXPECT_EQ(result.last_error, QERB_END_OF_TRACE);
            EXPECT_EQ(result.last_message, "");
        }
    }
}

TEST(libqerb_stream, compressed_files_of_the_library_decompress_in_python_and_xz_names_the_filter)
{
    const temporary_directory_t directory;
    const auto records = fixture::sample_records(2000, 7);
    const auto plain = fixture::concatenate(records);
    for (const auto mode : {compression_t::zlib, compression_t::xz}) {
        SCOPED_TRACE(name_of(mode));
        const auto path = directory / (std::string(name_of(mode)) + ".qerb");
        library_write(path.string(), mode, 0, records);
        // The expected bytes hold the records without the header, which stands uncompressed before
        // the stream.
        EXPECT_EQ(fixture::python_decompress(path, mode), plain);
    }

    // The stream after the header, alone in an .xz file.
    auto bytes = fixture::read_file_bytes(directory / "xz.qerb");
    bytes.erase(bytes.begin(), bytes.begin() + 32);
    const auto stream = directory / "stream.xz";
    fixture::write_file_bytes(stream, bytes);
    const auto listing = directory / "listing.txt";
    // std::system gives back only a status, so the listing goes through a file. The xz tool must
    // be installed.
    ASSERT_EQ(std::system(("xz -lvv '" + stream.string() + "' > '" + listing.string() + "'").c_str()), 0);
    std::ifstream in(listing);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These searches depend on the exact wording and spacing of the tool's listing.
    EXPECT_NE(text.find("Check:             CRC64"), std::string::npos) << text;
    EXPECT_NE(text.find("--lzma2=dict=128MiB"), std::string::npos) << text;
    // The 2000 records went in as two writes of 1000, and they must still form a single stream.
    EXPECT_NE(text.find("Streams:           1"), std::string::npos) << text;
}

TEST(libqerb_stream, python_made_fixtures_read_back)
{
    const temporary_directory_t directory;
    const auto records = fixture::sample_records(2500, 3);
    for (const auto mode : all_modes) {
        SCOPED_TRACE(name_of(mode));
        const auto header = fixture::header_bytes(0, 12, fixture::mode_flags_of(mode), 0x40);
        const auto path = directory / (std::string(name_of(mode)) + ".qerb");
        fixture::write_trace_file(path, header, records, mode);
        // The 2501 records, header included, do not divide by 999, so the last batch is a short
        // one.
        const auto result = fixture::read_trace(path, 999);
        expect_records(result, header, records);
        EXPECT_EQ(result.last_error, QERB_END_OF_TRACE);
    }
}

TEST(libqerb_stream, files_without_records)
{
    const temporary_directory_t directory;
    for (const auto mode : all_modes) {
        SCOPED_TRACE(name_of(mode));
        // Written by the library: the header and, compressed, an empty stream.
        const auto path = (directory / (std::string(name_of(mode)) + ".qerb")).string();
        library_write(path, mode, 0, {});
        qerb_trace_handle_t trace(0);
        ASSERT_EQ(trace.open_read(path.c_str()), QERB_SUCCESS);
        qerb_record_t records[4];
        // Even an empty trace gives its header as a record before the end is reported.
        EXPECT_EQ(trace.read(records, 1), 1u);
        EXPECT_EQ(records[0].generic.type, QERB_REC_HEADER);
        EXPECT_EQ(trace.read(records, 4), 0u);
        EXPECT_EQ(trace.last_error(), QERB_END_OF_TRACE);
        // The handle gives a null pointer for no message, where the fixture's read result shows an
        // empty string.
        EXPECT_EQ(trace.last_message(), nullptr);
        // Reading again after the end must give the same answer, not an error of another kind.
        EXPECT_EQ(trace.read(records, 4), 0u);
        EXPECT_EQ(trace.last_error(), QERB_END_OF_TRACE);
    }
}

TEST(libqerb_stream, a_read_of_one_record_gives_the_header_alone)
{
    const temporary_directory_t directory;
    const auto path = directory / "one.qerb";
    const auto records = fixture::sample_records(5);
    fixture::write_trace_file(path, fixture::header_bytes(0, 12, 0, 0), records, compression_t::raw);
    qerb_trace_handle_t trace(0);
    ASSERT_EQ(trace.open_read(path.string().c_str()), QERB_SUCCESS);
    qerb_record_t buffer[2];
    ASSERT_EQ(trace.read(buffer, 1), 1u);
    EXPECT_EQ(buffer[0].generic.type, QERB_REC_HEADER);
    // The second read must go on with the first record after the header, neither repeating the
    // header nor skipping a record.
    ASSERT_EQ(trace.read(buffer, 2), 2u);
    EXPECT_TRUE(fixture::same_bytes(buffer[0], records[0]));
    EXPECT_TRUE(fixture::same_bytes(buffer[1], records[1]));
}

TEST(libqerb_stream, position_follows_the_file_while_open)
{
    const temporary_directory_t directory;
    const auto path = directory / "position.qerb";
    fixture::write_trace_file(path, fixture::header_bytes(0, 12, 0, 0), fixture::sample_records(10),
                              compression_t::raw);
    qerb_trace_handle_t trace(0);
    // A handle without an open file reports 0, both before opening and after close.
    EXPECT_EQ(trace.position(), 0u);
    ASSERT_EQ(trace.open_read(path.string().c_str()), QERB_SUCCESS);
    // Opening already consumes the 32 header bytes, before any record is asked for.
    EXPECT_EQ(trace.position(), 32u);
    qerb_record_t buffer[4];
    trace.read(buffer, 4);
    // The header counts as one of the four records: three more are taken from the file, which
    // gives 32 + 3 * 32 = 128. In raw mode each record takes 32 bytes of the file, so the sum is
    // exact.
    EXPECT_EQ(trace.position(), 4u * 32);
    trace.close();
    EXPECT_EQ(trace.position(), 0u);
}

} // namespace
} // namespace vantor::qerb
