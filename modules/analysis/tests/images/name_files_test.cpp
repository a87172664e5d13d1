/*
 * Tests what surrounds an entry: the inline and source name tables kept as XML, the directory an
 * entry gets below the metadata root, the listing of images and entries, and the image hash.
 * Tables are written, read back and compared, and where a round trip changes a value the test
 * adjusts its expectation. Failures of the XML functions are mostly compared by their full
 * message, through codec_message. Some checks start outside programs, so xmllint and a Python with
 * xxhash must be installed for them to pass.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "analysis/images/image_hash.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/images/name_files.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::images {
namespace {

using vantor::testing::read_text_file;
using vantor::testing::temporary_directory_t;
using vantor::testing::write_text_file;

// Runs a shell command and returns its standard output.
std::string run(const std::string& command)
{
    // An empty result can mean that the pipe did not open, that the command failed or that it
    // printed nothing: the exit status is not passed on, so callers have to notice from the text.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    ::pclose(pipe);
    return output;
}

bool xmllint_accepts(const std::filesystem::path& path)
{
    // Exit status 0 is the only success, so a missing xmllint also counts as a rejection. The
    // single quotes keep spaces in the path together, but a path with a single quote in it would
    // break the command.
    return std::system(("xmllint --noout '" + path.string() + "' 2>/dev/null").c_str()) == 0;
}

// Turns the expected failure into its text, so that a test can compare it in one line. A call that
// returns normally gives "no error", which matches none of the expected messages, and an exception
// of another type passes through and fails the test.
std::string codec_message(const std::function<void()>& call)
{
    try {
        call();
    } catch (const codec_exception_t& failure) {
        EXPECT_EQ(failure.code(), codec_error_t::invalid_db_metadata_file);
        return failure.what();
    }
    return "no error";
}

TEST(name_files, empty_inline_table_is_a_declaration_and_an_empty_root)
{
    temporary_directory_t dir;
    write_inlines_xml({}, dir.path());
    EXPECT_EQ(read_text_file(dir / "inlines.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><inlines version=\"1\"/>");
    EXPECT_TRUE(read_inlines_xml(dir / "inlines.xml").empty());
}

TEST(name_files, inline_names_round_trip)
{
    temporary_directory_t dir;
    const auto max_uid = static_cast<inlined_subroutine_uid_t>(std::numeric_limits<std::uint64_t>::max());
    // The entries cover a mangled name with its readable form, a readable form equal to the name,
    // characters that XML must escape, and the largest 64-bit uid.
    const inline_name_table_t table{
        {inlined_subroutine_uid_t{1}, {"_Z3fooIiEvT_", "void foo<int>(int)"}},
        {inlined_subroutine_uid_t{2}, {"bar", "bar"}},
        {inlined_subroutine_uid_t{3}, {"a&b<c\"d'e", ""}},
        {max_uid, {"max", ""}},
    };
    write_inlines_xml(table, dir.path());
    const std::string text = read_text_file(dir / "inlines.xml");
    EXPECT_NE(text.find("uid=\"18446744073709551615\""), std::string::npos);
    // A readable form equal to the name is left out of the file. It therefore comes back empty,
    // which is why the expected table is changed for uid 2 before the comparison.
    EXPECT_EQ(text.find("unmangled_name=\"bar\""), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_TRUE(xmllint_accepts(dir / "inlines.xml"));

    inline_name_table_t expected = table;
    expected[inlined_subroutine_uid_t{2}].unmangled_name.clear();
    EXPECT_EQ(read_inlines_xml(dir / "inlines.xml"), expected);
}

TEST(name_files, sources_round_trip_with_the_image_identity)
{
    temporary_directory_t dir;
    const auto image = dir / "app.apk";
    // The image just has to exist: these three bytes are no archive, so the member name is joined
    // to the path without being looked up inside.
    write_text_file(image, "zip");
    std::filesystem::last_write_time(image, std::filesystem::file_time_type::clock::now());
    const source_name_table_t table{{"/src/a.c", source_file_uid_t{1}}, {"C:\\x\\b&c.h", source_file_uid_t{2}}};

    write_sources_xml(table, dir.path(), image, "lib/x86_64/libx.so");
    EXPECT_TRUE(xmllint_accepts(dir / "sources.xml"));
    const auto sources = read_sources_xml(dir / "sources.xml");
    // Two sources plus the image itself, which is stored under the uid none with its canonical
    // path, a slash and the member name.
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources.at(source_file_uid_t::none).path,
              std::filesystem::canonical(image).string() + "/lib/x86_64/libx.so");
    // File times can be finer than a second while the stored value is in whole seconds, so the
    // expected time is rounded down in the same way.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(std::filesystem::last_write_time(image)).time_since_epoch());
    EXPECT_EQ(sources.at(source_file_uid_t::none).modified, seconds.count());
    EXPECT_EQ(sources.at(source_file_uid_t{1}).path, "/src/a.c");
    EXPECT_EQ(sources.at(source_file_uid_t{2}).path, "C:\\x\\b&c.h");

    // Writing again replaces the earlier file, and an empty member name adds no trailing slash to
    // the image path.
    write_sources_xml({}, dir.path(), image, "");
    EXPECT_EQ(read_sources_xml(dir / "sources.xml").at(source_file_uid_t::none).path,
              std::filesystem::canonical(image).string());
}

TEST(name_files, write_failures_name_the_file)
{
    temporary_directory_t dir;
    const auto missing_dir = dir / "missing";
    EXPECT_EQ(codec_message([&] { write_inlines_xml({}, missing_dir); }),
              "\"" + (missing_dir / "inlines.xml").string() +
                  "\" could not be written, xml result: 4: Invalid db metadata file");
    // The missing image is reported before any output is made, so no sources.xml is left behind,
    // as the last check confirms.
    EXPECT_EQ(codec_message([&] { write_sources_xml({}, dir.path(), dir / "gone.so", ""); }),
              (dir / "gone.so").string() + " does not exist, cannot write sources.xml.: Invalid db metadata file");
    EXPECT_FALSE(std::filesystem::exists(dir / "sources.xml"));
}

TEST(name_files, readers_reject_bad_documents)
{
    temporary_directory_t dir;
    const auto inlines = dir / "inlines.xml";
    const auto sources = dir / "sources.xml";
    const std::string suffix = ": Invalid db metadata file";
    struct case_t {
        const char* text;
        bool is_inlines;
        std::string expected;
    };
    // For inlines a missing version is as wrong as version 2. In both formats a uid of 0 is
    // refused, and so is a record without a usable name or path. The document cut off in the
    // middle fails in the XML parser instead and reports the file path with a result number.
    const case_t cases[] = {
        {"<inlines version=\"2\"/>", true, "invalid version in inlines.xml"},
        {"<inlines/>", true, "invalid version in inlines.xml"},
        {"<other version=\"1\"/>", true, "failed to parse inlines.xml"},
        {"<inlines version=\"1\"><inline uid=\"0\" name=\"x\"/></inlines>", true, "failed to parse inlines.xml"},
        {"<inlines version=\"1\"><inline uid=\"x1\" name=\"x\"/></inlines>", true, "failed to parse inlines.xml"},
        {"<inlines version=\"1\"><inline uid=\"1\" name=\"\"/></inlines>", true, "failed to parse inlines.xml"},
        {"<inlines version=\"1\"><inline", true, "\"" + inlines.string() + "\" could not be read, xml result: 6"},
        {"<sources version=\"1\"/>", false, "failed to parse sources.xml"},
        {"<sources path=\"/x\"><source path=\"a\" uid=\"0\"/></sources>", false, "failed to parse sources.xml"},
        {"<sources path=\"/x\"><source uid=\"1\"/></sources>", false, "failed to parse sources.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Writes to the file whose reader is about to be called, replacing the text of the case
        // before it.
        write_text_file(c.is_inlines ? inlines : sources, c.text);
        EXPECT_EQ(
            codec_message([&] { c.is_inlines ? (void)read_inlines_xml(inlines) : (void)read_sources_xml(sources); }),
            c.expected + suffix);
    }
    EXPECT_EQ(codec_message([&] { read_inlines_xml(dir / "none.xml"); }),
              "\"" + (dir / "none.xml").string() + "\" could not be read, xml result: 4" + suffix);
}

TEST(name_files, readers_accept_what_the_format_leaves_open)
{
    temporary_directory_t dir;
    // Unlike inlines, sources are accepted with version 2 here and with no version below. A
    // missing modification time reads as 0, and the uid may be hexadecimal, so 0x10 is found under
    // 16.
    write_text_file(dir / "sources.xml",
                    "<sources version=\"2\" path=\"/i\"><source path=\"a\" uid=\"0x10\"/></sources>");
    const auto sources = read_sources_xml(dir / "sources.xml");
    EXPECT_EQ(sources.at(source_file_uid_t::none), (source_file_t{"/i", 0}));
    EXPECT_EQ(sources.at(source_file_uid_t{16}).path, "a");

    write_text_file(dir / "sources.xml", "<sources path=\"/i\"><source path=\"a\" uid=\"1\"/><source path=\"b\" "
                                         "uid=\"1\"/></sources>");
    // A repeated uid fails as an assertion, not as the codec exception used for malformed
    // documents.
    EXPECT_THROW(read_sources_xml(dir / "sources.xml"), assertion_failure_t);
}

TEST(image_metadata_directory, entry_of_an_archive_member)
{
    temporary_directory_t capture;
    std::filesystem::create_directories(capture / "images");
    const capture_directory_t layout{capture.path()};
    // An image below the images directory is placed by its path relative to it, and the parts of
    // the member name become directories below that. The bare name libc.so, used further down, is
    // placed the same way.
    const auto entry = image_metadata_dir(layout, capture / "images" / "app.apk", "lib/x86_64/libx.so");
    EXPECT_EQ(entry, capture / "db" / "image-metadata" / "app.apk" / "lib" / "x86_64" / "libx.so");
    EXPECT_EQ(image_metadata_dir(layout, "libc.so", ""), capture / "db" / "image-metadata" / "libc.so");

    // Both files are needed to make this directory an entry. Their content does not matter to the
    // listing, so one letter is enough.
    std::filesystem::create_directories(entry);
    write_text_file(entry / "functions.bin", "x");
    write_text_file(entry / "opcodes.bin", "x");
    // Only functions.bin: not an entry, so the listing looks below it.
    const auto plain = capture / "db" / "image-metadata" / "libc.so";
    std::filesystem::create_directories(plain / "sub");
    write_text_file(plain / "functions.bin", "x");
    write_text_file(plain / "sub" / "functions.bin", "x");
    write_text_file(plain / "sub" / "opcodes.bin", "x");

    auto entries = list_image_metadata_entries(image_metadata_root(capture.path()));
    // Sorting makes the indexes below independent of the order in which the listing finds the
    // entries.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.metadata_dir < b.metadata_dir; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (image_metadata_location_t{entry, "app.apk", "lib/x86_64/libx.so"}));
    // The first directory below the root gives the image name and the rest of the path the entry
    // name, so libc.so/sub splits into "libc.so" and "sub".
    EXPECT_EQ(entries[1], (image_metadata_location_t{plain / "sub", "libc.so", "sub"}));
    EXPECT_EQ(entries[0].display_name(true), "'app.apk' ('lib/x86_64/libx.so')");
    EXPECT_EQ(entries[0].display_name(false), "app.apk(lib/x86_64/libx.so)");
    EXPECT_TRUE(list_image_metadata_entries(capture / "nothing").empty());
}

TEST(image_metadata_directory, nothing_outside_the_metadata_root)
{
    temporary_directory_t capture;
    std::filesystem::create_directories(capture / "images");
    const capture_directory_t layout{capture.path()};
    // The first two images lie outside the images directory: sub/../../x.so climbs out of sub and
    // then out of images. In the last case the first .. only cancels lib, and the next two leave
    // app.apk and then the metadata root. Joining an absolute member name would drop the root
    // altogether.
    const std::pair<std::filesystem::path, std::string> escapes[] = {
        {capture / "elsewhere.so", ""},
        {capture / "images" / "sub" / ".." / ".." / "x.so", ""},
        {capture / "images" / "app.apk", "../../x/evil.so"},
        {capture / "images" / "app.apk", "/abs/evil.so"},
        {capture / "images" / "app.apk", "lib/../../../evil.so"},
    };
    for (const auto& [image, member] : escapes) {
        SCOPED_TRACE(image.string() + " " + member);
        EXPECT_THROW(image_metadata_dir(layout, image, member), assertion_failure_t);
    }
    // Spaces are allowed in a member name. The names refused below have an empty part, a part that
    // is . or .., a leading slash, a backslash or a drive prefix.
    for (const char* name : {"lib/arm64-v8a/libfoo.so", "libfoo.so", "a b/c.so"}) {
        EXPECT_TRUE(is_plain_member_name(name)) << name;
    }
    for (const char* name :
         {"", "../../x/evil.so", "/abs.so", "lib//x.so", "lib/./x.so", "lib\\x.so", "C:x.so", "c:/x.so", "lib/"}) {
        EXPECT_FALSE(is_plain_member_name(name)) << name;
    }
}

TEST(image_metadata_directory, image_files_are_the_top_level_regular_files)
{
    temporary_directory_t images;
    write_text_file(images / "libb.so", "b");
    write_text_file(images / "liba.so", "a");
    // Left out of the result although it is a regular file, because it has no content.
    write_text_file(images / "empty.so", "");
    std::filesystem::create_directories(images / "debug-files");
    write_text_file(images / "debug-files" / "libc.so", "c");
    // A link to a directory is neither listed nor followed, so libc.so does not appear through it.
    std::filesystem::create_directory_symlink(images / "debug-files", images / "link");

    const auto files = list_image_files(images.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.begin()->first, "liba.so");
    EXPECT_EQ(files.at("libb.so"), images / "libb.so");
    // Selection goes by the names of top-level files. libc.so exists only in the subdirectory, and
    // a name with a directory in it matches nothing, which leaves libb.so.
    EXPECT_EQ(list_selected_image_files(images.path(), {"libb.so", "libc.so", "debug-files/libc.so"}).size(), 1u);
    EXPECT_TRUE(list_image_files(images / "missing").empty());
}

TEST(image_hash, matches_python_xxhash)
{
    temporary_directory_t dir;
    std::string a(100'003, '\0');
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Keeps the low 8 bits of the shifted product, so index 0 gives 0 and index 1 gives 187.
        // The content is the same on each run, so a mismatch can be reproduced.
        a[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    write_text_file(dir / "a", a);
    write_text_file(dir / "b", "second file");
    write_text_file(dir / "empty", "");

    const auto python_hash = [&](const std::string& files) {
        // Joins the files in argument order and hashes them as one block with a fixed seed, which
        // must equal the seed in compute_image_hash. The script uses only single quotes because
        // the shell command wraps it in double quotes.
        const std::string script = "import xxhash,sys; d=b''.join(open(p,'rb').read() for p in sys.argv[1:]); "
                                   "print(xxhash.xxh64(d, seed=0x0F321992299123F0).intdigest())";
        // The paths are not quoted, which lets one string carry two of them, but a temporary
        // directory with a space in its path would break this. If Python fails, the output is
        // empty and stoull throws, so the test fails rather than comparing with 0.
        const std::string output = run("/usr/bin/python3 -c \"" + script + "\" " + files);
        return std::stoull(output);
    };
    const auto a_path = (dir / "a").string();
    const auto b_path = (dir / "b").string();
    EXPECT_EQ(compute_image_hash(byte_span_t(reinterpret_cast<const std::uint8_t*>(a.data()), a.size())),
              python_hash(a_path));
    // The set is ordered by path, so a comes before b as in the Python call. The empty file adds
    // no bytes and is left out there.
    EXPECT_EQ(compute_image_hash(std::set<std::filesystem::path>{dir / "a", dir / "b", dir / "empty"}),
              python_hash(a_path + " " + b_path));
    // A missing path, a directory and an empty file add nothing, and the result is the seeded hash
    // of zero bytes. An empty span or an empty set is a separate case and gives 0.
    EXPECT_EQ(compute_image_hash(std::set<std::filesystem::path>{dir / "missing", dir.path(), dir / "empty"}),
              python_hash(""));
    EXPECT_EQ(compute_image_hash(byte_span_t()), 0u);
    EXPECT_EQ(compute_image_hash(std::set<std::filesystem::path>{}), 0u);
}

} // namespace
} // namespace vantor::analysis::images
