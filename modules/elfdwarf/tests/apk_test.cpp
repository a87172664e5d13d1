// Shared objects inside APK archives: stored members read in place,
// compressed ones extracted, substitution files, member debug files, and
// member names that must not lead anywhere.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/images/image_hash.hpp"
#include "core/zip/zip_file.hpp"
#include "elf_fixtures.hpp"
#include "elfdwarf/apk_so_extractor.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "image_metadata_test_support.hpp"
#include "recording_log_sink.hpp"
#include "recording_progress_monitor.hpp"

namespace vantor::elfdwarf {
namespace {

using namespace testing;
using analysis::images::testing::read_entry;

constexpr const char* library_source = R"(
__attribute__((noinline)) int foo(int x) { return x * 2 + VALUE; }
int bar(int x) { return x > 0 ? foo(x - 1) : 7; }
)";

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the data of a stored member starts, from its local header, as
// Python's zipfile reports the header's offset.
std::uint64_t local_data_offset(const std::filesystem::path& archive, const std::string& member)
{
    const std::string script = "import sys,zipfile,struct; z=zipfile.ZipFile(sys.argv[1]); i=z.getinfo(sys.argv[2]); "
                               "f=open(sys.argv[1],'rb'); f.seek(i.header_offset+26); "
                               "n,e=struct.unpack('<HH',f.read(4)); print(i.header_offset+30+n+e)";
    return std::stoull(run("/usr/bin/python3 -c \"" + script + "\" " + shell_quoted(archive) + " '" + member + "'"));
}

// Writes an archive of stored members with any names, as zip tools refuse to.
void write_raw_archive(const std::filesystem::path& archive,
                       const std::vector<std::pair<std::string, std::filesystem::path>>& members)
{
    std::string arguments;
    for (const auto& [name, source] : members) {
        arguments += " '" + name + "' " + shell_quoted(source);
    }
    // writestr keeps a name exactly as given; write() would normalise it.
    const std::string script = "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED); "
                               "a=sys.argv[2:]; [z.writestr(zipfile.ZipInfo(a[i]), open(a[i+1],'rb').read()) "
                               "for i in range(0,len(a),2)]; z.close()";
    run("/usr/bin/python3 -c \"" + script + "\" " + shell_quoted(archive) + arguments);
}

struct apk_fixture_t : capture_fixture_t {
    apk_fixture_t()
    {
        build(directory.path(), "foo.c", library_source, "libfoo.so",
              "gcc-12 -g -O2 -fPIC -shared -DVALUE=1 -o {out} {src}");
        build(directory.path(), "bar.c", library_source, "libbar.so",
              "gcc-12 -g -O2 -fPIC -shared -DVALUE=2 -o {out} {src}");
        std::filesystem::create_directories(stage / "lib" / "x86_64");
        std::filesystem::copy_file(library, stage / "lib" / "x86_64" / "libfoo.so");
        std::filesystem::copy_file(library, stage / "libfoo.so");
        std::filesystem::copy_file(library, stage / "libfoo.SO");
        write_text_file(stage / "so", "xx");
        write_text_file(stage / "notes.txt", "text");
    }

    std::filesystem::path stage = directory / "stage";
    std::filesystem::path library = directory / "libfoo.so";
    std::filesystem::path other_library = directory / "libbar.so";
};

TEST(apk_archives, stored_members_are_read_in_place)
{
    apk_fixture_t capture;
    run("cd " + shell_quoted(capture.stage) + " && zip -q -0 -r " + shell_quoted(capture.image("app.apk")) +
        " lib libfoo.so libfoo.SO so notes.txt");
    const run_t run(capture, {"app.apk"});
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.warnings(), std::vector<std::string>{});
    const std::vector<processed_image_t> expected{
        {"app.apk", "lib/x86_64/libfoo.so", capture.image("app.apk"), {}, true},
        {"app.apk", "libfoo.so", capture.image("app.apk"), {}, true},
    };
    EXPECT_EQ(*run.result, expected);
    for (const std::string member : {"lib/x86_64/libfoo.so", "libfoo.so"}) {
        const auto header = read_entry(capture.entry("app.apk/" + member)).header;
        EXPECT_EQ(header.image_offset, local_data_offset(capture.image("app.apk"), member)) << member;
        EXPECT_EQ(header.image_size, std::filesystem::file_size(capture.library));
        EXPECT_EQ(header.image_hash, analysis::images::compute_image_hash(bytes_of(capture.library)));
    }
    const auto listed = analysis::images::list_image_metadata_entries(capture.layout.db_directory() / "image-metadata");
    EXPECT_EQ(listed.size(), 2u);
}

TEST(apk_archives, compressed_members_go_through_a_temporary_directory)
{
    apk_fixture_t capture;
    run("cd " + shell_quoted(capture.stage) + " && zip -q -9 -r " + shell_quoted(capture.image("app.apk")) + " lib");
    const std::filesystem::path temporary = capture.directory / "tmp";
    std::filesystem::create_directories(temporary);
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", temporary.c_str(), 1);
    const run_t run(capture, {"app.apk"});
    previous != nullptr ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");

    ASSERT_EQ(run.result.value().size(), 1u);
    EXPECT_EQ(run.result->at(0).entry, "lib/x86_64/libfoo.so");
    const auto header = read_entry(capture.entry("app.apk/lib/x86_64/libfoo.so")).header;
    EXPECT_EQ(header.image_offset, 0u);
    EXPECT_EQ(header.image_hash, analysis::images::compute_image_hash(bytes_of(capture.library)));
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

TEST(apk_archives, substitution_files_and_member_debug_files)
{
    apk_fixture_t capture;
    run("cd " + shell_quoted(capture.stage) + " && zip -q -0 -r " + shell_quoted(capture.image("app.apk")) + " lib");
    std::filesystem::create_directories(capture.image("app/lib/x86_64"));
    std::filesystem::copy_file(capture.other_library, capture.image("app/lib/x86_64/libfoo.so"));
    std::filesystem::create_directories(capture.debug("app.apk/lib/x86_64"));
    std::filesystem::copy_file(capture.other_library, capture.debug("app.apk/lib/x86_64/libfoo.debug"));

    const run_t run(capture, {"app.apk"});
    ASSERT_EQ(run.result.value().size(), 1u);
    EXPECT_EQ(run.result->at(0), (processed_image_t{"app.apk", "lib/x86_64/libfoo.so", capture.image("app.apk"),
                                                    capture.debug("app.apk/lib/x86_64/libfoo.debug"), true}));
    const auto header = read_entry(capture.entry("app.apk/lib/x86_64/libfoo.so")).header;
    EXPECT_EQ(header.image_hash, analysis::images::compute_image_hash(bytes_of(capture.other_library)));
    EXPECT_EQ(header.image_offset, local_data_offset(capture.image("app.apk"), "lib/x86_64/libfoo.so"));
}

TEST(apk_archives, member_debug_file_by_build_id_among_other_files)
{
    apk_fixture_t capture;
    run("cd " + shell_quoted(capture.stage) + " && zip -q -0 -r " + shell_quoted(capture.image("app.apk")) + " lib");
    // A file that is not ELF in the directory walk is passed over.
    write_text_file(capture.debug("README"), "debug files of the capture");
    std::filesystem::copy_file(capture.other_library, capture.debug("aaa-other.bin"));
    std::filesystem::copy_file(capture.library, capture.debug("zzz-renamed.bin"));
    const run_t run(capture, {"app.apk"});
    ASSERT_EQ(run.result.value().size(), 1u);
    EXPECT_EQ(run.result->at(0).debug_path, capture.debug("zzz-renamed.bin"));
}

TEST(apk_archives, member_names_never_leave_the_entry)
{
    apk_fixture_t capture;
    write_raw_archive(capture.image("evil.apk"), {{"../../x/evil.so", capture.library},
                                                  {"/abs/evil.so", capture.library},
                                                  {"lib/arm64-v8a/libfoo.so", capture.library}});
    std::filesystem::create_directories(capture.layout.db_directory() / "image-metadata");
    vantor::testing::recording_log_sink_t log;
    const auto level = logging::global_min_level.exchange(logging::log_level_t::debug);
    const run_t run(capture, {"evil.apk"});
    logging::global_min_level = level;
    int skipped = 0;
    for (const auto& record : log.records()) {
        skipped += record.level == logging::log_level_t::debug && record.text.starts_with("Skipping the member ");
    }
    EXPECT_EQ(skipped, 2); // "../../x/evil.so" and "/abs/evil.so"
    ASSERT_TRUE(run.result);
    ASSERT_EQ(run.result->size(), 1u);
    EXPECT_EQ(run.result->at(0).entry, "lib/arm64-v8a/libfoo.so");
    EXPECT_TRUE(run.warnings().empty());
    for (const auto& item : std::filesystem::recursive_directory_iterator(capture.directory.path())) {
        EXPECT_NE(item.path().filename(), "evil.so") << item.path();
        EXPECT_NE(item.path().filename(), "abs") << item.path();
    }
    EXPECT_FALSE(std::filesystem::exists("/abs"));
    EXPECT_FALSE(std::filesystem::exists(capture.directory / "x"));
    EXPECT_FALSE(std::filesystem::exists(capture.layout.db_directory() / "x"));
}

TEST(apk_archives, a_bad_member_costs_only_itself)
{
    apk_fixture_t capture;
    write_text_file(capture.directory / "bad.so", "not ELF at all");
    write_raw_archive(capture.image("mixed.apk"), {{"lib/bad.so", capture.directory / "bad.so"},
                                                   {"lib/good.so", capture.library},
                                                   {"lib/empty.so", capture.library}});
    std::filesystem::create_directories(capture.image("mixed/lib"));
    write_text_file(capture.image("mixed/lib/empty.so"), "");
    const run_t run(capture, {"mixed.apk"});
    ASSERT_TRUE(run.result);
    ASSERT_EQ(run.result->size(), 1u);
    EXPECT_EQ(run.result->at(0).entry, "lib/good.so");
    const auto warnings = run.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to process \"bad.so\" due to ELF/DWARF exception: ")) << warnings[0];
    EXPECT_EQ(warnings[1], "Failed to process \"empty.so\" due to ELF/DWARF exception: Image path is not refers to "
                           "an empty file");
}

// The bytes under a folder, files only.
std::uint64_t bytes_under(const std::filesystem::path& folder)
{
    std::uint64_t bytes = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code size_error;
        const auto size = it->is_regular_file(size_error) ? it->file_size(size_error) : 0;
        bytes += size_error ? 0 : size;
    }
    return bytes;
}

// A deflated member is extracted no further than the size its
// archive declares, and a declared size no deflate stream reaches from the
// member's compressed bytes (1032 bytes from each) is refused before any
// byte is written. Either is the archive's inconsistency, which ends the
// run; the extraction's folder is removed.
TEST(apk_archives, a_member_inflates_no_further_than_its_archive_declares)
{
    apk_fixture_t capture;
    // The library and 3 MiB of zeros, some 300 times smaller deflated.
    constexpr std::uint64_t zeros = 3 << 20;
    std::filesystem::resize_file(capture.stage / "lib" / "x86_64" / "libfoo.so",
                                 std::filesystem::file_size(capture.library) + zeros);
    const std::filesystem::path made = capture.directory / "made.apk";
    run("cd " + shell_quoted(capture.stage) + " && zip -q -9 " + shell_quoted(made) + " lib/x86_64/libfoo.so");
    const std::vector<std::uint8_t> archive = bytes_of(made);
    // The sizes in the local header and in the central directory's entry.
    const auto field = [&](std::size_t at) {
        std::uint64_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= std::uint64_t{archive.at(at + i)} << (8 * i);
        }
        return value;
    };
    const std::string central_signature = "PK\x01\x02";
    const auto central = static_cast<std::size_t>(
        std::search(archive.begin(), archive.end(), central_signature.begin(), central_signature.end()) -
        archive.begin());
    ASSERT_LT(central, archive.size());
    const std::uint64_t compressed = field(18);
    const std::uint64_t size = field(22);
    ASSERT_EQ(size, std::filesystem::file_size(capture.library) + zeros);
    ASSERT_EQ(field(central + 20), compressed);
    ASSERT_EQ(field(central + 24), size);

    struct case_t {
        const char* name;
        std::uint64_t declared;
        bool processed;
        std::uint64_t most_written;
    };
    const case_t cases[] = {
        {"as it is", size, true, size},
        // Declared larger than it is, the member is read as it is.
        {"1032 times its compressed size", 1032 * compressed, true, size},
        {"one byte more", 1032 * compressed + 1, false, 0},
        {"1.5 MiB", 3 << 19, false, 3 << 19},
    };
    const std::filesystem::path temporary = capture.directory / "tmp";
    std::filesystem::create_directories(temporary);
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", temporary.c_str(), 1);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> patched = archive;
        for (const std::size_t at : {std::size_t{22}, central + 24}) {
            for (int i = 0; i < 4; ++i) {
                patched[at + i] = static_cast<std::uint8_t>(c.declared >> (8 * i));
            }
        }
        write_text_file(capture.image("app.apk"), std::string(patched.begin(), patched.end()));
        std::filesystem::remove_all(capture.layout.db_directory());
        // The run polls between extraction chunks: what lies in the
        // temporary folder then is what the extraction has written.
        std::uint64_t most_written = 0;
        const auto measured = [&] {
            most_written = std::max(most_written, bytes_under(temporary));
            return false;
        };
        std::optional<std::vector<processed_image_t>> result;
        std::string failure;
        try {
            result = run_t(capture, {"app.apk"}, measured).result;
        } catch (const zip::zip_exception_t& error) {
            EXPECT_EQ(error.code(), std::error_code(zip::zip_error_inconsistent, zip::zip_error_category()));
            failure = error.what();
        }
        EXPECT_LE(most_written, c.most_written);
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
        if (c.processed) {
            EXPECT_EQ(failure, "");
            ASSERT_TRUE(result);
            ASSERT_EQ(result->size(), 1u);
            EXPECT_EQ(most_written, size);
            EXPECT_EQ(read_entry(capture.entry("app.apk/lib/x86_64/libfoo.so")).header.image_size, size);
        } else {
            EXPECT_EQ(failure, capture.image("app.apk").string() + ": Zip archive inconsistent");
            EXPECT_FALSE(std::filesystem::exists(capture.entry("app.apk/lib/x86_64/libfoo.so")));
        }
    }
    previous != nullptr ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
}

// An x86-64 shared object of an ELF header alone, as small as a member that
// gets an image run can be.
std::string bare_elf_header()
{
    std::string header(137, '\0');
    const unsigned char fields[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(fields), std::end(fields), header.begin());
    const auto set = [&](std::size_t at, std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            header[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
        }
    };
    set(16, 3, 2);  // e_type: ET_DYN
    set(18, 62, 2); // e_machine: x86-64
    set(20, 1, 4);  // e_version
    set(52, 64, 2); // e_ehsize
    set(54, 56, 2); // e_phentsize
    set(58, 64, 2); // e_shentsize
    return header;
}

// The archive, without a comment, with `copies` more central entries that
// name the first entry's local header, as lib/x86_64/lib<k>.so.
std::string with_entries_over_the_first(const std::vector<std::uint8_t>& archive, int copies)
{
    const std::string bytes(archive.begin(), archive.end());
    const auto field = [&](std::size_t at, int size) {
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i) {
            value |= std::uint64_t{static_cast<std::uint8_t>(bytes.at(at + static_cast<std::size_t>(i)))} << (8 * i);
        }
        return value;
    };
    const auto put = [](std::string& out, std::size_t at, std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            out[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
        }
    };
    const std::size_t end_record = bytes.size() - 22;
    const std::size_t directory = field(end_record + 16, 4);
    const std::string first = bytes.substr(directory, end_record - directory);
    const std::size_t name_size = field(directory + 28, 2);
    std::string records = first;
    for (int k = 0; k < copies; ++k) {
        const std::string name = "lib/x86_64/lib" + std::to_string(k) + ".so";
        std::string record = first.substr(0, 46) + name + first.substr(46 + name_size);
        put(record, 28, name.size(), 2);
        records += record;
    }
    std::string out = bytes.substr(0, directory) + records + bytes.substr(end_record);
    const std::size_t new_end = out.size() - 22;
    put(out, new_end + 8, static_cast<std::uint64_t>(copies + 1), 2);
    put(out, new_end + 10, static_cast<std::uint64_t>(copies + 1), 2);
    put(out, new_end + 12, records.size(), 4);
    return out;
}

// libzip reads the whole central directory again for each end
// record it finds in the archive's tail (2,900 of them over 12,001 entries
// ran past a minute from 1.2 MB), and each library member pays a fixed cost
// whatever its size (8,000 deflated ELF headers of 137 bytes took 37 s).
// More end records than an archive's comment could hold by chance end the
// run as the archive's inconsistency; libraries beyond what the archive's
// bytes afford are skipped, with one warning.
TEST(apk_archives, archives_cost_in_proportion_to_their_bytes)
{
    apk_fixture_t capture;
    const std::filesystem::path made = capture.directory / "made.apk";
    run("cd " + shell_quoted(capture.stage) + " && zip -q -0 " + shell_quoted(made) + " lib/x86_64/libfoo.so");
    const std::vector<std::uint8_t> archive = bytes_of(made);
    const std::string end_record(archive.end() - 22, archive.end());
    ASSERT_TRUE(end_record.starts_with("PK\x05\x06"));
    for (const std::uint64_t records : {std::uint64_t{1}, max_end_records, max_end_records + 1}) {
        SCOPED_TRACE(records);
        std::string bytes(archive.begin(), archive.end());
        for (std::uint64_t i = 1; i < records; ++i) {
            bytes += end_record;
        }
        write_text_file(capture.image("app.apk"), bytes);
        std::filesystem::remove_all(capture.layout.db_directory());
        if (records > max_end_records) {
            try {
                (void)run_t(capture, {"app.apk"});
                ADD_FAILURE() << "the archive was read";
            } catch (const zip::zip_exception_t& error) {
                EXPECT_EQ(error.code(), std::error_code(zip::zip_error_inconsistent, zip::zip_error_category()));
                EXPECT_EQ(std::string(error.what()), capture.image("app.apk").string() + ": Zip archive inconsistent");
            }
            continue;
        }
        const run_t processed(capture, {"app.apk"});
        ASSERT_TRUE(processed.result);
        EXPECT_EQ(processed.result->size(), 1u);
        EXPECT_EQ(processed.warnings(), std::vector<std::string>{});
    }

    // Members of an ELF header each: the first 64 and one more per 8 KB of
    // the archive are processed, stored or deflated.
    std::filesystem::create_directories(capture.directory / "tiny");
    constexpr int members = 72;
    for (int i = 0; i < members; ++i) {
        write_text_file(capture.directory / "tiny" / ("lib" + std::to_string(i) + ".so"), bare_elf_header());
    }
    for (const char* level : {"-0", "-9"}) {
        SCOPED_TRACE(level);
        std::filesystem::remove(capture.image("app.apk"));
        std::filesystem::remove_all(capture.layout.db_directory());
        run("cd " + shell_quoted(capture.directory / "tiny") + " && zip -q " + level + " " +
            shell_quoted(capture.image("app.apk")) + " *.so");
        const std::uint64_t size = std::filesystem::file_size(capture.image("app.apk"));
        const std::uint64_t afforded = 64 + size / 8192;
        ASSERT_LT(afforded, static_cast<std::uint64_t>(members));
        const run_t processed(capture, {"app.apk"});
        ASSERT_TRUE(processed.result);
        EXPECT_EQ(processed.result->size(), afforded);
        EXPECT_EQ(processed.warnings(),
                  std::vector<std::string>{std::to_string(members - afforded) +
                                           " libraries of \"app.apk\" are skipped, more than the archive's " +
                                           std::to_string(size) + " bytes afford"});
    }

    // Central entries of other names over one deflated library's local
    // header: libzip gives each the same bytes, and each was extracted and
    // processed again (21 entries over a 750 KB library took 21 s). The
    // libraries processed take no more of the archive's bytes together than
    // it holds.
    std::filesystem::remove(made);
    run("cd " + shell_quoted(capture.stage) + " && zip -q -9 " + shell_quoted(made) + " lib/x86_64/libfoo.so");
    constexpr int copies = 8;
    const std::string overlapping = with_entries_over_the_first(bytes_of(made), copies);
    write_text_file(capture.image("app.apk"), overlapping);
    EXPECT_NE(run("unzip -t " + shell_quoted(capture.image("app.apk")) + " 2>&1 || true").find("overlapped components"),
              std::string::npos);
    std::filesystem::remove_all(capture.layout.db_directory());
    const run_t processed(capture, {"app.apk"});
    ASSERT_TRUE(processed.result);
    ASSERT_EQ(processed.result->size(), 1u);
    EXPECT_EQ(processed.result->front().entry, "lib/x86_64/libfoo.so");
    EXPECT_EQ(processed.warnings(),
              std::vector<std::string>{std::to_string(copies) +
                                       " libraries of \"app.apk\" are skipped, more than the archive's " +
                                       std::to_string(overlapping.size()) + " bytes afford"});
}

} // namespace
} // namespace vantor::elfdwarf
