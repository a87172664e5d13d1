/*
 * Runs the zip reader over archives made by the zip command, with data offsets checked against
 * Python's zipfile, and then over damaged copies. A stored, unencrypted member can be read in
 * place from the archive or streamed; a compressed one gives its content only through the stream.
 * The fixture writes the input files into a temporary directory for each test, and the helpers run
 * the tools there and turn spans and streams into strings for comparison. Broken archives must
 * surface as zip_exception_t. The tests need zip and python3 on the machine.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/zip/zip_file.hpp"
#include "temporary_directory.hpp"

namespace vantor::zip {
namespace {

using vantor::testing::read_text_file;
using vantor::testing::write_text_file;

std::string random_bytes(std::size_t size)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated. Each byte is
    // the low eight bits of one generator value.
    std::mt19937 generator(42);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// Runs a shell command in the directory and fails the test when it fails.
void run_in(const std::filesystem::path& directory, const std::string& command)
{
    // The parentheses group the whole command, so the redirection silences every step of an &&
    // chain and not just the last.
    const std::string line = "cd '" + directory.string() + "' && ( " + command + " ) >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// Prints where the data of each member starts, according to Python's zipfile
// and the member's own local header: "python3 offsets.py x.zip" writes
// x.zip.offsets.
void write_offsets_script(const std::filesystem::path& directory)
{
    // The lengths come from the local header because its extra field may differ in length from the
    // central directory's. A header at 0 with a six-byte name and a 28-byte extra field puts the
    // data at 30 + 6 + 28 = 64.
    write_text_file(directory / "offsets.py", "import struct, sys, zipfile\n"
                                              "for archive in sys.argv[1:]:\n"
                                              "    data = open(archive, 'rb').read()\n"
                                              "    with open(archive + '.offsets', 'w') as out:\n"
                                              "        for info in zipfile.ZipFile(archive).infolist():\n"
                                              "            at = info.header_offset\n"
                                              "            name, extra = struct.unpack('<HH', data[at + 26:at + 30])\n"
                                              "            print(at + 30 + name + extra, file=out)\n");
}

// Reads numbers until the end or the first thing that is not one. A file that cannot be opened
// gives an empty list, so callers assert the size before they index.
std::vector<std::uint64_t> read_offsets(const std::filesystem::path& path)
{
    std::vector<std::uint64_t> offsets;
    std::ifstream in(path);
    for (std::uint64_t offset; in >> offset;) {
        offsets.push_back(offset);
    }
    return offsets;
}

std::string as_text(byte_span_t bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Collects a member in pieces of at most 1000 bytes until a read returns 0. A member that cannot
// be streamed also gives 0 at once and so an empty string, while corrupt data leaves as an
// exception.
std::string stream_whole(const zip_file_t& archive, std::uint64_t index)
{
    auto stream = archive.open_entry(index);
    std::string out;
    char buffer[1000];
    while (const auto read = read_entry_stream(stream, buffer, sizeof buffer)) {
        out.append(buffer, read);
    }
    return out;
}

// Gives each test the same inputs: random bytes, which hardly compress, and the numbers 0 to 1999
// on a line each, 8890 bytes that compress well. The strings stay in memory as the expected
// contents of the files.
class zip_archive_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        library = random_bytes(5000);
        text.clear();
        for (int i = 0; i < 2000; ++i) {
            text += std::to_string(i) + "\n";
        }
        write_text_file(directory / "lib.so", library);
        write_text_file(directory / "text.txt", text);
        std::filesystem::create_directory(directory / "d");
        write_text_file(directory / "secret.so", library);
    }

    vantor::testing::temporary_directory_t directory;
    std::string library;
    std::string text;
};

TEST_F(zip_archive_test, members_of_every_kind)
{
    write_offsets_script(directory.path());
    // The order of the commands fixes the indices used below: 0 is stored, 1 deflated, 2 a
    // directory and 3 stored but encrypted. With -0 zip stores a member instead of compressing it.
    run_in(directory.path(), "zip -0 a.zip lib.so && zip a.zip text.txt && zip a.zip d/ && "
                             "zip -0 -P pw a.zip secret.so && python3 offsets.py a.zip");
    const zip_file_t archive(directory / "a.zip");
    ASSERT_EQ(archive.entry_count(), 4u);
    const auto expected_offsets = read_offsets(directory / "a.zip.offsets");
    ASSERT_EQ(expected_offsets.size(), 4u);

    const auto stored = archive.stat_entry(0);
    EXPECT_EQ(stored.name, "lib.so");
    EXPECT_EQ(stored.size, library.size());
    EXPECT_EQ(stored.compressed_size, library.size());
    EXPECT_TRUE(stored.has_name);
    EXPECT_FALSE(stored.compressed || stored.encrypted);
    EXPECT_EQ(as_text(archive.read_entry(0)), library);
    EXPECT_EQ(archive.entry_data_offset(0), expected_offsets[0]);
    // In place: the span points into the mapped archive.
    EXPECT_EQ(read_text_file(directory / "a.zip").substr(expected_offsets[0], library.size()), library);

    const auto deflated = archive.stat_entry(1);
    EXPECT_TRUE(deflated.compressed);
    EXPECT_EQ(deflated.size, text.size());
    EXPECT_LT(deflated.compressed_size, text.size() / 2);
    // The archive holds only the compressed bytes, so there is no content to point at: the span is
    // empty and the offset 0, and the text is available through the stream alone.
    EXPECT_TRUE(archive.read_entry(1).empty());
    EXPECT_EQ(archive.entry_data_offset(1), 0u);
    EXPECT_EQ(stream_whole(archive, 1), text);

    EXPECT_EQ(archive.stat_entry(2).name, "d/");
    EXPECT_TRUE(archive.read_entry(2).empty());
    EXPECT_EQ(archive.entry_data_offset(2), 0u);

    // Stored like member 0, but what lies in the archive is ciphertext, so it must not be handed
    // out in place.
    EXPECT_TRUE(archive.stat_entry(3).encrypted);
    EXPECT_TRUE(archive.read_entry(3).empty());
    EXPECT_EQ(archive.entry_data_offset(3), 0u);
    // Without a password there is nothing to stream.
    auto encrypted = archive.open_entry(3);
    char byte;
    EXPECT_EQ(read_entry_stream(encrypted, &byte, 1), 0u);

    // Indices run from 0 to 3; the first one past the end must throw.
    EXPECT_THROW((void)archive.stat_entry(4), zip_exception_t);
}

TEST_F(zip_archive_test, descriptors_and_zip64_records)
{
    // A member followed by a data descriptor, and members whose sizes and
    // offsets are in zip64 records.
    write_offsets_script(directory.path());
    // -fd forces data descriptors and -fz forces zip64 records, which zip would not otherwise use
    // for files this small.
    run_in(directory.path(), "zip -0 -fd fd.zip lib.so text.txt && zip -0 -fz z64.zip text.txt lib.so && "
                             "python3 offsets.py fd.zip z64.zip");
    for (const std::string name : {"fd.zip", "z64.zip"}) {
        const zip_file_t archive(directory / name);
        const auto offsets = read_offsets(directory / (name + ".offsets"));
        ASSERT_EQ(offsets.size(), 2u) << name;
        ASSERT_EQ(archive.entry_count(), 2u) << name;
        // The two archives hold the same files in opposite order, so the expected content is
        // chosen by the member's name and not by its index.
        for (std::uint64_t i = 0; i < 2; ++i) {
            EXPECT_EQ(archive.entry_data_offset(i), offsets[i]) << name << ' ' << i;
            // The descriptor after the data is not part of the member.
            EXPECT_EQ(as_text(archive.read_entry(i)), archive.stat_entry(i).name == "lib.so" ? library : text)
                << name << ' ' << i;
        }
    }
}

TEST_F(zip_archive_test, stream_reads)
{
    run_in(directory.path(), "zip a.zip text.txt");
    const zip_file_t archive(directory / "a.zip");
    auto stream = archive.open_entry(0);
    char buffer[16];
    // A read of no bytes must not move the stream: the next one still starts at the first byte of
    // the text.
    EXPECT_EQ(read_entry_stream(stream, buffer, 0), 0u);
    EXPECT_EQ(read_entry_stream(stream, buffer, 5), 5u);
    EXPECT_EQ(std::string(buffer, 5), text.substr(0, 5));
    // A closed stream, like one that was never opened, reads as empty instead of failing.
    stream.close();
    EXPECT_EQ(read_entry_stream(stream, buffer, 5), 0u);

    zip_entry_stream_t none;
    EXPECT_EQ(read_entry_stream(none, buffer, 5), 0u);
}

TEST_F(zip_archive_test, corrupt_deflated_data_is_an_error_not_an_end)
{
    run_in(directory.path(), "zip a.zip text.txt");
    auto bytes = read_text_file(directory / "a.zip");
    // Flip the stored checksum in the local and central headers alike.
    const auto flip = [&](std::size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x5A); };
    // The checksum is at byte 14 of a local header and byte 16 of a central one. Both get the same
    // change so that the headers still agree: the archive opens, and the mismatch shows only when
    // the data is read.
    flip(14);
    const auto central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    flip(central + 16);
    write_text_file(directory / "a.zip", bytes);

    const zip_file_t archive(directory / "a.zip");
    try {
        // Reaching the next line means the stream ended as if the member were whole, which would
        // pass corrupt data off as good.
        stream_whole(archive, 0);
        FAIL() << "a member with a wrong checksum read as whole";
    } catch (const zip_exception_t& error) {
        EXPECT_EQ(error.code().value(), 7);
        EXPECT_STREQ(error.what(), "CRC error");
    }
}

TEST_F(zip_archive_test, files_that_are_not_archives)
{
    write_text_file(directory / "plain.txt", "this is not an archive at all, just some text\n");
    write_text_file(directory / "empty.zip", "");
    for (const char* name : {"plain.txt", "empty.zip"}) {
        try {
            const zip_file_t archive(directory / name);
            FAIL() << name << " opened";
        } catch (const zip_exception_t& error) {
            // Error categories are told apart by address, so the exception must carry the very
            // object that zip_error_category returns.
            EXPECT_EQ(&error.code().category(), &zip_error_category());
            EXPECT_TRUE(std::string(error.what()).ends_with("Not a zip archive")) << error.what();
            // The message names the file as well, so that a user with several archives can tell
            // which one failed.
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
}

TEST(zip_error_category, names_and_messages)
{
    const auto& category = zip_error_category();
    EXPECT_STREQ(category.name(), "libzip::errno");
    // Numbers outside the table share one fallback text instead of indexing past it; 0 gets it
    // too, and 32 is the highest number here that has a text of its own.
    EXPECT_EQ(category.message(0), "Unexpected error code");
    EXPECT_EQ(category.message(-1), "Unexpected error code");
    EXPECT_EQ(category.message(33), "Unexpected error code");
    EXPECT_EQ(category.message(40), "Unexpected error code");
    EXPECT_EQ(category.message(1), "Multi-disk zip archives not supported");
    EXPECT_EQ(category.message(19), "Not a zip archive");
    EXPECT_EQ(category.message(32), "Operation cancelled");
    // The condition stays in the zip category, so a zip code is not taken for an errno value of
    // the same number. For the same reason code 5 here differs from 5 in the generic category.
    EXPECT_EQ(category.default_error_condition(21), std::error_condition(21, category));
    EXPECT_NE(zip_exception_t(5, "").code(), std::error_code(5, std::generic_category()));
}

// Archives whose headers lie about where things are: every one must give the
// archive's error of its own, never a read outside the file, an assertion or
// a system error, whether the member is read in place or streamed out.
TEST_F(zip_archive_test, lying_headers)
{
    // text.txt deflates: libzip reads its local header itself.
    run_in(directory.path(), "zip -0 a.zip lib.so && zip -9 b.zip text.txt");

    // Zip fields are little-endian whatever the machine: 0x7FFFFFF0 is written as F0 FF FF 7F.
    const auto put32 = [](std::string& bytes, std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<char>(value >> (8 * i));
        }
    };
    const auto put16 = [](std::string& bytes, std::size_t at, std::uint16_t value) {
        bytes[at] = static_cast<char>(value);
        bytes[at + 1] = static_cast<char>(value >> 8);
    };

    const std::string not_zip = "Not a zip archive";
    const std::string inconsistent = "Zip archive inconsistent";
    // Positions in the undamaged archive that the damage functions write relative to. The local
    // header of the single member is at 0, so its fields are given as plain numbers.
    struct offsets_t {
        std::size_t central;
        std::size_t end_record;
        std::size_t data; // of the one member
    };
    // The expected text is compared with the end of the outcome only, because an error from
    // opening may put the file name before the message.
    struct case_t {
        const char* label;
        std::function<void(std::string&, const offsets_t&)> damage;
        std::string expected_end;
    };
    const case_t cases[] = {
        {"undamaged", [](std::string&, const offsets_t&) {}, "read"},
        // Streaming writers leave the local sizes 0 and put them after the
        // data: the central directory's then place the data.
        {"local sizes deferred to a data descriptor",
         [&](std::string& b, const offsets_t&) {
             // Flag bit 3 at byte 6 announces a data descriptor; bytes 18 and 22 are the
             // compressed and uncompressed sizes. The central directory keeps the true sizes, so
             // the member must still read.
             put16(b, 6, 0x0008);
             put32(b, 18, 0);
             put32(b, 22, 0);
         },
         "read"},
        {"truncated to its first half", [&](std::string& b, const offsets_t&) { b.resize(b.size() / 2); }, not_zip},
        {"truncated inside the end record", [&](std::string& b, const offsets_t& o) { b.resize(o.end_record + 10); },
         not_zip},
        {"local header signature", [&](std::string& b, const offsets_t&) { b[0] = 'X'; }, inconsistent},
        {"local name length past the end", [&](std::string& b, const offsets_t&) { put16(b, 26, 0xFFFF); },
         inconsistent},
        {"local extra length past the end", [&](std::string& b, const offsets_t&) { put16(b, 28, 0xFFFF); },
         inconsistent},
        // The name and extra field still fit; the data after them does not.
        {"local extra length puts the data past the end",
         [&](std::string& b, const offsets_t& o) { put16(b, 28, static_cast<std::uint16_t>(o.central - o.data)); },
         inconsistent},
        {"local extra length puts the data past the end behind a data descriptor",
         [&](std::string& b, const offsets_t& o) {
             put16(b, 6, 0x0008);
             // For the 5000 stored bytes of lib.so the extra length becomes 5000. With the
             // six-byte name the data would start at 30 + 6 + 5000 = 5036 and run to 10036, far
             // past the end. The flag must not switch this check off.
             put16(b, 28, static_cast<std::uint16_t>(o.central - o.data));
         },
         inconsistent},
        {"local compressed size past the end", [&](std::string& b, const offsets_t&) { put32(b, 18, 0x7FFFFFF0); },
         inconsistent},
        {"local name differs", [&](std::string& b, const offsets_t&) { b[30] = 'X'; }, inconsistent},
        {"local header offset past the end",
         [&](std::string& b, const offsets_t& o) { put32(b, o.central + 42, 0x7FFFFFF0); }, inconsistent},
        {"local header offset at the directory",
         [&](std::string& b, const offsets_t& o) { put32(b, o.central + 42, static_cast<std::uint32_t>(o.central)); },
         inconsistent},
        {"local header offset inside the data",
         [&](std::string& b, const offsets_t& o) { put32(b, o.central + 42, static_cast<std::uint32_t>(o.data)); },
         inconsistent},
        {"compressed size past the end",
         [&](std::string& b, const offsets_t& o) {
             // Both sizes in the central entry change together, so that a stored member's two
             // sizes still match and only the reach past the end is wrong.
             put32(b, o.central + 20, 0x7FFFFFF0);
             put32(b, o.central + 24, 0x7FFFFFF0);
         },
         inconsistent},
        {"directory offset past the end",
         [&](std::string& b, const offsets_t& o) { put32(b, o.end_record + 16, 0x7FFFFFF0); }, inconsistent},
        {"directory size past the end",
         [&](std::string& b, const offsets_t& o) { put32(b, o.end_record + 12, 0x7FFFFFF0); }, inconsistent},
        {"entry count larger than the directory",
         [&](std::string& b, const offsets_t& o) {
             // The end record holds the count twice, for this disk and in total. Both are changed
             // so that they agree with each other and contradict only the directory.
             put16(b, o.end_record + 8, 0xFFFF);
             put16(b, o.end_record + 10, 0xFFFF);
         },
         inconsistent},
    };
    for (const char* name : {"a.zip", "b.zip"}) {
        const auto good = read_text_file(directory / name);
        // The first central signature and the last end-record signature mark the directory's
        // bounds. The data offset takes only the low byte of the name and extra lengths, which is
        // enough while both are below 256.
        const offsets_t offsets{good.find("PK\x01\x02"), good.rfind("PK\x05\x06"),
                                30 + std::size_t{static_cast<std::uint8_t>(good[26])} +
                                    std::size_t{static_cast<std::uint8_t>(good[28])}};
        ASSERT_NE(offsets.central, std::string::npos);
        ASSERT_NE(offsets.end_record, std::string::npos);
        for (const auto& c : cases) {
            // Each case starts from a fresh copy, so damage does not add up and the offsets, taken
            // once from the good archive, stay valid.
            auto bytes = good;
            c.damage(bytes, offsets);
            write_text_file(directory / "bad.zip", bytes);
            // Stays "read" unless opening, reading in place or streaming throws, and that is what
            // the two harmless cases expect.
            std::string outcome = "read";
            try {
                const zip_file_t archive(directory / "bad.zip");
                for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
                    (void)archive.read_entry(i);
                    (void)stream_whole(archive, i);
                }
            } catch (const zip_exception_t& error) {
                outcome = error.what();
            } catch (const assertion_failure_t& failure) {
                // The prefixes make an assertion or a plain system error show up as such in the
                // failure text instead of looking like an archive error.
                outcome = std::string("assertion: ") + failure.what();
            } catch (const std::system_error& error) {
                outcome = std::string("system error: ") + error.what();
            }
            EXPECT_TRUE(outcome.ends_with(c.expected_end)) << name << ", " << c.label << ": " << outcome;
        }
    }
}

} // namespace
} // namespace vantor::zip
