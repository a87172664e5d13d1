// The image locator over temporary trees: which file is chosen for each
// image, where its debug file comes from, what is copied and said. Candidate
// identities come from a helper that reads them from the files' text, so the
// trees stay small; one test runs the real helper on compiled images. The
// file system fails where the tests make it, since root ignores modes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "analysis/images/search_path_image_locator.hpp"
#include "core/types/input_hash.hpp"
#include "elf_fixtures.hpp"
#include "failing_fs.hpp"
#include "recording_log_sink.hpp"

namespace vantor::analysis::images {
namespace {

using boost::filesystem::path;
using elfdwarf::testing::read_text_file;
using elfdwarf::testing::temporary_directory_t;
using elfdwarf::testing::write_text_file;
using level_t = logging::log_level_t;

// Identities written as the file's text: "elf <build id hex or -> <debug link or ->".
struct text_identity_helper_t {
    // Takes three whitespace-separated words. Fewer than three, or a first word other than "elf",
    // gives nullopt, which is how "junk" and empty files come to be no images. Words past the
    // third are ignored, so "elf ab12 l.debug a" and "elf ab12 l.debug b" have the same identity
    // but can still be told apart once copied.
    std::optional<elfdwarf::image_identity_t> read_identity(const path& file) const
    {
        std::istringstream in(read_text_file(file.string()));
        std::string kind;
        std::string build_id;
        std::string link;
        if (!(in >> kind >> build_id >> link) || kind != "elf") {
            return std::nullopt;
        }
        elfdwarf::image_identity_t identity;
        // A dash stands for an absent value because extraction with >> cannot produce an empty
        // word.
        identity.build_id = build_id == "-" ? build_id_t() : build_id_t::from_hex_string(build_id);
        identity.debug_link = link == "-" ? "" : link;
        return identity;
    }
};

using testing::failing_fs_t;

// Used by the hooks that tests put into fs.before. The noreturn promise rests on
// fail_with_io_error throwing on every path; returning from here would be undefined behaviour.
[[noreturn]] void fail(const path& p)
{
    testing::fail_with_io_error(p);
}

using locator_t = search_path_image_locator_t<failing_fs_t, text_identity_helper_t>;

// The order of the members matters: layout and search are built from directory, so it must come
// before them, and it is destroyed after them.
struct fixture_t {
    temporary_directory_t directory;
    capture_directory_t layout{directory / "report"};
    path search = (directory / "search").string();
    vantor::testing::recording_log_sink_t log;
    // Lowers the process-wide log level so that debug messages reach the recording sink, and keeps
    // the old level for the destructor. Two fixtures in one test nest correctly: the second saves
    // debug and puts it back, then the first restores the original level.
    logging::log_level_t level = logging::global_min_level.exchange(level_t::debug);
    failing_fs_t fs;
    cancellation_predicate_t cancellation;
    input_set_t<std::string> collected;

    // The search directory is created, but the report directory is not, so a test can tell whether
    // a collection made it.
    fixture_t() { boost::filesystem::create_directories(search); }
    ~fixture_t() { logging::global_min_level = level; }

    // A file below the search directory.
    path file(const std::string& relative, const std::string& text) const
    {
        // The returned path is spelled from the search directory, as the locator's messages spell
        // it, so tests can quote it in the texts they expect.
        const path p = search / relative;
        boost::filesystem::create_directories(p.parent_path());
        write_text_file(p.string(), text);
        return p;
    }

    // Builds a new locator for each call, so whatever one collection shares with the next goes
    // through the report directory, the collected set or the log. The collected set is not cleared
    // here.
    bool collect(const capture_metadata_t& images, std::vector<path> search_paths = {})
    {
        // An empty list means the default search directory, so this helper cannot run a locator
        // without search paths. That case is tested through make_search_path_image_locator
        // instead.
        if (search_paths.empty()) {
            search_paths.push_back(search);
        }
        const locator_t locator(std::move(search_paths), fs);
        return locator.collect_images(layout, images, cancellation, collected);
    }

    path image(const std::string& name) const { return path(layout.images_directory().string()) / name; }
    path debug(const std::string& name) const { return path(layout.debug_files_directory().string()) / name; }
    std::string copied(const std::string& name) const { return read_text_file(image(name).string()); }

    // Keeps the recorded order and matches the level exactly. Comparing the whole result therefore
    // also proves that no other message of that level was logged.
    std::vector<std::string> messages(level_t wanted) const
    {
        std::vector<std::string> texts;
        for (const auto& record : log.records()) {
            if (record.level == wanted) {
                texts.push_back(record.text);
            }
        }
        return texts;
    }
    bool said(level_t wanted, const std::string& text) const
    {
        // Compares whole texts, so a message that merely contains the wanted words does not count.
        const auto texts = messages(wanted);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
};

std::string q(const path& p)
{
    // Goes through quoted_path_text so that expected messages stay right whatever characters the
    // temporary directory's name holds.
    return quoted_path_text(p.string());
}

build_id_t id(const std::string& hex)
{
    return build_id_t::from_hex_string(hex);
}

TEST(image_locator, no_images_no_directories)
{
    fixture_t f;
    EXPECT_FALSE(f.collect({}));
    // With nothing to collect, the call must return before it creates the report directory.
    EXPECT_FALSE(boost::filesystem::exists(f.layout.root.string()));
    // An empty list of search paths gives a null locator rather than one that finds nothing, so
    // callers must check for null.
    EXPECT_EQ(make_search_path_image_locator({}), nullptr);
}

TEST(image_locator, images_sharing_a_name_or_without_one_are_ignored)
{
    fixture_t f;
    f.file("libc.so", "elf - -");
    f.file("x/libd.so", "elf - -");
    // Both images named libc.so are dropped, with one warning for the name and not one per image.
    // A path ending in a slash has no file name and is passed over silently. The file libd.so
    // exists but was not asked for.
    EXPECT_FALSE(f.collect({{"/system/lib/libc.so", {}}, {"/vendor/lib/libc.so", {}}, {"/odd/", {}}}));
    EXPECT_TRUE(f.collected.empty());
    EXPECT_EQ(
        f.messages(level_t::warning),
        (std::vector<std::string>{"Ignoring images with name libc.so due to multiple images having the same name"}));
    // The directories are created before unusable names are dropped, so they exist although
    // nothing was copied. This differs from an empty list of images, which creates nothing.
    EXPECT_TRUE(boost::filesystem::is_directory(f.layout.debug_files_directory().string()));
}

TEST(image_locator, choosing_among_candidates)
{
    struct case_t {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // relative path, text
        std::string reported;
        std::string copied; // text of the copy, "" for none
        std::vector<std::string> warnings;
    };
    // Files are written in the order listed. The second case writes b before a, so choosing
    // a/libx.so must come from comparing paths and not from the order of creation. The build id
    // c1c2 against d1d2 shows disagreement, while a lone file with id 99 is accepted although ab12
    // was reported.
    const std::vector<case_t> cases = {
        {"the one with the reported build id",
         {{"a/libx.so", "elf - -"}, {"b/libx.so", "elf ab12 -"}},
         "ab12",
         "elf ab12 -",
         {}},
        {"the smaller path of agreeing candidates",
         {{"b/libx.so", "elf ab12 l.debug b"}, {"a/libx.so", "elf ab12 l.debug a"}},
         "ab12",
         "elf ab12 l.debug a",
         {}},
        {"candidates without the reported id disagree on build ids",
         {{"a/libx.so", "elf c1c2 -"}, {"b/libx.so", "elf d1d2 -"}},
         "ab12",
         "",
         {"Multiple files were found with the name libx.so, each having different build-ids. IGNORING"}},
        {"one has a build id, one has none",
         {{"a/libx.so", "elf - -"}, {"b/libx.so", "elf d1d2 -"}},
         "",
         "",
         {"Multiple files were found with the name libx.so, each having different build-ids. IGNORING"}},
        {"same build ids, other debug links",
         {{"a/libx.so", "elf c1c2 one.debug"}, {"b/libx.so", "elf c1c2 two.debug"}},
         "c1c2",
         "",
         {"Multiple files were found with the name libx.so, each having different debug-link values. IGNORING"}},
        {"a single file of another build id is still taken", {{"a/libx.so", "elf 99 -"}}, "ab12", "elf 99 -", {}},
        {"nothing reported: a single readable file",
         {{"libx.so", "elf 99 -"}, {"x/libx.so", "junk"}},
         "",
         "elf 99 -",
         {}},
        {"case variants and empty files are no candidates",
         {{"LIBX.so", "elf - -"}, {"a/libx.SO", "elf - -"}, {"b/libx.so", ""}},
         "",
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own tree, because a copy left by an earlier case would block the next
        // one under the same name.
        fixture_t f;
        for (const auto& [relative, text] : c.files) {
            f.file(relative, text);
        }
        // An empty reported string becomes a default build id, meaning that the capture reported
        // none.
        const bool copied = f.collect({{"/system/lib/libx.so", c.reported.empty() ? build_id_t() : id(c.reported)}});
        EXPECT_EQ(copied, !c.copied.empty());
        // The existence check keeps a missing copy from being read; it then compares as the empty
        // text that stands for no copy. The return value and the collected set are checked
        // separately.
        EXPECT_EQ(boost::filesystem::exists(f.image("libx.so")) ? f.copied("libx.so") : "", c.copied);
        EXPECT_EQ(f.collected.size(), c.copied.empty() ? 0u : 1u);
        // An empty list demands silence: a file with another build id, an unreadable one or an
        // empty one must not cause a warning.
        EXPECT_EQ(f.messages(level_t::warning), c.warnings);
    }
}

TEST(image_locator, split_debug_files)
{
    fixture_t f;
    // A debug link beside the image, with the reported build id.
    const path a = f.file("a/liba.so", "elf aa11 liba.debug");
    // Carries the image's build id aa11 and lies in its directory, so the pair is complete without
    // a second search.
    const path a_debug = f.file("a/liba.debug", "elf aa11 -");
    // Debug files found by build-id name elsewhere.
    const path b = f.file("b/libb.so", "elf abcd -");
    // The id abcd yields the names abcd.dbg, abcd.debug and cd.debug, the last without the first
    // byte, as in trees that use that byte as a directory. This file is found by its bare name,
    // although its directory is not called ab.
    const path b_debug = f.file("debug/cd.debug", "elf abcd -");
    // No debug link, no build id: copied alone.
    const path c = f.file("c/libc.so", "elf - -");
    // A debug link that leads nowhere and a one-byte build id.
    const path d = f.file("d/libd.so", "elf ab missing.debug");
    EXPECT_TRUE(f.collect({{"/lib/liba.so", id("aa11")},
                           {"/lib/libb.so", id("abcd")},
                           {"/lib/libc.so", {}},
                           {"/lib/libd.so", id("ab")}}));
    // The set holds the names of copied images whether or not a debug file came with them; debug
    // files themselves are not entered.
    EXPECT_EQ(f.collected, (input_set_t<std::string>{"liba.so", "libb.so", "libc.so", "libd.so"}));
    EXPECT_EQ(read_text_file(f.debug("liba.so.debug").string()), "elf aa11 -");
    // A copied debug file is named after its image, not its source: cd.debug becomes
    // libb.so.debug.
    EXPECT_EQ(read_text_file(f.debug("libb.so.debug").string()), "elf abcd -");
    EXPECT_FALSE(boost::filesystem::exists(f.debug("libc.so.debug")));
    EXPECT_FALSE(boost::filesystem::exists(f.debug("libd.so.debug")));

    const auto debug = f.messages(level_t::debug);
    // The order shows two phases. liba and libc are settled while names are gathered, the first by
    // its link and the second for lack of any name. libb and libd wait for the second search and
    // are reported after it, libd alone. The one-byte id ab leaves nothing after its first byte,
    // so it adds two names and not three.
    const std::vector<std::string> expected = {
        "...Searching for all matching images",
        "...copying images and finding potential split-debug names",
        "...Found potential image+split-debug " + q(a) + " AND " + q(a_debug),
        "...added search item abcd.dbg",
        "...added search item abcd.debug",
        "...added search item cd.debug",
        "...Found potential image " + q(c),
        "...added search item missing.debug",
        "...added search item ab.dbg",
        "...added search item ab.debug",
        "...Searching for split-debug images",
        "...Found potential image+split-debug " + q(b) + " AND " + q(b_debug),
        "...Found potential image " + q(d),
    };
    EXPECT_EQ(debug, expected);

    // A second collection copies nothing and says nothing of it.
    fixture_t& g = f;
    // Collections add to this set, so it must be emptied before the second call can be shown to
    // add nothing.
    g.collected.clear();
    EXPECT_FALSE(g.collect({{"/lib/libc.so", {}}}));
    EXPECT_TRUE(g.collected.empty());
}

TEST(image_locator, a_search_name_stays_with_the_image_that_registered_it)
{
    fixture_t f;
    f.file("a/liba.so", "elf - shared.debug");
    // The directory part of a link is dropped for the search, so this link asks for shared.debug,
    // the name liba already holds. Neither image has a build id that could supply another name.
    f.file("b/libb.so", "elf - sub/shared.debug");
    f.file("debug/shared.debug", "elf - -");
    EXPECT_TRUE(f.collect({{"/lib/liba.so", {}}, {"/lib/libb.so", {}}}));
    EXPECT_TRUE(boost::filesystem::exists(f.debug("liba.so.debug")));
    // libb's only name went to liba; libb is copied alone.
    EXPECT_TRUE(boost::filesystem::exists(f.image("libb.so")));
    EXPECT_FALSE(boost::filesystem::exists(f.debug("libb.so.debug")));
}

TEST(image_locator, an_image_without_search_names_is_copied_alone)
{
    fixture_t f;
    // A link ending in a slash has no file name, and there is no build id either. With no name to
    // search for, the image must be copied at once instead of being lost.
    const path x = f.file("libx.so", "elf - dir/");
    EXPECT_TRUE(f.collect({{"/lib/libx.so", {}}}));
    EXPECT_EQ(f.collected, (input_set_t<std::string>{"libx.so"}));
    EXPECT_TRUE(f.said(level_t::debug, "...Found potential image " + q(x)));
}

TEST(image_locator, relative_debug_links_never_leave_the_image_directory)
{
    fixture_t f;
    // The link names a file in the process's current directory only.
    const path elsewhere = f.directory / "cwd";
    boost::filesystem::create_directories(elsewhere);
    write_text_file((elsewhere / "libx.debug").string(), "elf - -");
    // The current directory belongs to the whole process, so it is saved here and put back before
    // the checks, which keeps a failed check from affecting later tests.
    const auto previous = boost::filesystem::current_path();
    boost::filesystem::current_path(elsewhere);
    // The debug file lies outside the search directory. It could be reached only by resolving the
    // link against the current directory, which must not happen.
    f.file("libx.so", "elf - libx.debug");
    const bool copied = f.collect({{"/lib/libx.so", {}}});
    boost::filesystem::current_path(previous);
    EXPECT_TRUE(copied);
    EXPECT_FALSE(boost::filesystem::exists(f.debug("libx.so.debug")));

    // An absolute link is tried as it is.
    fixture_t g;
    const path debug = g.file("elsewhere/y.debug", "elf 77 -");
    g.file("liby.so", "elf 77 " + debug.string());
    EXPECT_TRUE(g.collect({{"/lib/liby.so", id("77")}}));
    EXPECT_EQ(read_text_file(g.debug("liby.so.debug").string()), "elf 77 -");
}

TEST(image_locator, nothing_is_overwritten)
{
    fixture_t f;
    f.file("libx.so", "elf - -");
    boost::filesystem::create_directories(f.layout.images_directory().string());
    // The different text shows whether the old file survived. An existing copy makes the result
    // false without a warning, since it is no failure.
    write_text_file(f.image("libx.so").string(), "mine");
    EXPECT_FALSE(f.collect({{"/lib/libx.so", {}}}));
    EXPECT_EQ(f.copied("libx.so"), "mine");
    EXPECT_TRUE(f.collected.empty());
    EXPECT_TRUE(f.messages(level_t::warning).empty());
}

TEST(image_locator, directories_are_listed_once_and_links_loop_no_further)
{
    fixture_t f;
    f.file("deep/libx.so", "elf - -");
    // The tree now reaches deep by several routes: directly, as a search path of its own, through
    // again, and by way of the loop back to the root. Without a record of visited directories the
    // walk would go round the loop.
    boost::filesystem::create_directory_symlink(f.search, f.search / "deep" / "loop");
    boost::filesystem::create_directory_symlink(f.search / "deep", f.search / "again");
    int listings_of_deep = 0;
    *f.fs.before = [&](const std::string& operation, const path& p) {
        // Counts by the last component of the path, so search/deep and search/deep/loop/deep would
        // both add one.
        listings_of_deep += operation == "list" && p.filename() == "deep" ? 1 : 0;
    };
    EXPECT_TRUE(f.collect({{"/lib/libx.so", {}}}, {f.search, f.search / "deep", f.search}));
    EXPECT_EQ(listings_of_deep, 1);
    EXPECT_EQ(f.collected.size(), 1u);
}

TEST(image_locator, file_system_failures)
{
    {
        // A listing that fails passes over the rest of its directory only.
        fixture_t f;
        f.file("bad/libx.so", "elf - -");
        f.file("good/liby.so", "elf - -");
        *f.fs.before = [](const std::string& operation, const path& p) {
            // For this operation the hook gets the path of an entry, so its parent names the
            // directory being listed. Only bad fails, and liby.so in good must still be found.
            if (operation == "next" && p.parent_path().filename() == "bad") {
                fail(p);
            }
        };
        EXPECT_TRUE(f.collect({{"/lib/libx.so", {}}, {"/lib/liby.so", {}}}));
        EXPECT_EQ(f.collected, (input_set_t<std::string>{"liby.so"}));
    }
    {
        // The status of a search path itself reaches the caller.
        fixture_t f;
        *f.fs.before = [&f](const std::string& operation, const path& p) {
            // Matches the search path itself. Unlike a failed listing below it, this error is not
            // swallowed but leaves collect_images as an exception.
            if (operation == "status" && p == f.search) {
                fail(p);
            }
        };
        EXPECT_THROW(f.collect({{"/lib/libx.so", {}}}), boost::filesystem::filesystem_error);
    }
    {
        // An image whose handling fails is reported; the next goes on.
        fixture_t f;
        const path x = f.file("libx.so", "elf - -");
        f.file("liby.so", "elf - -");
        *f.fs.before = [&x](const std::string& operation, const path& p) {
            // Matches the destination in the report and not the source, so the error arises while
            // this one image is being handled, after the search has succeeded.
            if (operation == "status" && p.filename() == "libx.so" && p.parent_path().filename() == "images") {
                fail(p);
            }
        };
        EXPECT_TRUE(f.collect({{"/lib/libx.so", {}}, {"/lib/liby.so", {}}}));
        EXPECT_EQ(f.collected, (input_set_t<std::string>{"liby.so"}));
        const auto warnings = f.messages(level_t::warning);
        ASSERT_EQ(warnings.size(), 1u);
        // Only the beginning is compared, because the rest is the exception's own text.
        EXPECT_TRUE(warnings[0].starts_with("Failed to process libx.so due to filesystem exception: ")) << warnings[0];
    }
    {
        // A candidate gone by the time it is chosen: its status is read when
        // it is listed, when it is offered, then when it is chosen.
        fixture_t f;
        const path x = f.file("libx.so", "elf - -");
        int statuses = 0;
        *f.fs.before = [&](const std::string& operation, const path& p) {
            // The counter is reached only when the operation and the path both match, so it counts
            // the status reads of this file alone. The third call removes the file before its
            // status is taken. An added or dropped status read in the locator moves this moment
            // and breaks the test.
            if (operation == "status" && p == x && ++statuses == 3) {
                boost::filesystem::remove(p);
            }
        };
        EXPECT_FALSE(f.collect({{"/lib/libx.so", {}}}));
        EXPECT_EQ(f.messages(level_t::warning),
                  (std::vector<std::string>{"Not a regular file, ignoring path " + q(x)}));
    }
    {
        // The debug-files directory exists as a file.
        fixture_t f;
        f.file("libx.so", "elf - -");
        // Creating the images directory first gives the report tree a place in which the blocking
        // file can be written.
        boost::filesystem::create_directories(f.layout.images_directory().string());
        write_text_file(f.layout.debug_files_directory(), "in the way");
        EXPECT_FALSE(f.collect({{"/lib/libx.so", {}}}));
        EXPECT_TRUE(f.said(level_t::warning, "Failed to create images and debug files directories " +
                                                 quoted_path_text(f.layout.debug_files_directory().string())));
    }
}

TEST(image_locator, cancellation_copies_nothing_more)
{
    fixture_t f;
    f.file("libx.so", "elf - -");
    // Cancelled before the collection starts, so a matching file must be left uncopied and the
    // result is false.
    f.cancellation.cancel();
    EXPECT_FALSE(f.collect({{"/lib/libx.so", {}}}));
    EXPECT_TRUE(f.collected.empty());
}

TEST(image_locator, real_images_through_the_real_helper)
{
    temporary_directory_t tools_directory;
    // Needs clang-14, ld.lld and llvm-objcopy-19 on the machine. The library is linked with a
    // fixed build id, its debug information is split into libx.debug, and the stripped library
    // gets a debug link, which stores the file's base name. Both files can therefore move to
    // another directory together.
    const auto image =
        elfdwarf::testing::build(tools_directory.path(), "x.c", "int f(int x) { return x + 1; }\n", "libx.so",
                                 "clang-14 --target=aarch64-linux-gnu -g -O1 -fPIC -c {src} -o {out}.o && "
                                 "ld.lld -shared -nostdlib --build-id=0xab12cd {out}.o -o {out}.full && "
                                 "llvm-objcopy-19 --only-keep-debug {out}.full {dir}/libx.debug && "
                                 "llvm-objcopy-19 --strip-debug --add-gnu-debuglink={dir}/libx.debug {out}.full {out}");
    fixture_t f;
    boost::filesystem::copy_file(image.string(), f.search / "libx.so");
    boost::filesystem::copy_file((tools_directory / "libx.debug").string(), f.search / "libx.debug");
    // A second candidate of the same name that is no ELF file. It must cost one warning and not
    // make the choice ambiguous.
    boost::filesystem::create_directories(f.search / "junk");
    write_text_file((f.search / "junk" / "libx.so").string(), "not an image");
    // This locator uses the real file system and the real helper, so the hooks in f.fs play no
    // part.
    const auto locator = make_search_path_image_locator({f.search});
    EXPECT_TRUE(
        locator->collect_images(f.layout, {{"/system/lib/libx.so", id("ab12cd")}}, f.cancellation, f.collected));
    EXPECT_EQ(f.collected, (input_set_t<std::string>{"libx.so"}));
    EXPECT_TRUE(boost::filesystem::exists(f.debug("libx.so.debug")));
    const auto warnings = f.messages(level_t::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to process " + q(f.search / "junk" / "libx.so") +
                                        " due to ELF/DWARF exception: "))
        << warnings[0];
}

} // namespace
} // namespace vantor::analysis::images
