// Shared objects inside APK archives: stored members read in place,
// compressed ones extracted, substitution files, member debug files, and
// member names that must not lead anywhere.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "analysis/images/image_hash.hpp"
#include "elf_fixtures.hpp"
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
    // s9_f5: a file that is not ELF in the directory walk is passed over.
    write_text_file(capture.debug("README"), "debug files of the capture");
    std::filesystem::copy_file(capture.other_library, capture.debug("aaa-other.bin"));
    std::filesystem::copy_file(capture.library, capture.debug("zzz-renamed.bin"));
    const run_t run(capture, {"app.apk"});
    ASSERT_EQ(run.result.value().size(), 1u);
    EXPECT_EQ(run.result->at(0).debug_path, capture.debug("zzz-renamed.bin"));
}

TEST(apk_archives, s9_f4_member_names_never_leave_the_entry)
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

TEST(apk_archives, s9_f5_a_bad_member_costs_only_itself)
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

} // namespace
} // namespace vantor::elfdwarf
