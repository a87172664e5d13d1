/*
 * Checks the Boost-path file helpers against real files: logged copying, creating temporary
 * directories, removal with retries, and path queries. Fixtures are built with std::filesystem
 * paths and cross over through one small conversion before each call. The retry tests hand in
 * scripted removal outcomes and a pause function that only records, so they need neither a second
 * process nor real waiting. Two pieces of state are shared by the whole program: the minimum log
 * level, which a scope guard puts back, and the list of recorded pauses, which a test must clear
 * before it counts them.
 */
#include "core/filesystem_utils.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "filesystem_retry.hpp"
#include "recording_log_sink.hpp"
#include "temporary_directory.hpp"

namespace vantor::filesystem {
namespace {

using logging::log_level_t;
using testing::read_text_file;
using testing::temporary_directory_t;
using testing::write_text_file;

// Goes through the native string, since std::filesystem and Boost paths are unrelated types.
boost::filesystem::path boost_path(const std::filesystem::path& path)
{
    return path.native();
}

// Lowers the minimum level for one test, so that info records are delivered.
class minimum_level_t {
public:
    // The exchange stores the new level and yields the old one in a single step, so the destructor
    // can restore it even when a failed ASSERT leaves the test early.
    explicit minimum_level_t(log_level_t level) : previous_(logging::global_min_level.exchange(level)) {}
    ~minimum_level_t() { logging::global_min_level = previous_; }

private:
    log_level_t previous_;
};

TEST(copy_file_logged, copies_and_logs_at_info_level)
{
    const temporary_directory_t directory;
    write_text_file(directory / "a.so", "image");
    const minimum_level_t level(log_level_t::info);
    const testing::recording_log_sink_t log;
    EXPECT_TRUE(copy_file_logged(boost_path(directory / "a.so"), boost_path(directory / "b.so")));
    EXPECT_EQ(read_text_file(directory / "b.so"), "image");
    const auto records = log.records();
    // Must be an ASSERT: with no record delivered, the indexing below would read past the end.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log_level_t::info);
    EXPECT_EQ(records[0].text, "Successfully copied \"" + (directory / "a.so").string() + "\" into \"" +
                                   (directory / "b.so").string() + "\"");
}

TEST(copy_file_logged, never_overwrites_and_raises_the_path_error)
{
    const temporary_directory_t directory;
    write_text_file(directory / "a.so", "new");
    write_text_file(directory / "b.so", "existing");
    // The lowest level used here lets info records through too, so the empty log at the end means
    // the failed copies reported themselves by exception alone, not that a record was filtered
    // out.
    const minimum_level_t level(log_level_t::trace);
    const testing::recording_log_sink_t log;
    EXPECT_THROW(copy_file_logged(boost_path(directory / "a.so"), boost_path(directory / "b.so")),
                 boost::filesystem::filesystem_error);
    EXPECT_EQ(read_text_file(directory / "b.so"), "existing");
    EXPECT_THROW(copy_file_logged(boost_path(directory / "missing"), boost_path(directory / "c.so")),
                 boost::filesystem::filesystem_error);
    EXPECT_TRUE(log.records().empty());
}

TEST(create_temporary_directory, makes_distinct_new_directories_from_the_model)
{
    // Four groups of four hex digits and three hyphens make 19 characters. The hyphens stand at
    // indexes 4, 9 and 14, the ones that leave 4 when divided by 5.
    const auto made_from_model = [](const std::string& name) {
        if (name.size() != 19) {
            return false;
        }
        for (std::size_t i = 0; i < name.size(); ++i) {
            const bool hyphen = i % 5 == 4;
            // The cast matters because isxdigit is undefined for negative values, which a plain
            // char may hold.
            if (hyphen ? name[i] != '-' : std::isxdigit(static_cast<unsigned char>(name[i])) == 0) {
                return false;
            }
        }
        return true;
    };
    // A set drops equal paths, so a size of 2 after two calls proves that the names differ.
    std::set<boost::filesystem::path> made;
    for (int i = 0; i < 2; ++i) {
        const auto path = create_temporary_directory("%%%%-%%%%-%%%%-%%%%");
        EXPECT_TRUE(boost::filesystem::is_directory(path));
        EXPECT_EQ(path.parent_path(), boost::filesystem::temp_directory_path());
        EXPECT_TRUE(made_from_model(path.filename().string())) << path;
        made.insert(path);
    }
    EXPECT_EQ(made.size(), 2u);
    // These directories lie directly in the system's temporary folder, outside any fixture, so the
    // test removes them itself. They are empty, so a non-recursive remove is enough.
    for (const auto& path : made) {
        boost::filesystem::remove(path);
    }
}

TEST(create_temporary_directory, gives_up_when_no_name_can_be_created)
{
    // The parent folder of every candidate is missing, so each try fails.
    try {
        create_temporary_directory("vantor-missing-parent-ab12/%%%%");
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("Failed to create temporary directory"), std::string::npos);
        EXPECT_EQ(error.code(), boost::system::error_code(36, boost::system::generic_category()));
        // The error names the folder the directory was to be made in, not the last candidate
        // tried.
        EXPECT_EQ(error.path1(), boost::filesystem::temp_directory_path());
    }
}

// Global because record_pause is passed as a plain function pointer and can't capture a local
// list.
std::vector<std::chrono::milliseconds> pauses;
void record_pause(std::chrono::milliseconds pause)
{
    pauses.push_back(pause);
}

TEST(remove_with_retry, retries_only_sharing_violations_for_at_most_ten_attempts)
{
    using enum removal_attempt_t;
    struct case_t {
        const char* name;
        std::vector<removal_attempt_t> outcomes;
        bool removed;
        std::size_t attempts;
    };
    // The outcomes are read in order, one per attempt. In the third case the trailing "removed"
    // must stay unread, as the failure before it ends the loop after 2 attempts. The last case
    // lists 12 violations for a limit of 10, so one attempt too many shows up as a wrong count
    // rather than as an exception from at().
    const case_t cases[] = {
        {"removed at once", {removed}, true, 1},
        {"held open for a moment", {sharing_violation, sharing_violation, sharing_violation, removed}, true, 4},
        {"another error ends it", {sharing_violation, failed, removed}, false, 2},
        {"held open for good", std::vector<removal_attempt_t>(12, sharing_violation), false, 10},
    };
    for (const auto& c : cases) {
        pauses.clear();
        std::size_t attempts = 0;
        // The lambda stands in for the removal: it counts the attempt and returns the next
        // scripted outcome.
        const bool result = remove_retrying([&] { return c.outcomes.at(attempts++); }, &record_pause);
        EXPECT_EQ(result, c.removed) << c.name;
        EXPECT_EQ(attempts, c.attempts) << c.name;
        // A pause follows every violation, the last one included.
        const auto violations = static_cast<std::size_t>(std::count(
            c.outcomes.begin(), c.outcomes.begin() + static_cast<std::ptrdiff_t>(attempts), sharing_violation));
        // Compares lengths as well as values: three violations followed by a removal must leave
        // exactly three entries of 100 ms.
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(violations, std::chrono::milliseconds(100))) << c.name;
    }
}

TEST(remove_with_retry, removes_trees_and_accepts_missing_paths)
{
    const temporary_directory_t directory;
    std::filesystem::create_directories(directory / "tree" / "a" / "b");
    write_text_file(directory / "tree" / "a" / "b" / "f", "x");
    EXPECT_TRUE(remove_with_retry(boost_path(directory / "tree")));
    EXPECT_FALSE(std::filesystem::exists(directory / "tree"));
    // A path that is already gone counts as removed, so callers needn't check for it first.
    EXPECT_TRUE(remove_with_retry(boost_path(directory / "never-there")));
    EXPECT_TRUE(safe_remove_all(boost_path(directory / "never-there")));

    std::filesystem::create_directories(directory / "other" / "x");
    remove_all_with_retry(boost_path(directory / "other"));
    EXPECT_FALSE(std::filesystem::exists(directory / "other"));
}

// A file held open by another process for three attempts: the tree goes on
// the fourth, and every path the remover saw was the one asked for.
TEST(remove_with_retry, a_remover_that_meets_a_held_file_is_retried_until_it_lets_go)
{
    const temporary_directory_t directory;
    std::filesystem::create_directories(directory / "tree" / "a");
    write_text_file(directory / "tree" / "a" / "f", "x");
    pauses.clear();
    std::vector<boost::filesystem::path> seen;
    const tree_remover_t held_three_times = [&](const boost::filesystem::path& path) {
        seen.push_back(path);
        // The path is recorded before the test of the size, so calls one to three see sizes 1 to 3
        // and report a violation, while the fourth sees 4 and really deletes the tree.
        return seen.size() <= 3 ? removal_attempt_t::sharing_violation : remove_tree_once(path);
    };
    EXPECT_TRUE(safe_remove_all(boost_path(directory / "tree"), held_three_times, &record_pause));
    EXPECT_FALSE(std::filesystem::exists(directory / "tree"));
    EXPECT_EQ(seen, std::vector<boost::filesystem::path>(4, boost_path(directory / "tree")));
    EXPECT_EQ(pauses.size(), 3u);

    std::filesystem::create_directories(directory / "kept");
    const tree_remover_t held_for_good = [](const boost::filesystem::path&) {
        return removal_attempt_t::sharing_violation;
    };
    // Without this the three pauses from the first half would be counted too, giving 13 instead of
    // 10.
    pauses.clear();
    EXPECT_FALSE(safe_remove_all(boost_path(directory / "kept"), held_for_good, &record_pause));
    EXPECT_EQ(pauses.size(), 10u);
    EXPECT_TRUE(std::filesystem::exists(directory / "kept"));
}

TEST(filesystem_queries, directories_and_file_kinds)
{
    const temporary_directory_t directory;
    const auto nested = boost_path(directory / "a" / "b");
    EXPECT_TRUE(make_directories(nested));
    EXPECT_TRUE(make_directories(nested)); // already there
    write_text_file(directory / "file", "x");
    write_text_file(directory / "empty", "");
    // A regular file in the way is reported by the return value, not by an exception, both as the
    // target and as a parent.
    EXPECT_FALSE(make_directories(boost_path(directory / "file")));
    EXPECT_FALSE(make_directories(boost_path(directory / "file" / "sub")));

    struct case_t {
        std::filesystem::path path;
        bool exists, directory, regular, regular_non_empty;
    };
    // A path below a regular file can't exist, and the system may report it differently from a
    // plain missing name. The queries must answer false for both.
    const case_t cases[] = {
        {directory / "missing", false, false, false, false},
        {directory / "file" / "below-a-file", false, false, false, false},
        {directory / "a", true, true, false, false},
        {directory / "file", true, false, true, true},
        {directory / "empty", true, false, true, false},
    };
    for (const auto& c : cases) {
        const auto path = boost_path(c.path);
        EXPECT_EQ(path_exists(path), c.exists) << c.path;
        EXPECT_EQ(is_directory_path(path), c.directory) << c.path;
        // The second argument says whether an empty file is accepted: "empty" passes with true and
        // fails with false, while "file", which has content, passes with both.
        EXPECT_EQ(is_regular_file_path(path, true), c.regular) << c.path;
        EXPECT_EQ(is_regular_file_path(path, false), c.regular_non_empty) << c.path;
    }
}

} // namespace
} // namespace vantor::filesystem
