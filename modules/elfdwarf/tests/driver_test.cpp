// The image-processing run over capture directories: reuse of current
// entries, debug-file lookup, archives, and what a bad image costs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/images/image_metadata_directory.hpp"
#include "core/binary_file_sink.hpp"
#include "elf_fixtures.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "image_metadata_test_support.hpp"
#include "recording_log_sink.hpp"
#include "recording_progress_monitor.hpp"

namespace vantor::elfdwarf {
namespace {

using namespace testing;
using analysis::images::testing::read_entry;
using analysis::images::testing::read_entry_t;

// Builds real images with gcc, clang, lld and objcopy, runs the image processing on them and
// checks the entry directories it leaves. Each test has a capture_fixture_t of its own, which
// gives the paths of images, debug files and entries. Constructing a run_t performs one complete
// run; its result has no value when the run was cancelled, and events and warnings tell what it
// reported. Many tests run several times over one capture, so each step starts from the entry that
// the step before it left, and the order of steps matters. The sources below inline twice two
// times into foo, so that entries have inlined code to record.
constexpr const char* library_source = R"(
static inline __attribute__((always_inline)) int twice(int x) { return x * 2 + 1; }
__attribute__((noinline)) int foo(int x) { return twice(x) + twice(x + 3); }
int bar(int x) { return x > 0 ? foo(x - 1) : 7; }
)";

// The same foo and twice as in the library, with a main so that it links as an executable. The
// argument is argc, which the compiler cannot know, so the call cannot be folded to a constant.
constexpr const char* program_source = R"(
static inline __attribute__((always_inline)) int twice(int x) { return x * 2 + 1; }
__attribute__((noinline)) int foo(int x) { return twice(x) + twice(x + 3); }
int main(int argc, char** argv) { (void)argv; return foo(argc); }
)";

// For runs that must not be cancelled but have to name the argument after the poll.
const cancellation_callable_t never = [] { return false; };

// The source is written beside the image, as libfoo.so.c for libfoo.so, so tests that want the
// image alone in its directory remove it afterwards. The flags go to the gcc command that also
// links, so linker options such as -Wl,--build-id work here.
std::filesystem::path build_library(const std::filesystem::path& directory, const std::string& name,
                                    const std::string& flags = "")
{
    return build(directory, name + ".c", library_source, name,
                 "gcc-12 -g -O2 -fPIC -shared " + flags + " -o {out} {src}");
}

// A file that cannot be opened reads as an empty vector, not as an error.
std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(image_processing, entries_are_reused_while_image_debug_file_and_options_stay)
{
    capture_fixture_t capture;
    build_library(capture.layout.images_directory(), "libfoo.so");
    std::filesystem::remove(capture.image("libfoo.so.c"));

    const run_t first(capture, {"libfoo.so"});
    ASSERT_TRUE(first.result);
    ASSERT_EQ(first.result->size(), 1u);
    const processed_image_t& record = first.result->front();
    // With no debug file in the capture the debug path is empty, and a first run counts as
    // regenerated.
    EXPECT_EQ(record, (processed_image_t{"libfoo.so", "", capture.image("libfoo.so"), {}, true}));
    for (const char* file : {"functions.bin", "opcodes.bin", "inlines.xml", "sources.xml", "warnings.xml"}) {
        EXPECT_TRUE(std::filesystem::exists(capture.entry("libfoo.so") / file)) << file;
    }
    EXPECT_EQ(first.events.front(), "label libfoo.so");
    // The image hash as Python's xxhash computes it.
    const std::string python = run("/usr/bin/python3 -c \"import sys,xxhash; print(xxhash.xxh64(open(sys.argv[1],'rb')"
                                   ".read(), seed=0x0F321992299123F0).intdigest())\" " +
                                   shell_quoted(capture.image("libfoo.so")));
    // Python prints the hash in decimal with a newline after it; stoull stops at the first
    // character that is no digit.
    EXPECT_EQ(read_entry(capture.entry("libfoo.so")).header.image_hash, std::stoull(python));

    // Each call is a whole run that may rewrite the entry, not a mere query, so the calls below
    // cannot be reordered or dropped. A cancelled run would throw from value() and fail the test.
    const auto regenerated = [&](bool use_debug_info = true) {
        const run_t run(capture, {"libfoo.so"}, never, use_debug_info);
        return run.result.value().at(0).regenerated;
    };
    // Four runs with debug info on, off, off, on: only a run with the same setting as the one
    // before reuses the entry. Going back to the first setting regenerates too, since the image
    // has one entry and the run without debug info has replaced it.
    EXPECT_FALSE(regenerated());
    EXPECT_TRUE(regenerated(false));
    EXPECT_FALSE(regenerated(false));
    EXPECT_TRUE(regenerated());

    // A debug file added, changed or removed, or one byte of the image.
    std::filesystem::copy_file(capture.image("libfoo.so"), capture.debug("libfoo.so.debug"));
    // The copy is found by its name, the image's with .debug added. The second run shows that an
    // entry made with a debug file is reused as well.
    EXPECT_TRUE(regenerated());
    EXPECT_FALSE(regenerated());
    // The path stays as it was and only the content grows by a byte, so comparing debug paths
    // alone would miss this.
    std::ofstream(capture.debug("libfoo.so.debug"), std::ios::app) << "x";
    EXPECT_TRUE(regenerated());
    std::filesystem::remove(capture.debug("libfoo.so.debug"));
    EXPECT_TRUE(regenerated());
    auto image = bytes_of(capture.image("libfoo.so"));
    // The XOR always changes the byte and leaves the file's length as it was, so only the content
    // can give the change away.
    image.back() ^= 0xFF;
    std::ofstream(capture.image("libfoo.so"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    EXPECT_TRUE(regenerated());
}

TEST(image_processing, an_incomplete_entry_is_never_reused)
{
    capture_fixture_t capture;
    build_library(capture.layout.images_directory(), "libfoo.so");
    std::filesystem::remove(capture.image("libfoo.so.c"));

    // Cancelled after the first symbol group (the first poll once the
    // writer has created functions.bin): nothing of the entry stays.
    const auto functions = capture.entry("libfoo.so") / "functions.bin";
    // The existence test comes first in the condition, so polls made before functions.bin exists
    // are not counted. The first poll after that returns true, and a final count of 1 shows that
    // the run did not poll again once told to stop.
    int polls_after_writer = 0;
    const run_t cancelled(capture, {"libfoo.so"},
                          [&] { return std::filesystem::exists(functions) && ++polls_after_writer == 1; });
    EXPECT_EQ(polls_after_writer, 1);
    EXPECT_FALSE(cancelled.result.has_value());
    EXPECT_FALSE(std::filesystem::exists(capture.entry("libfoo.so")));

    const run_t again(capture, {"libfoo.so"});
    ASSERT_TRUE(again.result);
    EXPECT_TRUE(again.result->at(0).regenerated);
    const read_entry_t entry = read_entry(capture.entry("libfoo.so"));
    EXPECT_FALSE(entry.symbols.empty());

    // Any document missing makes the entry stale.
    for (const char* document : {"sources.xml", "inlines.xml", "warnings.xml"}) {
        // Each round removes one document from a complete entry, because the run of the round
        // before has written the missing one again.
        std::filesystem::remove(capture.entry("libfoo.so") / document);
        const run_t run(capture, {"libfoo.so"});
        EXPECT_TRUE(run.result.value().at(0).regenerated) << document;
        EXPECT_TRUE(std::filesystem::exists(capture.entry("libfoo.so") / document)) << document;
    }
}

// An entry directory that cannot be made raises the file system's error
// with its path, as the database directory's creation does, so that the
// C interface answers the two alike (a denied permission, for one).
TEST(image_processing, an_entry_directory_that_cannot_be_made_raises_the_file_system_error)
{
    capture_fixture_t capture;
    build_library(capture.layout.images_directory(), "libfoo.so");
    std::filesystem::remove(capture.image("libfoo.so.c"));
    // Only the grandparent is made as a directory; the entry's parent becomes a plain file, so
    // creating the entry below it must fail with not_a_directory whatever the user's permissions.
    std::filesystem::create_directories(capture.entry("libfoo.so").parent_path().parent_path());
    write_text_file(capture.entry("libfoo.so").parent_path(), "not a directory");

    // Caught by hand, not with EXPECT_THROW, because the code and the path are checked too. An
    // exception of another type leaves the test body and fails it.
    try {
        const run_t run(capture, {"libfoo.so"});
        ADD_FAILURE() << "the run went on";
    } catch (const std::filesystem::filesystem_error& failure) {
        EXPECT_EQ(failure.code(), std::errc::not_a_directory);
        // The path is that of the entry asked for, not of the plain file that stands in its way.
        EXPECT_EQ(failure.path1(), capture.entry("libfoo.so"));
    }
}

TEST(image_processing, an_unreadable_entry_is_regenerated)
{
    capture_fixture_t capture;
    build_library(capture.layout.images_directory(), "libfoo.so");
    std::filesystem::remove(capture.image("libfoo.so.c"));
    ASSERT_TRUE(run_t(capture, {"libfoo.so"}).result);
    const auto functions = capture.entry("libfoo.so") / "functions.bin";
    const auto valid = bytes_of(functions);
    // Two kinds of damage: a file of a single byte, and a valid file cut after its first nine
    // bytes.
    for (const auto& damaged :
         {std::vector<std::uint8_t>{0x04}, std::vector<std::uint8_t>(valid.begin(), valid.begin() + 9)}) {
        std::ofstream(functions, std::ios::binary)
            .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
        const run_t run(capture, {"libfoo.so"});
        EXPECT_TRUE(run.result.value().at(0).regenerated);
        // Equal bytes show that processing the same image twice writes the same file, and they
        // give the next round a whole file to damage.
        EXPECT_EQ(bytes_of(functions), valid);
    }
}

TEST(image_processing, a_reused_entry_keeps_its_warnings)
{
    capture_fixture_t capture;
    // A Thumb image without any mapping symbol gets a warning.
    build(capture.directory.path(), "t.c", library_source, "libt.so",
          "clang-14 --target=armv7a-linux-gnueabihf -mthumb -O2 -fPIC -c {src} -o {out}.o && "
          "ld.lld -shared -nostdlib --strip-all {out}.o -o {out}");
    // Built outside the images directory and moved in when finished, so the source and the object
    // file never lie among the images.
    std::filesystem::rename(capture.directory / "libt.so", capture.image("libt.so"));
    ASSERT_TRUE(run_t(capture, {"libt.so"}).result);
    const std::string warnings = read_text_file(capture.entry("libt.so") / "warnings.xml");
    // Without this check the comparison at the end could pass on two files that hold no warning.
    EXPECT_NE(warnings.find("has been stripped of all kov mapping symbols"), std::string::npos) << warnings;

    const run_t second(capture, {"libt.so"});
    EXPECT_FALSE(second.result.value().at(0).regenerated);
    EXPECT_EQ(read_text_file(capture.entry("libt.so") / "warnings.xml"), warnings);
}

TEST(image_processing, debug_files_by_build_id_debug_link_and_name)
{
    capture_fixture_t capture;
    const auto& debug = capture.layout.debug_files_directory();
    // A fixed build id of three bytes makes the candidate names below predictable: the directory
    // layout splits ab12cd into ab and 12cd.
    build_library(capture.layout.images_directory(), "libfoo.so", "-Wl,--build-id=0xab12cd");
    std::filesystem::remove(capture.image("libfoo.so.c"));
    const file_t image(capture.image("libfoo.so"));
    const image_identity_t identity = parse_elf(image.elf());
    EXPECT_EQ(identity.build_id.to_hex_string(), "ab12cd");

    // Each candidate is found when the ones before it are missing.
    std::filesystem::create_directories(debug / "ab");
    // Listed from the first choice to the last. All four exist at the start, and the loop removes
    // the one just found, so each lookup must fall to the next.
    const std::vector<std::filesystem::path> build_id_candidates{debug / "ab12cd.debug", debug / "ab12cd.dbg",
                                                                 debug / "ab" / "12cd.debug", debug / "12cd.debug"};
    for (const auto& candidate : build_id_candidates) {
        write_text_file(candidate, "debug");
    }
    // A file of no bytes, which must not count as a match even when a link names it exactly.
    write_text_file(debug / "empty.debug", "");
    for (const auto& candidate : build_id_candidates) {
        EXPECT_EQ(find_debug_file_by_build_id(debug, identity), candidate);
        std::filesystem::remove(candidate);
    }
    EXPECT_EQ(find_debug_file_by_build_id(debug, identity), std::nullopt);
    write_text_file(debug / "foo.dbg", "debug");
    // The link is foo and the file foo.dbg, so a link is also tried with a suffix added. No file
    // is named after the one-byte id, which leaves the link to decide.
    EXPECT_EQ(find_debug_file_by_build_id(debug, {"foo", build_id_t(std::vector<std::uint8_t>{0xab})}),
              debug / "foo.dbg");
    EXPECT_EQ(find_debug_file_by_build_id(debug, {"empty.debug", {}}), std::nullopt);
    // A link is a name, never a way out of the directory.
    write_text_file(capture.directory / "outside.debug", "debug");
    EXPECT_EQ(find_debug_file_by_build_id(debug, {"../../outside.debug", {}}), std::nullopt);
    // An absolute path needs its own check: joining one to a directory with the path operator /
    // drops the directory altogether.
    EXPECT_EQ(find_debug_file_by_build_id(debug, {(capture.directory / "outside.debug").string(), {}}), std::nullopt);

    // Without a build-id or link match, the image's name in the debug-files directory.
    std::filesystem::remove(debug / "foo.dbg");
    // The copies pile up, since none is removed between rounds, so the list runs from the weakest
    // name to the strongest: libfoo.so.debug wins over libfoo.so.dbg, and libfoo.so over both.
    for (const char* name : {"libfoo.so.dbg", "libfoo.so.debug", "libfoo.so"}) {
        std::filesystem::copy_file(capture.image("libfoo.so"), debug / name);
        const run_t run(capture, {"libfoo.so"});
        EXPECT_EQ(run.result.value().at(0).debug_path, debug / name);
    }
}

// The records of an entry without the header's hashes and sizes: what a
// stripped image with its debug file must share with the unstripped one.
std::vector<analysis::images::testing::read_symbol_t> symbols_of(const std::filesystem::path& entry)
{
    return read_entry(entry).symbols;
}

bool same_records(const std::vector<analysis::images::testing::read_symbol_t>& a,
                  const std::vector<analysis::images::testing::read_symbol_t>& b)
{
    // Equal sizes are needed before the loop, which indexes both vectors with one counter; the
    // region counts are compared below for the same reason.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].record == b[i].record) || a[i].bytes != b[i].bytes || a[i].regions.size() != b[i].regions.size()) {
            return false;
        }
        for (std::size_t r = 0; r < a[i].regions.size(); ++r) {
            // Of a region's record only the size and family are compared, so a difference in
            // another of its fields goes unnoticed here.
            if (a[i].regions[r].record.size != b[i].regions[r].record.size ||
                a[i].regions[r].record.family != b[i].regions[r].record.family ||
                a[i].regions[r].opcodes != b[i].regions[r].opcodes) {
                return false;
            }
        }
    }
    return true;
}

TEST(image_processing, stripped_image_with_its_debug_file_reads_as_unstripped)
{
    capture_fixture_t capture;
    const auto& images = capture.layout.images_directory();
    build(capture.directory.path(), "p.c", program_source, "prog",
          "gcc-12 -g -O2 -fno-reorder-blocks-and-partition -Wl,--build-id=0xab12cd -o {out} {src}");
    const auto program = capture.directory / "prog";
    // The images all come from one link, so their code is the same and any difference in the
    // entries comes from where the symbols and debug info were read.
    std::filesystem::copy_file(program, images / "full");
    run("objcopy --only-keep-debug " + shell_quoted(program) + " " + shell_quoted(capture.directory / "prog.debug"));
    run("objcopy --strip-all " + shell_quoted(program) + " " + shell_quoted(images / "by_build_id"));
    // objcopy reads prog.debug to store its file name and checksum in the image, so the debug file
    // has to be made before this step.
    run("objcopy --strip-all --add-gnu-debuglink=" + shell_quoted(capture.directory / "prog.debug") + " " +
        shell_quoted(program) + " " + shell_quoted(images / "by_link"));
    std::filesystem::create_directories(capture.debug("ab"));
    std::filesystem::copy_file(capture.directory / "prog.debug", capture.debug("ab/12cd.debug"));

    const run_t first(capture, {"full", "by_build_id"});
    ASSERT_EQ(first.result.value().size(), 2u);
    // Both images carry the build id ab12cd, the unstripped one included, so the same debug file
    // matches either of them.
    EXPECT_EQ(first.result->at(0).debug_path, capture.debug("ab/12cd.debug"));
    EXPECT_TRUE(same_records(symbols_of(capture.entry("full")), symbols_of(capture.entry("by_build_id"))));

    // The link names prog.debug: found only once the build-id layout is gone.
    std::filesystem::remove_all(capture.debug("ab"));
    std::filesystem::copy_file(capture.directory / "prog.debug", capture.debug("prog.debug"));
    const run_t second(capture, {"by_link"});
    ASSERT_EQ(second.result.value().size(), 1u);
    EXPECT_EQ(second.result->at(0).debug_path, capture.debug("prog.debug"));
    // The entry of full is still the one from the first run; the second run was given by_link
    // alone.
    EXPECT_TRUE(same_records(symbols_of(capture.entry("full")), symbols_of(capture.entry("by_link"))));
    // Two entries without symbols would also compare equal, so the match above counts only if
    // there is something in them.
    EXPECT_FALSE(read_entry(capture.entry("by_link")).symbols.empty());
}

TEST(image_processing, a_file_that_is_not_elf_costs_only_itself)
{
    capture_fixture_t capture;
    write_text_file(capture.image("junk.so"), "this is not an ELF file");
    build_library(capture.layout.images_directory(), "libfoo.so");
    std::filesystem::remove(capture.image("libfoo.so.c"));
    vantor::testing::recording_log_sink_t log;
    // The level is global to the process. It is lowered so that the debug record reaches the sink,
    // and put back before the first ASSERT, which would leave the test early on failure.
    const auto previous_level = logging::global_min_level.exchange(logging::log_level_t::debug);
    const run_t run(capture, {"junk.so", "libfoo.so", "missing.so"});
    logging::global_min_level = previous_level;
    ASSERT_TRUE(run.result);
    ASSERT_EQ(run.result->size(), 1u);
    EXPECT_EQ(run.result->at(0).name, "libfoo.so");
    // The one warning is for junk.so: missing.so, which has no file, yields neither a result nor a
    // warning.
    ASSERT_EQ(run.warnings().size(), 1u);
    EXPECT_TRUE(run.warnings()[0].starts_with("Failed to process \"junk.so\" due to ELF/DWARF exception: "))
        << run.warnings()[0];
    EXPECT_FALSE(std::filesystem::exists(capture.entry("junk.so")));
    bool logged = false;
    for (const auto& record : log.records()) {
        // The warning gives the bare image name, while the debug record gives the whole path.
        // Other records may be logged as well, so one match among them is enough.
        logged = logged ||
                 (record.level == logging::log_level_t::debug &&
                  record.text.starts_with("Failed to process " + quoted_path_text(capture.image("junk.so").string()) +
                                          " due to ELF/DWARF exception: "));
    }
    EXPECT_TRUE(logged);
}

TEST(image_processing, progress_and_cancellation_between_images)
{
    capture_fixture_t capture;
    build_library(capture.layout.images_directory(), "liba.so");
    build_library(capture.layout.images_directory(), "libb.so");
    const run_t two(capture, {"liba.so", "libb.so"});
    ASSERT_EQ(two.result.value().size(), 2u);
    // The position of an event's first occurrence. An event that never came gets the list's size,
    // so as the left side of a less-than check it fails.
    const auto at = [&](const std::string& event) {
        return std::find(two.events.begin(), two.events.end(), event) - two.events.begin();
    };
    EXPECT_LT(at("percent 50"), at("label libb.so"));
    EXPECT_LT(at("label libb.so"), at("percent 100"));
    EXPECT_EQ(two.events.back(), "complete");

    // No images to process is a finished run with an empty list, unlike a cancelled run, which has
    // no value.
    EXPECT_TRUE(run_t(capture, {}).result.value().empty());
    // Cancelled even though liba.so has a current entry from the run above.
    EXPECT_FALSE(run_t(capture, {"liba.so"}, [] { return true; }).result.has_value());
    // Stopped once the first image is done: the second never starts.
    std::filesystem::remove_all(capture.layout.db_directory());
    // The entries of the first run had to go beforehand: with an old warnings.xml in place the
    // very first poll would cancel, and an old entry of libb.so would fail the last check.
    const run_t stopped(capture, {"liba.so", "libb.so"},
                        [&] { return std::filesystem::exists(capture.entry("liba.so") / "warnings.xml"); });
    EXPECT_FALSE(stopped.result.has_value());
    EXPECT_FALSE(std::filesystem::exists(capture.entry("libb.so")));
}

TEST(image_processing, a_build_id_longer_than_twenty_bytes_is_no_failure)
{
    capture_fixture_t capture;
    // 64 hexadecimal digits make 32 bytes, well over twenty.
    build_library(capture.layout.images_directory(), "libfoo.so", "-Wl,--build-id=0x" + std::string(64, 'a'));
    const run_t run(capture, {"libfoo.so"});
    ASSERT_EQ(run.result.value().size(), 1u);
    EXPECT_TRUE(run.warnings().empty());
    // The long id is left out of the header altogether, not cut to fit.
    EXPECT_TRUE(read_entry(capture.entry("libfoo.so")).header.build_id.empty());
}

} // namespace
} // namespace vantor::elfdwarf
