// Shared objects inside APK archives: stored members read in place,
// compressed ones extracted, substitution files, member debug files, and
// member names that must not lead anywhere.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/images/image_hash.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "core/zip/zip_file.hpp"
#include "elf_fixtures.hpp"
#include "elfdwarf/apk_so_extractor.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "image_metadata_test_support.hpp"
#include "recording_log_sink.hpp"
#include "recording_progress_monitor.hpp"
#include "testing/allocation_guard.hpp"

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

// Writes the 32-bit little-endian value at `at`.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t get32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= std::uint64_t{bytes.at(at + static_cast<std::size_t>(i))} << (8 * i);
    }
    return value;
}

std::size_t central_record_of_first(const std::vector<std::uint8_t>& archive)
{
    const std::string signature = "PK\x01\x02";
    return static_cast<std::size_t>(std::search(archive.begin(), archive.end(), signature.begin(), signature.end()) -
                                    archive.begin());
}

// Points TMPDIR at a folder of the test for as long as it lives.
class temporary_folder_t {
public:
    explicit temporary_folder_t(std::filesystem::path path) : path_(std::move(path))
    {
        std::filesystem::create_directories(path_);
        const char* previous = std::getenv("TMPDIR");
        had_ = previous != nullptr;
        saved_ = had_ ? previous : "";
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~temporary_folder_t() { had_ ? ::setenv("TMPDIR", saved_.c_str(), 1) : ::unsetenv("TMPDIR"); }
    temporary_folder_t(const temporary_folder_t&) = delete;
    temporary_folder_t& operator=(const temporary_folder_t&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool had_ = false;
    std::string saved_;
};

// One run whose cancellation poll, made between extraction chunks, records
// the most the extraction has written at once.
struct measured_run_t {
    std::uint64_t most_written = 0;
    std::optional<run_t> run;

    measured_run_t(const capture_fixture_t& capture, const std::filesystem::path& temporary,
                   const analysis::images::image_name_set_t& names)
    {
        run.emplace(capture, names, [&] {
            most_written = std::max(most_written, bytes_under(temporary));
            return false;
        });
    }
};

std::string skipped_warning(int count, const std::string& archive, std::uint64_t bytes)
{
    return std::to_string(count) + " libraries of \"" + archive + "\" are skipped, more than the archive's " +
           std::to_string(bytes) + " bytes afford";
}

std::string archive_failure(const std::string& archive, const std::string& message)
{
    return "Failed to process \"" + archive + "\" due to ELF/DWARF exception: " + message;
}

// A deflated member is extracted no further than the size its archive
// declares, nor than what the archive's inflation account (64 times its
// bytes) has left. A declared size beyond the account skips the member
// before any byte is written; a member that inflates past its declared size
// is the archive's inconsistency, which costs the archive only. The
// extraction's folder is removed either way.
TEST(apk_archives, a_member_inflates_no_further_than_its_archive_declares_or_affords)
{
    apk_fixture_t capture;
    // The library and 64 KiB of zeros: about 30 times smaller deflated.
    constexpr std::uint64_t zeros = 64 << 10;
    std::filesystem::resize_file(capture.stage / "lib" / "x86_64" / "libfoo.so",
                                 std::filesystem::file_size(capture.library) + zeros);
    const std::filesystem::path made = capture.directory / "made.apk";
    run("cd " + shell_quoted(capture.stage) + " && zip -q -9 " + shell_quoted(made) + " lib/x86_64/libfoo.so");
    const std::vector<std::uint8_t> archive = bytes_of(made);
    const std::size_t central = central_record_of_first(archive);
    ASSERT_LT(central, archive.size());
    const std::uint64_t size = get32(archive, 22);
    const std::uint64_t afforded = 64 * archive.size();
    ASSERT_EQ(size, std::filesystem::file_size(capture.library) + zeros);
    ASSERT_EQ(get32(archive, central + 24), size);
    ASSERT_LT(size, afforded);

    enum class outcome_t { processed, skipped, inconsistent };
    struct case_t {
        const char* name;
        std::uint64_t declared;
        outcome_t outcome;
        std::uint64_t most_written;
    };
    const case_t cases[] = {
        {"as it is", size, outcome_t::processed, size},
        // Declared larger than it is, the member is read as it is.
        {"all the archive affords", afforded, outcome_t::processed, size},
        {"one byte more", afforded + 1, outcome_t::skipped, 0},
        {"half its size", size / 2, outcome_t::inconsistent, size / 2},
    };
    const temporary_folder_t temporary(capture.directory / "tmp");
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> patched = archive;
        put32(patched, 22, c.declared);
        put32(patched, central + 24, c.declared);
        write_text_file(capture.image("app.apk"), std::string(patched.begin(), patched.end()));
        // A plain image after the archive shows the run going on.
        std::filesystem::copy_file(capture.library, capture.image("zlib.so"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove_all(capture.layout.db_directory());
        const measured_run_t measured(capture, temporary.path(), {"app.apk", "zlib.so"});
        const run_t& result = *measured.run;
        EXPECT_LE(measured.most_written, c.most_written);
        EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
        ASSERT_TRUE(result.result);
        EXPECT_EQ(result.result->back().name, "zlib.so");
        switch (c.outcome) {
        case outcome_t::processed:
            EXPECT_EQ(result.warnings(), std::vector<std::string>{});
            ASSERT_EQ(result.result->size(), 2u);
            EXPECT_EQ(measured.most_written, size);
            EXPECT_EQ(read_entry(capture.entry("app.apk/lib/x86_64/libfoo.so")).header.image_size, size);
            break;
        case outcome_t::skipped:
            EXPECT_EQ(result.warnings(), std::vector<std::string>{skipped_warning(1, "app.apk", patched.size())});
            EXPECT_EQ(result.result->size(), 1u);
            break;
        case outcome_t::inconsistent:
            EXPECT_EQ(result.warnings(),
                      std::vector<std::string>{archive_failure("app.apk", "Zip archive inconsistent")});
            EXPECT_EQ(result.result->size(), 1u);
            EXPECT_FALSE(std::filesystem::exists(capture.entry("app.apk/lib/x86_64/libfoo.so")));
            break;
        }
    }
}

// Writes a deflated archive through a pipe, so that Python's zipfile cannot
// seek back: every member's sizes follow its data in a descriptor, and its
// local header gives 0 for them, as streaming writers make them. Each member
// is a file's bytes followed by `zeros` zero bytes, none of them on disk.
struct streamed_member_t {
    std::string name;
    std::filesystem::path source;
    std::uint64_t zeros = 0;
};

void write_streamed_archive(const std::filesystem::path& archive, const std::vector<streamed_member_t>& members)
{
    std::string arguments;
    for (const auto& member : members) {
        arguments += " '" + member.name + "' " + shell_quoted(member.source) + " " + std::to_string(member.zeros);
    }
    const std::string script = "import sys,zipfile\n"
                               "z=zipfile.ZipFile(sys.stdout.buffer,'w',zipfile.ZIP_DEFLATED,compresslevel=9)\n"
                               "a=sys.argv[1:]\n"
                               "for i in range(0,len(a),3):\n"
                               "  with z.open(a[i],'w') as m:\n"
                               "    m.write(open(a[i+1],'rb').read()); n=int(a[i+2]); c=bytes(1<<20)\n"
                               "    while n>0: m.write(c[:min(n,len(c))]); n-=len(c)\n"
                               "z.close()\n";
    write_text_file(archive.parent_path() / "streamed.py", script);
    run("/usr/bin/python3 " + shell_quoted(archive.parent_path() / "streamed.py") + arguments + " | cat > " +
        shell_quoted(archive));
}

// A member whose local header leaves its sizes to a data descriptor is held
// to the central directory's size, and that to what the archive affords: a
// bomb declared at its true size is skipped before a byte is written; one
// declared within the allowance is cut at its declared size.
TEST(apk_archives, a_bomb_behind_a_data_descriptor_writes_no_more_than_its_archive_affords)
{
    apk_fixture_t capture;
    constexpr std::uint64_t zeros = 64 << 20;
    write_streamed_archive(capture.directory / "made.apk", {{"lib/x86_64/libfoo.so", capture.library, zeros}});
    const std::vector<std::uint8_t> archive = bytes_of(capture.directory / "made.apk");
    const std::size_t central = central_record_of_first(archive);
    ASSERT_LT(central, archive.size());
    ASSERT_EQ(archive.at(6) & 0x08, 0x08); // sizes in a data descriptor
    ASSERT_EQ(get32(archive, 22), 0u);
    const std::uint64_t size = std::filesystem::file_size(capture.library) + zeros;
    ASSERT_EQ(get32(archive, central + 24), size);
    const std::uint64_t afforded = 64 * archive.size();
    ASSERT_LT(afforded, size);

    struct case_t {
        const char* name;
        std::uint64_t declared;
        std::vector<std::string> warnings;
        std::uint64_t most_written;
    };
    const case_t cases[] = {
        {"declared as it is", size, {skipped_warning(1, "app.apk", archive.size())}, 0},
        {"declared within the allowance",
         afforded / 2,
         {archive_failure("app.apk", "Zip archive inconsistent")},
         afforded / 2},
    };
    const temporary_folder_t temporary(capture.directory / "tmp");
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> patched = archive;
        put32(patched, central + 24, c.declared);
        write_text_file(capture.image("app.apk"), std::string(patched.begin(), patched.end()));
        std::filesystem::remove_all(capture.layout.db_directory());
        const measured_run_t measured(capture, temporary.path(), {"app.apk"});
        ASSERT_TRUE(measured.run->result);
        EXPECT_EQ(measured.run->result->size(), 0u);
        EXPECT_EQ(measured.run->warnings(), c.warnings);
        EXPECT_LE(measured.most_written, c.most_written);
        EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
    }
}

// Members written out draw on one allowance of the archive, not one each:
// sixteen large members of one small archive write what the archive affords
// and are skipped beyond it.
TEST(apk_archives, many_large_members_share_their_archive_allowance)
{
    apk_fixture_t capture;
    constexpr int members = 16;
    constexpr std::uint64_t zeros = 1 << 20;
    std::vector<streamed_member_t> listed;
    for (int i = 0; i < members; ++i) {
        listed.push_back({"lib/x86_64/lib" + std::to_string(i) + ".so", capture.library, zeros});
    }
    write_streamed_archive(capture.image("app.apk"), listed);
    const std::uint64_t archive_size = std::filesystem::file_size(capture.image("app.apk"));
    const std::uint64_t size = std::filesystem::file_size(capture.library) + zeros;
    const std::uint64_t afforded = 64 * archive_size;
    const auto fitting = static_cast<int>(afforded / size);
    ASSERT_GT(fitting, 0);
    ASSERT_LT(fitting, members);

    const run_t run(capture, {"app.apk"});
    ASSERT_TRUE(run.result);
    ASSERT_EQ(run.result->size(), static_cast<std::size_t>(fitting));
    std::uint64_t written = 0;
    for (const processed_image_t& image : *run.result) {
        written += read_entry(capture.entry("app.apk/" + image.entry)).header.image_size;
    }
    EXPECT_EQ(written, fitting * size);
    EXPECT_LE(written, afforded);
    EXPECT_EQ(run.warnings(), std::vector<std::string>{skipped_warning(members - fitting, "app.apk", archive_size)});
}

// The compressed sections of a member inflated out of an archive draw on
// the archive's allowance, not again on 64 times the inflated member: a
// member padded with zeros whose compressed section claims megabytes is
// refused before LLVM allocates for the claim, while the same image read
// from disk as it is, whose own bytes afford the claim, is read as before.
TEST(apk_archives, an_inflated_member_s_sections_do_not_inflate_again_past_the_archive)
{
    apk_fixture_t capture;
    constexpr std::uint64_t claim = 8 << 20;
    constexpr std::uint64_t padding = 256 << 10;
    const std::filesystem::path image = capture.directory / "padded.so";
    write_text_file(capture.directory / "zeros", std::string(claim, '\0'));
    // objcopy compresses what it adds only on a second pass.
    run("objcopy --add-section .debug_junk=" + shell_quoted(capture.directory / "zeros") + " " +
        shell_quoted(capture.library) + " " + shell_quoted(image) + " && objcopy --compress-debug-sections=zlib " +
        shell_quoted(image));
    std::filesystem::resize_file(image, std::filesystem::file_size(image) + padding);
    // The compressed section is what makes the image small.
    ASSERT_LT(std::filesystem::file_size(image), claim / 16);
    std::filesystem::create_directories(capture.directory / "member" / "lib");
    std::filesystem::copy_file(image, capture.directory / "member" / "lib" / "libfoo.so");
    // Bytes no compressor shrinks give the archive the size that affords
    // the member.
    std::string blob(32 << 10, '\0');
    std::mt19937 generator(7);
    std::generate(blob.begin(), blob.end(), [&] { return static_cast<char>(generator()); });
    write_text_file(capture.directory / "member" / "blob", blob);
    run("cd " + shell_quoted(capture.directory / "member") + " && zip -q -9 " + shell_quoted(capture.image("app.apk")) +
        " lib/libfoo.so blob");
    std::filesystem::copy_file(image, capture.image("padded.so"));
    const std::uint64_t archive_size = std::filesystem::file_size(capture.image("app.apk"));
    // The archive affords the member, not its sections as well; the
    // inflated member alone would afford them.
    ASSERT_LE(std::filesystem::file_size(image), 64 * archive_size);
    ASSERT_LT(64 * archive_size, claim + std::filesystem::file_size(image));
    ASSERT_GT(64 * std::filesystem::file_size(image), claim);

    std::optional<run_t> run;
    std::size_t largest = 0;
    {
        const vantor::testing::allocation_guard_t allocations;
        run.emplace(capture, analysis::images::image_name_set_t{"app.apk"});
        largest = allocations.largest_allocation();
    }
    ASSERT_TRUE(run->result);
    EXPECT_EQ(run->result->size(), 0u);
    const std::uint64_t left = 64 * archive_size - std::filesystem::file_size(image);
    // The library's own debug sections are compressed too, and claim a few
    // hundred bytes more.
    const std::vector<std::string> warnings = run->warnings();
    ASSERT_EQ(warnings.size(), 1u);
    const std::string prefix = "Failed to process \"libfoo.so\" due to ELF/DWARF exception: Compressed sections claim ";
    ASSERT_TRUE(warnings[0].starts_with(prefix)) << warnings[0];
    EXPECT_GE(std::stoull(warnings[0].substr(prefix.size())), claim) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(" bytes, more than the " + std::to_string(left) +
                                      " bytes left of what the file's " + std::to_string(archive_size) +
                                      " bytes can hold"))
        << warnings[0];
    if (vantor::testing::allocation_guard_t::available()) {
        EXPECT_LT(largest, claim);
    }

    const run_t plain(capture, {"padded.so"});
    ASSERT_TRUE(plain.result);
    EXPECT_EQ(plain.result->size(), 1u);
    EXPECT_EQ(plain.warnings(), std::vector<std::string>{});
}

// Debug sections compressed as tools compress them, in libraries stored or
// deflated into an archive, are read as before: the allowance is far above
// what real compression reaches.
TEST(apk_archives, real_compressed_debug_sections_are_read_as_before)
{
    apk_fixture_t capture;
    const std::string source_name = "foo.c";
    std::filesystem::copy_file(capture.library, capture.image("plain.so"));
    const run_t reference(capture, {"plain.so"});
    ASSERT_TRUE(reference.result);
    const std::size_t symbols = read_entry(capture.entry("plain.so")).symbols.size();
    ASSERT_GT(symbols, 0u);
    for (const char* kind : {"zlib", "zstd"}) {
        SCOPED_TRACE(kind);
        const std::filesystem::path tree = capture.directory / kind;
        std::filesystem::create_directories(tree / "lib");
        run("objcopy --compress-debug-sections=" + std::string(kind) + " " + shell_quoted(capture.library) + " " +
            shell_quoted(tree / "lib" / "libfoo.so"));
        const std::string image = std::string(kind) + ".so";
        std::filesystem::copy_file(tree / "lib" / "libfoo.so", capture.image(image));
        for (const char* level : {"-0", "-9"}) {
            const std::string archive = std::string(kind) + level + ".apk";
            run("cd " + shell_quoted(tree) + " && zip -q " + level + " " + shell_quoted(capture.image(archive)) +
                " lib/libfoo.so");
        }
        const std::vector<std::string> entries{image, std::string(kind) + "-0.apk/lib/libfoo.so",
                                               std::string(kind) + "-9.apk/lib/libfoo.so"};
        const run_t run(capture, {image, std::string(kind) + "-0.apk", std::string(kind) + "-9.apk"});
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->size(), 3u);
        EXPECT_EQ(run.warnings(), std::vector<std::string>{});
        for (const std::string& entry : entries) {
            EXPECT_EQ(read_entry(capture.entry(entry)).symbols.size(), symbols) << entry;
            std::ifstream sources(capture.entry(entry) / analysis::images::sources_file_name);
            const std::string text{std::istreambuf_iterator<char>(sources), std::istreambuf_iterator<char>()};
            EXPECT_NE(text.find(source_name), std::string::npos) << entry;
        }
    }
}

// A damaged archive costs itself alone: the images listed before and after
// it keep their functions, the archive gets one warning, and the members it
// processed before the damage keep theirs.
TEST(apk_archives, a_damaged_archive_fails_alone)
{
    apk_fixture_t capture;
    std::filesystem::copy_file(capture.library, capture.image("a.so"));
    std::filesystem::copy_file(capture.other_library, capture.image("c.so"));
    std::filesystem::copy_file(capture.library, capture.stage / "lib" / "x86_64" / "libbar.so");
    const std::filesystem::path made = capture.directory / "made.apk";
    run("cd " + shell_quoted(capture.stage) + " && zip -q -0 " + shell_quoted(made) +
        " lib/x86_64/libbar.so lib/x86_64/libfoo.so");
    const std::vector<std::uint8_t> archive = bytes_of(made);
    const std::string second_name = "lib/x86_64/libfoo.so";
    const auto second = static_cast<std::size_t>(
        std::search(archive.begin() + 30, archive.end(), second_name.begin(), second_name.end()) - archive.begin() -
        30);
    const std::size_t central = central_record_of_first(archive);
    ASSERT_LT(central, archive.size());

    struct case_t {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        std::size_t members_kept;
    };
    const auto put16 = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
        bytes.at(at) = static_cast<std::uint8_t>(value);
        bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
    };
    const case_t cases[] = {
        // The name and extra field fit in the file; the data after them
        // does not.
        {"the second member's extra field puts its data past the end",
         [&](std::vector<std::uint8_t>& b) { put16(b, second + 28, b.size() - second - 30 - second_name.size()); }, 1},
        {"the second member's local header is none", [&](std::vector<std::uint8_t>& b) { b.at(second) = 'X'; }, 1},
        {"the first member's local header lies past the end",
         [&](std::vector<std::uint8_t>& b) { put32(b, central + 42, 0x7FFFFFF0); }, 0},
        {"not an archive at all", [&](std::vector<std::uint8_t>& b) { b.assign(100, 'x'); }, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> damaged = archive;
        c.damage(damaged);
        write_text_file(capture.image("b.apk"), std::string(damaged.begin(), damaged.end()));
        std::filesystem::remove_all(capture.layout.db_directory());
        const run_t result(capture, {"a.so", "b.apk", "c.so"});
        ASSERT_TRUE(result.result);
        std::vector<std::string> names;
        for (const processed_image_t& image : *result.result) {
            names.push_back(image.entry.empty() ? image.name : image.name + "/" + image.entry);
        }
        std::vector<std::string> expected{"a.so"};
        if (c.members_kept != 0) {
            expected.push_back("b.apk/lib/x86_64/libbar.so");
        }
        expected.push_back("c.so");
        EXPECT_EQ(names, expected);
        const std::string message = damaged.size() == 100 ? "Not a zip archive" : "Zip archive inconsistent";
        EXPECT_EQ(result.warnings(), std::vector<std::string>{archive_failure("b.apk", message)});
        for (const char* image : {"a.so", "c.so"}) {
            EXPECT_FALSE(read_entry(capture.entry(image)).symbols.empty()) << image;
        }
    }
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
// More end records than an archive's comment could hold by chance are the
// archive's inconsistency; libraries beyond what the archive's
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
            const run_t refused(capture, {"app.apk"});
            ASSERT_TRUE(refused.result);
            EXPECT_EQ(refused.result->size(), 0u);
            EXPECT_EQ(refused.warnings(),
                      std::vector<std::string>{archive_failure("app.apk", "Zip archive inconsistent")});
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
