/*
 * Checks how executable paths get their ids and build ids in the writer's pool, and how that pool
 * survives the trip through executable_paths.xml. The first tests work on the pool alone: intern
 * hands out ids from 3 upwards and settles an entry's build id in place. The later ones save a
 * pool or write XML by hand, then read it back with read_executable_paths_metadata. Order matters
 * throughout, because an id follows from when a path was first interned, and the reader refuses a
 * file whose ids do not fit that order.
 */
#include "analysis/db/read/metadata/db_executable_paths_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"
#include "analysis/db/write/metadata/executable_path_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "recording_log_sink.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"
#include "xmllint.hpp"

namespace vantor::analysis::db {
namespace {

using ::testing::HasSubstr;
using testing::read_text_file;
using testing::temporary_directory_t;
using testing::write_text_file;

// Turns hex digits into a build id, two digits to a byte, so "a1b2c3d4" gives four bytes.
build_id_t hex(std::string_view text)
{
    return build_id_t::from_hex_string(text);
}

// B in note form: the 12-byte header (its total size 16, type 3, "GNU\0"),
// then B.
const build_id_t bare_b = hex("a1b2c3d4");
// The leading 10000000 is 16 in little-endian order: 12 header bytes plus the 4 bytes of bare_b.
const build_id_t note_b = hex("1000000003000000474e5500a1b2c3d4");

// Collects what print_executable_path streams for an entry, so that tests can compare it as one
// string.
std::string printed(const executable_path_t* entry)
{
    std::ostringstream out;
    print_executable_path(out, entry);
    return out.str();
}

// Keeps the warnings in the order they were recorded and drops other levels, so an extra message
// of another level cannot upset a test.
std::vector<std::string> warnings(const testing::recording_log_sink_t& sink)
{
    std::vector<std::string> texts;
    for (const auto& record : sink.records()) {
        if (record.level == logging::log_level_t::warning) {
            texts.push_back(record.text);
        }
    }
    return texts;
}

// Interning a known path returns the existing entry, so only new paths use up ids: four interns
// here give the ids 3, 4 and 5.
TEST(executable_path_pool, ids_and_file_names)
{
    write::executable_path_pool_t pool;
    const executable_path_t* a = pool.intern("/bin/a", {});
    const executable_path_t* b = pool.intern("/bin/b", {});
    EXPECT_EQ(pool.intern("/bin/a", {}), a);
    const executable_path_t* bare = pool.intern("bare", {});
    EXPECT_EQ(a->id, executable_path_id_t{3});
    EXPECT_EQ(b->id, executable_path_id_t{4});
    EXPECT_EQ(bare->id, executable_path_id_t{5});
    // name_offset is where the file name starts in the path: 5 skips "/bin/". A path without a
    // slash has offset 0 and is its own file name.
    EXPECT_EQ(a->name_offset, 5u);
    EXPECT_EQ(a->file_name(), "a");
    EXPECT_EQ(bare->name_offset, 0u);
    EXPECT_EQ(printed(a), "EXE { id=3, path=/bin/a, name=a }");
    EXPECT_EQ(printed(bare), "ABS { id=5, path=bare, name=bare }");
    EXPECT_EQ(printed(&kernel_executable_path()), "<kernel>");
}

// Follows one entry from no build id to a settled one and then to the invalid mark. The pointer
// from the first intern is used throughout, so the pool must update the entry in place.
TEST(executable_path_pool, build_ids_are_settled_once_and_a_conflict_marks_invalid_for_good)
{
    // The sink is handed to nothing, so it must be alive before the interns whose warnings it is
    // to record.
    testing::recording_log_sink_t sink;
    write::executable_path_pool_t pool;
    const executable_path_t* a = pool.intern("/bin/a", {});
    EXPECT_EQ(a->build_id, nullptr);
    pool.intern("/bin/a", bare_b);
    ASSERT_NE(a->build_id, nullptr);
    EXPECT_EQ(*a->build_id, bare_b);
    // The note form of the same id changes nothing; no build id changes nothing.
    pool.intern("/bin/a", note_b);
    pool.intern("/bin/a", {});
    EXPECT_EQ(*a->build_id, bare_b);
    EXPECT_TRUE(warnings(sink).empty());

    // A different id does not replace the first one. The entry then points at the shared
    // invalid_build_id() object, which is why addresses are compared. The mark is final: even
    // bare_b, the id settled first, cannot lift it.
    pool.intern("/bin/a", hex("c0ffee"));
    EXPECT_EQ(a->build_id, &invalid_build_id());
    pool.intern("/bin/a", hex("d00d"));
    pool.intern("/bin/a", bare_b);
    EXPECT_EQ(a->build_id, &invalid_build_id());
    // ElementsAre with a single text also shows that the interns after the mark log no further
    // warning.
    EXPECT_THAT(warnings(sink), ::testing::ElementsAre("Two different build-id values were received for /bin/a: "
                                                       "0xa1b2c3d4 vs 0xc0ffee, marking invalid"));
    EXPECT_EQ(printed(a), "EXE { id=3, path=/bin/a, name=a, build_id=<invalid> }");
}

// The two forms are not equal in rank: a bare id replaces a note, while the test above shows that
// a later note leaves a bare id alone.
TEST(executable_path_pool, a_bare_build_id_replaces_its_note_form)
{
    write::executable_path_pool_t pool;
    const executable_path_t* a = pool.intern("/bin/a", note_b);
    EXPECT_EQ(*a->build_id, note_b);
    pool.intern("/bin/a", bare_b);
    EXPECT_EQ(*a->build_id, bare_b);
    // Build ids are stored once: another path with B points at the same copy.
    EXPECT_EQ(pool.intern("/bin/b", bare_b)->build_id, a->build_id);
}

// The kernel's build id has the same preference for the bare form, but a real conflict throws here
// instead of leaving an invalid mark.
TEST(executable_path_pool, c23_kernel_build_id)
{
    write::executable_path_pool_t pool;
    pool.set_kernel_build_id(note_b);
    EXPECT_EQ(pool.kernel_build_id, note_b);
    pool.set_kernel_build_id(bare_b);
    EXPECT_EQ(pool.kernel_build_id, bare_b);
    pool.set_kernel_build_id(note_b);
    EXPECT_EQ(pool.kernel_build_id, bare_b);
    EXPECT_THROW(pool.set_kernel_build_id(hex("c0ffee")), assertion_failure_t);
}

// Ids 0, 1 and 2 resolve to built-in entries and interned paths follow from 3. The invalid id
// gives a null pointer, while 4, the next id not yet handed out, is a codec error.
TEST(executable_path_pool, find_entry)
{
    write::executable_path_pool_t pool;
    const executable_path_t* a = pool.intern("/bin/a", {});
    EXPECT_EQ(pool.find_entry(executable_path_id_t::invalid), nullptr);
    EXPECT_EQ(pool.find_entry(executable_path_id_t{0}), &none_executable_path());
    EXPECT_EQ(pool.find_entry(executable_path_id_t{1})->path, "<idle>");
    EXPECT_EQ(pool.find_entry(executable_path_id_t{2}), &kernel_executable_path());
    EXPECT_EQ(pool.find_entry(executable_path_id_t{3}), a);
    EXPECT_EQ(testing::codec_failure_text([&] { (void)pool.find_entry(executable_path_id_t{4}); }),
              "provided id was not recognized: Invalid executable path");
}

// Ids follow the order of the interns: libc gets 3, the path with markup characters 4, the
// conflict 5, the long path 6 and the last one 7. The second intern of /bin/conflict adds no
// entry, it only turns the build id invalid.
TEST(executable_paths_metadata, written_pool_reads_back_equal)
{
    write::executable_path_pool_t pool;
    pool.set_kernel_build_id(hex("00ff"));
    pool.intern("/usr/lib/libc.so.6", bare_b);
    pool.intern("/a <&\"> b", {});
    pool.intern("/bin/conflict", hex("0123456789abcdef0123456789abcdef01234567"));
    pool.intern("/bin/conflict", hex("fedcba9876543210fedcba9876543210fedcba98"));
    // Long paths survive unchanged.
    const std::string long_path = "/" + std::string(64 * 1024, 'p');
    pool.intern(long_path, {});
    // The two escaped bytes are one UTF-8 letter, so text outside ASCII makes the trip as well.
    pool.intern("/lib/\xC3\xA9", {});

    temporary_directory_t directory;
    write::executable_paths_metadata_writer_t writer(pool.kernel_build_id);
    // Entry 4 is left out on purpose: the expected text shows that an unreferenced path has no
    // referenced attribute at all.
    const std::set<executable_path_id_t> referenced{executable_path_id_t{3}, executable_path_id_t{5}};
    for (const executable_path_t& entry : pool.entries()) {
        writer.add_path(entry, referenced.contains(entry.id));
    }
    writer.save(directory.path());
    VANTOR_EXPECT_WELL_FORMED(directory / "executable_paths.xml");
    const std::string text = read_text_file(directory / "executable_paths.xml");
    // Matches only the first three paths; the long one and the UTF-8 one are checked by the
    // comparison after reading.
    EXPECT_THAT(text, HasSubstr("<executable_paths kernel_build_id=\"00ff\"><path id=\"3\" "
                                "path=\"/usr/lib/libc.so.6\" build_id=\"a1b2c3d4\" referenced=\"yes\"/>"
                                "<path id=\"4\" path=\"/a &lt;&amp;&quot;&gt; b\"/>"
                                "<path id=\"5\" path=\"/bin/conflict\" build_id=\"invalid\" referenced=\"yes\"/>"));

    const executable_path_pool_storage_t read = read::read_executable_paths_metadata(directory.path());
    EXPECT_EQ(read.kernel_build_id, hex("00ff"));
    EXPECT_EQ(read.referenced, (input_set_t<executable_path_id_t>{executable_path_id_t{3}, executable_path_id_t{5}}));
    // Fatal on a mismatch, because the loop below uses one index for both pools.
    ASSERT_EQ(read.entries().size(), pool.entries().size());
    for (std::size_t i = 0; i < read.entries().size(); ++i) {
        const executable_path_t& expected = pool.entries()[i];
        const executable_path_t& actual = read.entries()[i];
        EXPECT_EQ(actual.id, expected.id);
        EXPECT_EQ(actual.path, expected.path);
        EXPECT_EQ(actual.name_offset, expected.name_offset);
        // The conflict mark reads back as no build id.
        if (expected.build_id == nullptr || expected.build_id->is_invalid()) {
            EXPECT_EQ(actual.build_id, nullptr) << actual.path;
        } else {
            ASSERT_NE(actual.build_id, nullptr);
            EXPECT_EQ(*actual.build_id, *expected.build_id);
        }
    }
}

TEST(executable_paths_metadata, reader_edges)
{
    struct case_t {
        std::string document;
        std::string failure; // empty: reads
    };
    const std::string open = "<executable_paths>";
    const std::string close = "</executable_paths>";
    // The messages tell the stages apart: a file that cannot be loaded, a wrong root element or
    // version, and a bad single path.
    const std::vector<case_t> cases{
        {"<executable_paths version=\"0\"/>", ""},
        {"<executable_paths version=\"1\"/>", "invalid executable paths metadata: Invalid db metadata file"},
        {"<paths/>", "invalid executable paths metadata: Invalid db metadata file"},
        {"", "Could not load executable paths metadata: Invalid db metadata file"},
        {open + "<path path=\"/a\"/>" + close, "invalid executable paths metadata path: Invalid db metadata file"},
        {open + "<path id=\"x\" path=\"/a\"/>" + close,
         "invalid executable paths metadata path: Invalid db metadata file"},
        {open + "<path id=\"3\" path=\"\"/>" + close,
         "invalid executable paths metadata path: Invalid db metadata file"},
        // Reserved ids are accepted and create no entry.
        {open + "<path id=\"1\" path=\"/x\" referenced=\"yes\"/><path id=\"3\" path=\"/a\"/>" + close, ""},
    };
    for (const auto& c : cases) {
        temporary_directory_t directory;
        // An empty document stands for a missing file, so nothing is written for it.
        if (!c.document.empty()) {
            write_text_file(directory / "executable_paths.xml", c.document);
        }
        // codec_failure_text gives "<no exception>" when nothing is thrown, so an empty failure
        // has to be mapped to that text.
        EXPECT_EQ(testing::codec_failure_text([&] { (void)read::read_executable_paths_metadata(directory.path()); }),
                  c.failure.empty() ? "<no exception>" : c.failure)
            << c.document;
    }

    // Looks at the result of a good read: the reserved id 1 makes no entry, yet it stays in the
    // referenced set.
    temporary_directory_t directory;
    write_text_file(directory / "executable_paths.xml",
                    open +
                        "<path id=\"1\" path=\"/x\" referenced=\"yes\"/><path id=\"3\" path=\"/a\" "
                        "build_id=\"invalid\"/>" +
                        close);
    const auto pool = read::read_executable_paths_metadata(directory.path());
    ASSERT_EQ(pool.entries().size(), 1u);
    EXPECT_EQ(pool.entries()[0].build_id, nullptr);
    EXPECT_EQ(pool.referenced, input_set_t<executable_path_id_t>{executable_path_id_t{1}});
    EXPECT_TRUE(pool.kernel_build_id.empty());

    // Overwrites the same file. Three hex digits do not make whole bytes, and this surfaces as
    // assertion_failure_t, whereas the table's failures are compared through codec_failure_text.
    write_text_file(directory / "executable_paths.xml", "<executable_paths kernel_build_id=\"abc\"/>");
    EXPECT_THROW(read::read_executable_paths_metadata(directory.path()), assertion_failure_t);
}

// The ids in the database's streams are the written ones, so a gap or a
// repeated path must not shift them.
TEST(executable_paths_metadata, stored_ids_must_be_the_interned_ones)
{
    // In the first case /b would be interned as 4 but is stored as 5. In the second the repeated
    // /a would come back as 3 but is stored as 4. In the third the first path would get 3 but
    // claims 4.
    for (const std::string paths :
         {"<path id=\"3\" path=\"/a\"/><path id=\"5\" path=\"/b\"/>",
          "<path id=\"3\" path=\"/a\"/><path id=\"4\" path=\"/a\"/>", "<path id=\"4\" path=\"/a\"/>"}) {
        temporary_directory_t directory;
        write_text_file(directory / "executable_paths.xml", "<executable_paths>" + paths + "</executable_paths>");
        EXPECT_EQ(testing::codec_failure_text([&] { (void)read::read_executable_paths_metadata(directory.path()); }),
                  "invalid executable paths metadata path: Invalid db metadata file")
            << paths;
    }
}

// Kept as specified: a conflict mark reads back as no build id.
TEST(executable_paths_metadata, invalid_build_ids_read_back_as_none)
{
    temporary_directory_t directory;
    write_text_file(directory / "executable_paths.xml",
                    "<executable_paths kernel_build_id=\"invalid\"><path id=\"3\" path=\"/a\" "
                    "build_id=\"invalid\"/></executable_paths>");
    const auto pool = read::read_executable_paths_metadata(directory.path());
    ASSERT_EQ(pool.entries().size(), 1u);
    // "None" looks different in the two places: a null pointer in an entry, an empty build id for
    // the kernel.
    EXPECT_EQ(pool.entries()[0].build_id, nullptr);
    EXPECT_TRUE(pool.kernel_build_id.empty());
}

} // namespace
} // namespace vantor::analysis::db
