/*
 * Runs generate_db on a small capture and checks when it walks the records again, when it keeps
 * the database on disk, and in what order the images are handled. An entry_t keeps the capture's
 * files, the cancel flag and the debug log over several runs, so a test can generate a database,
 * alter it and run again. entry.samples tells the outcomes apart: a walk fills it, and after a
 * reuse it is empty.
 */
#include "hoskel/analysis/generate_db.hpp"

#include <gtest/gtest.h>

#include "db/read/db_damage.hpp"
#include "elfdwarf/targets.hpp"
#include "testing/database_cuts.hpp"
#include "support/generation_fakes.hpp"

namespace vantor::hoskel::testing {
namespace {

TEST_F(hoskel_generate_db, a_complete_database_is_reused_untouched)
{
    entry_t entry;
    recording_images_t first(false);
    ASSERT_EQ(entry.run(first).second, analysis_result_t::success);
    const auto written = fs::last_write_time(entry.files.layout.index_db_path());
    // The debug log carries on from run to run, so this count marks where the lines of the second
    // run begin.
    const std::size_t lines_before = entry.debug_lines().size();

    recording_images_t again(false);
    // With no image regenerated, regenerate_reports can only be set by a new database, which is
    // what must not happen here.
    again.regenerated = false;
    auto [result, code] = entry.run(again);
    ASSERT_EQ(code, analysis_result_t::success);
    EXPECT_FALSE(result->regenerate_reports);
    EXPECT_EQ(fs::last_write_time(entry.files.layout.index_db_path()), written);
    EXPECT_TRUE(entry.samples.empty());
    const std::vector<std::string> lines = entry.debug_lines();
    EXPECT_FALSE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
                             [](const std::string& line) { return line.starts_with("Generating DB for "); }));
    EXPECT_TRUE(contains(lines, "Processing images for \""));
    EXPECT_FALSE(entry.cancel.is_cancelled());

    // An image regenerated during reuse asks for new reports.
    fs::create_directories(entry.files.layout.images_directory());
    {
        std::ofstream(entry.files.layout.images_directory() / "app.elf") << "x";
    }
    // A collector is present this time. The database is still reused, so the true flag below comes
    // from the image alone, and collecting still counts as after the database.
    recording_images_t updating(true);
    updating.regenerated = true;
    auto [updated, updated_code] = entry.run(updating);
    ASSERT_EQ(updated_code, analysis_result_t::success);
    EXPECT_TRUE(updated->regenerate_reports);
    EXPECT_EQ(updating.calls.front(), "collect 1 after the database");
}

TEST_F(hoskel_generate_db, regeneration_is_forced_by_the_option_or_a_missing_state)
{
    entry_t entry;
    recording_images_t images(false);
    ASSERT_EQ(entry.run(images).second, analysis_result_t::success);

    // The database is complete at this point, so only the option can cause the second walk.
    ASSERT_EQ(entry.run(images, {.regenerate_database = true}).second, analysis_result_t::success);
    EXPECT_FALSE(entry.samples.empty()); // walked again

    // The index and data files stay in place; the lack of state.xml alone must make the database
    // count as incomplete. The stray file then shows whether the directory was deleted or merely
    // written over.
    fs::remove(entry.files.db() / "state.xml");
    {
        std::ofstream(entry.files.db() / "stale.txt") << "left over";
    }
    ASSERT_EQ(entry.run(images).second, analysis_result_t::success);
    EXPECT_FALSE(entry.samples.empty());
    EXPECT_FALSE(fs::exists(entry.files.db() / "stale.txt")); // the old directory went first
}

TEST_F(hoskel_generate_db, a_database_cut_short_is_generated_again)
{
    for (const auto& cut : vantor::testing::database_cuts()) {
        SCOPED_TRACE(cut.name);
        // A new entry for each cut keeps the damage of one round out of the next. The first run
        // has to succeed, so that the cut is the only thing wrong when the second run starts.
        entry_t entry;
        recording_images_t images(false);
        ASSERT_EQ(entry.run(images).second, analysis_result_t::success);
        vantor::testing::apply_cut(cut, entry.files.db());
        auto [result, code] = entry.run(images);
        ASSERT_EQ(code, analysis_result_t::success);
        EXPECT_FALSE(entry.samples.empty()); // walked again
        EXPECT_TRUE(result->regenerate_reports);
        // A success code could also come from accepting the cut files, so the files themselves are
        // checked with the reader's own damage test.
        EXPECT_EQ(db::read::find_db_files_damage(db::all_features_policy(), entry.files.layout.index_db_path(),
                                                 entry.files.layout.data_db_path()),
                  db::read::db_damage_t::none);
    }
}

TEST_F(hoskel_generate_db, path_b_collects_and_processes_after_the_database)
{
    entry_t entry;
    // The argument true provides a collector, which selects path B: images wait until the database
    // is written, instead of being processed beside the walk.
    recording_images_t images(true);
    auto [result, code] = entry.run(images);
    ASSERT_EQ(code, analysis_result_t::success);
    // One path is referenced: /images/five.elf.
    EXPECT_EQ(images.calls, (std::vector<std::string>{"collect 1 after the database", "process after the database"}));
    EXPECT_TRUE(result->regenerate_reports);
    const std::vector<std::string> lines = entry.debug_lines();
    // Only the presence of these log lines is checked; the order of the image steps is covered by
    // the recorded calls above.
    for (const char* step : {"Generating DB for \"", "Collecting images for \"", "Processing images for \"",
                             "Loading state for \"", "Success for \""}) {
        EXPECT_TRUE(contains(lines, step)) << step;
    }
}

// An old database directory has to be removed before a new one is written. Permission bits do not
// stop root, so the test uses the immutable attribute, which blocks deletion for root too and
// which only a privileged user can set.
TEST_F(hoskel_generate_db, an_undeletable_database_gives_5)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a directory undeletable";
    }
    entry_t entry;
    fs::create_directories(entry.files.db());
    {
        std::ofstream(entry.files.db() / "stuck") << "x";
    }
    if (std::system(("chattr +i '" + (entry.files.db() / "stuck").string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "chattr +i is not supported here";
    }
    recording_images_t images(false);
    const auto [result, code] = entry.run(images);
    // The attribute is cleared before the expectations, because the file could not be deleted in
    // any later cleanup while it is set.
    std::system(("chattr -i '" + (entry.files.db() / "stuck").string() + "'").c_str());
    EXPECT_EQ(code, analysis_result_t::failed_to_create_db_directory);
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(images.calls.empty());
}

// The image model's own processing, beside the walk: a compiled image of
// the images directory gets its metadata.
TEST_F(hoskel_generate_db, the_image_model_processes_the_images_beside_the_walk)
{
    elfdwarf::initialize_targets(); // as the library's open does
    entry_t entry;
    fs::create_directories(entry.files.layout.images_directory());
    const fs::path source = entry.files.directory / "app.c";
    {
        // The temporary stream closes at the end of this statement, so the source is fully on disk
        // before gcc reads it.
        std::ofstream(source) << "int twice(int x) { return 2 * x; }\nint main(void) { return twice(3); }\n";
    }
    // Debug information comes from -g, and -fno-inline keeps twice from being merged into main.
    // The source lies outside the images directory, so the listing at the end holds app.elf alone.
    run_command("gcc -g -O1 -fno-inline -o '" + (entry.files.layout.images_directory() / "app.elf").string() + "' '" +
                source.string() + "'");
    // A null collector means that there is nothing to collect, so the images already in the
    // directory are processed beside the walk.
    hoskel::analysis::library_image_services_t images(nullptr);
    auto [result, code] =
        generate_db(entry.files.layout, {}, entry.cancel, entry.executor, images, recording_backtraces(entry.samples));
    ASSERT_EQ(code, analysis_result_t::success);
    // This stops the test before the element access below, and prints the progress events to show
    // how far the image processing came.
    ASSERT_EQ(result->processed_images.size(), 1u)
        << ::testing::PrintToString(entry.progress.events_of("Image metadata processing"));
    EXPECT_EQ(result->processed_images[0].name, "app.elf");
    EXPECT_TRUE(result->processed_images[0].regenerated);
    EXPECT_EQ(hoskel::analysis::list_capture_image_files(entry.files.layout), (image_names_t{"app.elf"}));
}

} // namespace
} // namespace vantor::hoskel::testing
