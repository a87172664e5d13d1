// The jitdump collector over temporary directories: which files qualify,
// what is copied, and what is said when the file system fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "analysis/images/jitdump_collector_impl.hpp"
#include "elf_fixtures.hpp"
#include "failing_fs.hpp"
#include "recording_log_sink.hpp"

namespace vantor::analysis::images {
namespace {

using elfdwarf::testing::read_text_file;
using elfdwarf::testing::temporary_directory_t;
using elfdwarf::testing::write_text_file;
using testing::failing_fs_t;

// Setup shared by the collector tests. A test writes files into first and second, may install a
// hook through *fs.before, and then calls collect, which builds a new collector each time. The
// paths are initialised from directory, so directory has to stay declared ahead of them.
struct fixture_t {
    temporary_directory_t directory;
    capture_directory_t layout{directory / "report"};
    std::filesystem::path first = directory / "first";
    std::filesystem::path second = directory / "second";
    vantor::testing::recording_log_sink_t log;
    failing_fs_t fs;
    cancellation_predicate_t cancellation;

    fixture_t()
    {
        // The search directories exist from the start. The jitdumps directory of the layout is
        // left to the collector, so a test can tell from its absence that nothing was collected.
        std::filesystem::create_directories(first);
        std::filesystem::create_directories(second);
    }

    // Returns the paths of the copies, not of the sources. An empty directories argument stands
    // for first and second in that order, so a collector without directories cannot be tried
    // through this helper.
    std::set<std::filesystem::path> collect(const std::set<std::int32_t>& pids,
                                            std::vector<std::filesystem::path> directories = {})
    {
        if (directories.empty()) {
            directories = {first, second};
        }
        const jitdump_collector_impl_t<failing_fs_t> collector(std::move(directories), fs);
        return collector.collect({}, pids, layout, cancellation);
    }

    std::filesystem::path collected(const std::string& name) const { return layout.jitdumps_directory() / name; }

    // Keeps the texts of records at warning level, in the order logged. An empty result therefore
    // says nothing about records of other levels.
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> texts;
        for (const auto& record : log.records()) {
            if (record.level == logging::log_level_t::warning) {
                texts.push_back(record.text);
            }
        }
        return texts;
    }
};

TEST(jitdump_collector, which_files_qualify)
{
    fixture_t f;
    // Each file holds its own name, so the content of a copy tells which file it came from.
    // jit-99.dump is well formed but its process is not asked for below.
    for (const char* name : {"jit-1234.dump", "jit1234.dump", "jit-01234.dump", "jit-1234-1.dump", "JIT-1234.dump",
                             "jit-1234.DUMP", "perf-1234.map", "jit-99.dump", "jit.dump", "jit-99999999999.dump"}) {
        write_text_file(f.first / name, name);
    }
    std::filesystem::create_directories(f.first / "sub");
    // Process 4321 is asked for, so the depth of the file is what keeps it out: subdirectories are
    // not searched.
    write_text_file(f.first / "sub" / "jit-4321.dump", "deep");
    // A directory whose name qualifies and whose process is asked for is still no jitdump file.
    std::filesystem::create_directories(f.first / "jit-5555.dump");
    // The same name in the second directory: the first one's copy stays.
    write_text_file(f.second / "jit-1234.dump", "second");
    // Shows that the second directory is searched too, although its other file loses to the first
    // directory's.
    write_text_file(f.second / "jit-42.dump", "42");

    // The dash is optional and leading zeros are ignored, so three spellings of 1234 are collected
    // side by side. Upper case in the prefix or the extension disqualifies a name.
    EXPECT_EQ(f.collect({1234, 4321, 5555, 42}),
              (std::set<std::filesystem::path>{f.collected("jit-1234.dump"), f.collected("jit1234.dump"),
                                               f.collected("jit-01234.dump"), f.collected("jit-42.dump")}));
    EXPECT_EQ(read_text_file(f.collected("jit-1234.dump")), "jit-1234.dump");
    // Neither the rejected names nor the duplicate in the second directory is worth a warning.
    EXPECT_TRUE(f.warnings().empty());
}

TEST(jitdump_collector, a_digit_run_beyond_int32_names_no_process)
{
    EXPECT_EQ(jitdump_process_id("jit-99999999999.dump"), std::nullopt);
    // One past the largest int32 is refused, while the next line's 2147483647 is the last value
    // accepted.
    EXPECT_EQ(jitdump_process_id("jit-2147483648.dump"), std::nullopt);
    EXPECT_EQ(jitdump_process_id("jit-2147483647.dump"), 2147483647);
    EXPECT_EQ(jitdump_process_id("jit-42.dump"), 42);
    // Leading zeros do not make the number octal: 0042 is 42, not 34.
    EXPECT_EQ(jitdump_process_id("jit-0042.dump"), 42);
    EXPECT_EQ(jitdump_process_id("jit-4-2.dump"), std::nullopt);
    EXPECT_EQ(jitdump_process_id("jit.dump"), std::nullopt);

    fixture_t f;
    write_text_file(f.first / "jit-99999999999.dump", "big");
    write_text_file(f.first / "jit-42.dump", "42");
    // The oversized number neither ends the collection nor wraps round to some other process.
    EXPECT_EQ(f.collect({42}), std::set<std::filesystem::path>{f.collected("jit-42.dump")});
}

TEST(jitdump_collector, nothing_to_collect_creates_nothing)
{
    fixture_t f;
    // A file for pid 0 exists, so the empty result below comes from the pid and not from a lack of
    // files.
    write_text_file(f.first / "jit-0.dump", "zero");
    write_text_file(f.first / "jit-7.dump", "seven");
    int listings = 0;
    *f.fs.before = [&listings](const std::string& operation, const boost::filesystem::path&) {
        listings += operation == "list" ? 1 : 0;
    };
    EXPECT_TRUE(f.collect({0}).empty());
    EXPECT_EQ(listings, 0) << "pid 0 alone searches nothing";
    EXPECT_TRUE(f.collect({}).empty());
    // An empty pid set, unlike pid 0 alone, does list both directories, yet it matches none of the
    // files in them.
    EXPECT_EQ(listings, 2);
    // A missing directory and a plain file given as a directory are both passed over without a
    // warning.
    EXPECT_TRUE(f.collect({9}, {f.directory / "missing", f.first / "jit-7.dump"}).empty());
    EXPECT_FALSE(std::filesystem::exists(f.layout.jitdumps_directory()));
    EXPECT_TRUE(f.warnings().empty());
    // Without directories there is no collector at all, so callers must be ready for null.
    EXPECT_EQ(make_jitdump_collector({}), nullptr);
}

TEST(jitdump_collector, an_existing_copy_is_kept_and_reported)
{
    fixture_t f;
    write_text_file(f.first / "jit-7.dump", "new");
    std::filesystem::create_directories(f.layout.jitdumps_directory());
    write_text_file(f.collected("jit-7.dump"), "old");
    // Built by the factory, so this test runs without the failing file system of the fixture.
    const auto collector = make_jitdump_collector({f.first});
    EXPECT_EQ(collector->collect({}, {7}, f.layout, f.cancellation),
              std::set<std::filesystem::path>{f.collected("jit-7.dump")});
    // The path is in the result although the new content was not copied: the result names what is
    // present, not what was just written.
    EXPECT_EQ(read_text_file(f.collected("jit-7.dump")), "old");
}

TEST(jitdump_collector, file_system_failures_are_warned_and_passed)
{
    using boost::filesystem::path;
    {
        // A listing that fails midway keeps what it found.
        fixture_t f;
        write_text_file(f.first / "jit-1.dump", "1");
        write_text_file(f.first / "jit-2.dump", "2");
        // The first step yields one entry and the second one fails. Directory order is not fixed,
        // so the check is on the number of files and not on which one was found.
        int entries = 0;
        *f.fs.before = [&entries](const std::string& operation, const path& p) {
            if (operation == "next" && ++entries == 2) {
                testing::fail_with_io_error(p);
            }
        };
        EXPECT_EQ(f.collect({1, 2}, {f.first}).size(), 1u);
        EXPECT_EQ(f.warnings(),
                  (std::vector<std::string>{"Unable to iterate over the jitdump directory '" + f.first.string() +
                                            "'. Skipping. Error was: Input/output error"}));
    }
    {
        // A listing that cannot be opened is passed over silently.
        fixture_t f;
        write_text_file(f.first / "jit-1.dump", "1");
        *f.fs.before = [](const std::string& operation, const path& p) {
            if (operation == "list") {
                testing::fail_with_io_error(p);
            }
        };
        EXPECT_TRUE(f.collect({1}).empty());
        EXPECT_TRUE(f.warnings().empty());
    }
    {
        fixture_t f;
        write_text_file(f.first / "jit-1.dump", "1");
        *f.fs.before = [](const std::string& operation, const path& p) {
            if (operation == "create") {
                testing::fail_with_io_error(p);
            }
        };
        // Without a target directory nothing can be copied: one warning, an empty result and no
        // exception.
        EXPECT_TRUE(f.collect({1}).empty());
        EXPECT_EQ(f.warnings(), (std::vector<std::string>{"Unable to create jitdump directory '" +
                                                          f.layout.jitdumps_directory().string() +
                                                          "'. Error was: Input/output error"}));
    }
    {
        // One copy fails, one file vanished: the others are collected.
        fixture_t f;
        for (const char* name : {"jit-1.dump", "jit-2.dump", "jit-3.dump"}) {
            write_text_file(f.first / name, name);
        }
        const path vanishing = (f.first / "jit-3.dump").string();
        // The file passes its first status check and is removed just before the second, so it
        // vanishes between being listed and being copied.
        int statuses_of_3 = 0;
        *f.fs.before = [&](const std::string& operation, const path& p) {
            if (operation == "copy" && p.filename() == "jit-1.dump") {
                testing::fail_with_io_error(p);
            }
            if (operation == "status" && p == vanishing && ++statuses_of_3 == 2) {
                boost::filesystem::remove(p);
            }
        };
        EXPECT_EQ(f.collect({1, 2, 3}, {f.first}), std::set<std::filesystem::path>{f.collected("jit-2.dump")});
        auto warnings = f.warnings();
        // The order of the two warnings depends on the order of collection, so they are sorted
        // first; "collect" comes before "copy".
        std::sort(warnings.begin(), warnings.end());
        EXPECT_EQ(warnings,
                  (std::vector<std::string>{"Unable to collect jitdump file from '" + vanishing.string() +
                                                "' (doesn't exist or not a file). Continuing anyway.",
                                            "Unable to copy jitdump file from '" + (f.first / "jit-1.dump").string() +
                                                "', but continuing. Error was: Input/output error"}));
    }
    {
        // The status of an entry is not the listing's failure: it ends the
        // collection.
        fixture_t f;
        write_text_file(f.first / "jit-1.dump", "1");
        *f.fs.before = [](const std::string& operation, const path& p) {
            if (operation == "status" && p.filename() == "jit-1.dump") {
                testing::fail_with_io_error(p);
            }
        };
        // Unlike the failures above, this one leaves collect as an exception, which the caller has
        // to handle.
        EXPECT_THROW(f.collect({1}), boost::filesystem::filesystem_error);
    }
}

TEST(jitdump_collector, cancellation_collects_nothing_more)
{
    fixture_t f;
    write_text_file(f.first / "jit-1.dump", "1");
    // Cancelled before the call: collect returns an empty set instead of throwing, and creates no
    // directory.
    f.cancellation.cancel();
    EXPECT_TRUE(f.collect({1}).empty());
    EXPECT_FALSE(std::filesystem::exists(f.layout.jitdumps_directory()));
}

} // namespace
} // namespace vantor::analysis::images
