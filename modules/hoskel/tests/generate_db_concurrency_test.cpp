#include "hoskel/analysis/generate_db.hpp"

#include <gtest/gtest.h>

#include "elfdwarf/targets.hpp"
#include "support/generation_fakes.hpp"

// Path C queues the walk and image processing on the pool, to run beside
// each other; which of them reaches the file system first is theirs to
// decide.

namespace vantor::hoskel::testing {
namespace {

// Both tasks are queued on the pool, and the image task and the walk,
// halfway through the capture, wait for each other: the run passes only
// when both are at work at the same time, on one CPU as on many. A task
// still pending when the caller waits for it runs on the caller's thread,
// so which threads they use is the pool's affair.
TEST_F(hoskel_generate_db, path_c_generates_beside_image_processing_and_reports_progress)
{
    entry_t entry;
    fs::create_directories(entry.files.layout.images_directory());
    {
        std::ofstream(entry.files.layout.images_directory() / "app.elf") << "x";
    }
    recording_images_t images(false);
    vantor::testing::meeting_t meeting(2);
    images.meeting = &meeting;
    entry.progress.meet_at("Process capture", "label Database generation", meeting);
    auto [result, code] = entry.run(images, {.read_debug_information = true});
    ASSERT_EQ(code, analysis_result_t::success);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->processed_images.size(), 1u);
    EXPECT_EQ(result->processed_images[0].name, "app.elf");
    EXPECT_TRUE(result->regenerate_reports);
    ASSERT_EQ(images.calls.size(), 1u);
    EXPECT_TRUE(images.calls[0].starts_with("process debug")) << images.calls[0];
    EXPECT_FALSE(entry.cancel.is_cancelled());
    EXPECT_TRUE(contains(entry.debug_lines(), "Generating DB and processing images for \""));
    EXPECT_TRUE(contains(entry.debug_lines(), "DB Generation result = success for \""));

    EXPECT_EQ(entry.executor.submitted, 2);
    EXPECT_TRUE(meeting.met());
    const std::vector<std::thread::id> threads = meeting.arrivals();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], threads[1]);

    const std::vector<std::string> events = entry.progress.events_of("Process capture");
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), "created");
    EXPECT_EQ(events[1], "label Indexing capture");
    EXPECT_EQ(std::count(events.begin(), events.end(), "label Database generation"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 1);
    EXPECT_EQ(events.back(), "complete");
    int last = -1;
    for (const std::string& event : events) {
        if (event.starts_with("percent ")) {
            const int percent = std::stoi(event.substr(8));
            EXPECT_GT(percent, last);
            last = percent;
        }
    }
    EXPECT_GE(last, 50);
    EXPECT_EQ(entry.progress.events_of("Image processing"), (std::vector<std::string>{"created", "complete"}));
}

TEST_F(hoskel_generate_db, a_failing_walk_stops_image_processing_and_leaves_the_caller_flag_clear)
{
    for (const bool collector : {false, true}) {
        SCOPED_TRACE(collector ? "path B" : "path C");
        entry_t entry;
        fs::remove(entry.files.layout.root / "hoskel.raw");
        recording_images_t images(collector);
        images.wait_for_stop = !collector;
        auto [result, code] = entry.run(images);
        EXPECT_EQ(code, analysis_result_t::invalid_capture_path);
        EXPECT_EQ(result, nullptr);
        EXPECT_FALSE(fs::exists(entry.files.db()));
        EXPECT_FALSE(entry.cancel.is_cancelled());
        if (!collector) {
            EXPECT_TRUE(images.saw_stop);
        } else {
            EXPECT_TRUE(images.calls.empty());
        }
    }
}

// The report driver's entry with the image model's own processing beside
// the walk: without hoskel.raw the walk fails at once, image processing of
// the compiled program stops or finishes, and the result is the walk's,
// with nothing left in db/ and the caller's flag clear.
TEST_F(hoskel_generate_db, path_c_of_the_library_entry_without_hoskel_raw_fails_cleanly)
{
    elfdwarf::initialize_targets(); // as the library's open does
    entry_t entry;
    fs::remove(entry.files.layout.root / "hoskel.raw");
    fs::create_directories(entry.files.layout.images_directory());
    const fs::path source = entry.files.directory / "app.c";
    {
        std::ofstream(source) << "int twice(int x) { return 2 * x; }\nint main(void) { return twice(3); }\n";
    }
    run_command("gcc -g -O1 -fno-inline -o '" + (entry.files.layout.images_directory() / "app.elf").string() + "' '" +
                source.string() + "'");

    auto [result, code] =
        generate_db(entry.files.layout, {.read_debug_information = true}, entry.cancel, entry.executor,
                    static_cast<const ::vantor::analysis::images::image_collector_t*>(nullptr));
    EXPECT_EQ(code, analysis_result_t::invalid_capture_path);
    EXPECT_EQ(result, nullptr);
    EXPECT_FALSE(fs::exists(entry.files.db()));
    EXPECT_FALSE(entry.cancel.is_cancelled());
    EXPECT_TRUE(contains(entry.debug_lines(), "Generating DB and processing images for \""));
    EXPECT_TRUE(fs::exists(entry.files.layout.images_directory() / "app.elf"));
}

TEST_F(hoskel_generate_db, failures_of_image_processing_leave_after_the_walk)
{
    entry_t entry;
    recording_images_t images(false);
    images.fail = true;
    EXPECT_THROW(entry.run(images), std::runtime_error);
    EXPECT_FALSE(entry.cancel.is_cancelled());
}

} // namespace
} // namespace vantor::hoskel::testing
