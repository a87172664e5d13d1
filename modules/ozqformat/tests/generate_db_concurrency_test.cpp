// The parallel path of generate_db under ThreadSanitizer: generation and
// image processing on two pool threads, stopping each other through their
// flag, and several captures generated at once on one executor.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/executors/simple_thread_executor.hpp"
#include "generation_test_support.hpp"
#include "ozqformat/capture/detail/generation_services.hpp"
#include "ozqformat/capture/generate_db.hpp"
#include "recording_progress_monitor.hpp"
#include "recording_support.hpp"
#include "temporary_directory.hpp"
#include "testing/perf2ozq.hpp"

namespace vantor::ozqformat::capture {
namespace {

namespace fs = std::filesystem;
using analysis::analysis_result_t;

// Writes the same recording, threads.data, as a capture under the given directory and returns its
// root; the tests look for the finished database in "db" below that root. The name becomes the
// directory's name, so each call within one test needs its own.
fs::path transcoded(const vantor::testing::temporary_directory_t& directory, const char* name)
{
    const fs::path root = directory.path() / name;
    vantor::testing::transcode_perf_data(recording_support::recordings_directory() / "threads.data", root);
    return root;
}

TEST(generate_db_concurrency, captures_generated_at_once_are_each_a_clean_run)
{
    vantor::testing::temporary_directory_t directory;
    // All the captures come from one recording, so their databases must agree, and a difference
    // points to the runs disturbing each other.
    constexpr int capture_count = 3;
    std::vector<fs::path> roots;
    for (int i = 0; i < capture_count; ++i) {
        roots.push_back(transcoded(directory, ("capture" + std::to_string(i)).c_str()));
    }
    vantor::testing::recording_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 8);
    const cancellation_predicate_t cancellation;
    std::vector<std::future<analysis_result_t>> results;
    for (const fs::path& root : roots) {
        // std::launch::async gives each call its own thread; the default policy may defer a call
        // until get(), and the runs would then not overlap.
        results.push_back(std::async(std::launch::async, [&, root] {
            analysis_session_parameters_t session;
            session.images = {"absent.so"};
            return generate_db({root}, {}, session, cancellation, executor, nullptr, nullptr, test::all_features())
                .second;
        }));
    }
    // get() waits for its run, so every database is finished before the comparison below reads it.
    for (auto& result : results) {
        EXPECT_EQ(result.get(), analysis_result_t::success);
    }
    const auto first = test::samples_per_tid(roots[0] / "db");
    // The fixed count keeps the comparison from passing on databases that are all equally empty.
    EXPECT_EQ(first.size(), 5u);
    for (const fs::path& root : roots) {
        EXPECT_EQ(test::samples_per_tid(root / "db"), first);
    }
}

// Two promises fix the order: generation opens the database and waits, image processing wakes,
// fails or sees the cancellation, and then releases generation. Each side blocks on the other, so
// the two must run on different threads at once; one after the other they would hang.
TEST(generate_db_concurrency, the_tasks_stop_each_other_and_the_caller_stops_both)
{
    vantor::testing::temporary_directory_t directory;
    vantor::testing::recording_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 4);
    struct case_t {
        const char* name;
        bool image_processing_fails;
        bool caller_cancels;
        analysis_result_t result;
    };
    const case_t cases[] = {
        {"image processing fails", true, false, analysis_result_t::failed_to_create_db_directory},
        {"the caller cancels", false, true, analysis_result_t::cancelled},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = transcoded(directory, c.name);
        // Made anew for each case, because the last check reads whether this case cancelled it.
        cancellation_predicate_t cancellation;
        test::recorded_image_processing_t images;
        // Generation waits inside pass two until image processing has done
        // its part: failed, or seen the caller's cancellation.
        auto opened = std::make_shared<std::promise<void>>();
        // A promise can be set, and its future taken, only once, so each case needs a new pair.
        // Both callbacks hold shared copies, which keep the promises alive as long as either
        // callback exists.
        auto released = std::make_shared<std::promise<void>>();
        detail::generation_services_t services = detail::generation_services_t::library();
        services.process_images = images.processing();
        services.pass_two.reached = [&, opened, released](detail::pass_two_point_t point) {
            if (point == detail::pass_two_point_t::database_opened) {
                // Cancelling before opened is set means image processing wakes with the caller's
                // request already made.
                if (c.caller_cancels) {
                    cancellation.cancel();
                }
                opened->set_value();
                released->get_future().wait();
            }
        };
        images.during = [&, opened, released](const cancellation_predicate_t& caller,
                                              cancellation_predicate_t& internal_stop) {
            opened->get_future().wait();
            if (c.image_processing_fails) {
                internal_stop.cancel();
            }
            // When image processing fails, the condition is false at once and the loop is skipped.
            // Otherwise it ends only when the cancellation shows through the predicate handed to
            // image processing.
            while (c.caller_cancels && !caller.is_cancelled()) {
                std::this_thread::yield();
            }
            released->set_value();
        };
        if (c.image_processing_fails) {
            images.answer.reset();
        }
        analysis_session_parameters_t session;
        session.images = {"libx.so"};
        const auto [result, code] = detail::generate_db({root}, {}, session, cancellation, executor, nullptr, nullptr,
                                                        test::all_features(), services);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(code, c.result);
        // Both cases stop after the database was opened, so this checks that a stopped run leaves
        // no partial one behind.
        EXPECT_FALSE(fs::exists(root / "db"));
        // The internal stop must not reach the caller's predicate: when image processing fails,
        // internal_stop is cancelled but this one stays false.
        EXPECT_EQ(cancellation.is_cancelled(), c.caller_cancels);
    }
}

} // namespace
} // namespace vantor::ozqformat::capture
