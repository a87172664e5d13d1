// Image processing as the generators call it: the monitor, the two stop
// flags, and the records of processed images.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/process_images.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "elf_fixtures.hpp"

namespace vantor::analysis {
namespace {

using elfdwarf::testing::build;
using elfdwarf::testing::capture_fixture_t;

// Keeps every monitor's calls in one list, in order, prefixed with its label.
class event_factory_t final : public percent_progress_monitor_factory_t {
public:
    // Each monitor writes to the factory's list through a reference, even from its destructor, so
    // the factory must outlive every monitor it creates.
    struct monitor_t final : percent_progress_monitor_t {
        monitor_t(event_factory_t& f, std::string l) : factory(f), label(std::move(l)) {}
        ~monitor_t() override { factory.events.push_back(label + ": destroyed"); }
        // Ignored, so the label given at creation stays the prefix of all the monitor's events and
        // the tests can match whole strings.
        void set_label(std::string_view) override {}
        void set_percent(std::uint8_t percent) override
        {
            factory.events.push_back(label + ": percent " + std::to_string(percent));
            // The hook runs inside the reporting call, after the event is recorded, so a test can
            // act while processing is still under way. The check is needed because calling an
            // empty std::function throws.
            if (factory.on_percent) {
                factory.on_percent();
            }
        }
        void complete() override { factory.events.push_back(label + ": complete"); }
        void warning(std::string_view text) override
        {
            factory.events.push_back(label + ": warning " + std::string(text));
        }

        event_factory_t& factory;
        std::string label;
    };

    percent_progress_monitor_wrapper_t create(std::string_view label) override
    {
        events.push_back("create " + std::string(label));
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(*this, std::string(label)));
    }

    std::vector<std::string> events;
    std::function<void()> on_percent;
};

// The executor gets the quiet factory, which keeps its own progress out of the recorded events.
// Members are initialized in declaration order, so quiet has to stand before executor.
struct fixture_t {
    capture_fixture_t capture;
    event_factory_t progress;
    quiet_progress_monitor_factory_t quiet;
    simple_thread_executor_t executor{quiet, 1};
    cancellation_predicate_t cancellation;
    cancellation_predicate_t internal_stop;

    fixture_t()
    {
        // Compiled once for all the tests.
        static const elfdwarf::testing::temporary_directory_t compiled;
        // Function-local statics are destroyed in reverse order, so the directory declared before
        // this path outlasts it. Both names below are copies of this one library.
        static const std::filesystem::path image = build(compiled.path(), "a.c", "int f(int x) { return x * 3; }\n",
                                                         "liba.so", "gcc-12 -g -O1 -fPIC -shared -o {out} {src}");
        for (const char* name : {"liba.so", "libb.so"}) {
            std::filesystem::copy_file(image, capture.layout.images_directory() / name);
        }
    }

    std::optional<std::vector<elfdwarf::processed_image_t>> run(const images::image_name_set_t& names)
    {
        // Both flags have the same type, so swapping them would still compile: the caller's
        // cancellation comes first, the internal stop second.
        return process_images(progress, executor, cancellation, internal_stop, capture.layout, names, true, false);
    }

    long count(const std::string& event) const
    {
        // Compares whole strings, label prefix included: "complete" alone would count nothing.
        return std::count(progress.events.begin(), progress.events.end(), event);
    }
};

TEST(process_images, processes_the_named_images_under_one_monitor)
{
    fixture_t f;
    // The last name has no file in the images directory. It is left out of the result, giving two
    // entries for three names, and does not fail the run.
    const auto processed = f.run({"liba.so", "libb.so", "libmissing.so"});
    ASSERT_TRUE(processed.has_value());
    ASSERT_EQ(processed->size(), 2u);
    EXPECT_EQ((*processed)[0].name, "liba.so");
    EXPECT_TRUE((*processed)[0].regenerated);
    EXPECT_TRUE(std::filesystem::exists(f.capture.entry("libb.so") / "functions.bin"));
    EXPECT_EQ(f.progress.events.front(), "create Image metadata processing");
    EXPECT_EQ(f.count("Image metadata processing: complete"), 1);
    // With creation as the first event and destruction as the last, everything reported lies
    // within the life of the monitor.
    EXPECT_EQ(f.progress.events.back(), "Image metadata processing: destroyed");
    EXPECT_FALSE(f.cancellation.is_cancelled());
    EXPECT_FALSE(f.internal_stop.is_cancelled());
}

TEST(process_images, nothing_to_process_is_no_result_and_no_monitor)
{
    fixture_t f;
    EXPECT_EQ(f.run({}), std::nullopt);
    EXPECT_TRUE(f.progress.events.empty());
    EXPECT_FALSE(f.cancellation.is_cancelled());
    EXPECT_FALSE(f.internal_stop.is_cancelled());
}

TEST(process_images, an_early_stop_sets_only_the_internal_flag)
{
    {
        // The generation beside it failed and raised the internal flag.
        fixture_t f;
        // Raised before the run starts, yet a monitor is still created and completed; only an
        // empty set of names skips it.
        f.internal_stop.cancel();
        EXPECT_EQ(f.run({"liba.so", "libb.so"}), std::nullopt);
        EXPECT_FALSE(f.cancellation.is_cancelled());
        EXPECT_EQ(f.count("Image metadata processing: complete"), 1);
    }
    {
        // The caller cancels while the first image is processed.
        fixture_t f;
        // The first percent report triggers this, and later ones would only cancel again.
        // Capturing f by reference is fine because the hook is stored in f itself.
        f.progress.on_percent = [&f] { f.cancellation.cancel(); };
        EXPECT_EQ(f.run({"liba.so", "libb.so"}), std::nullopt);
        EXPECT_TRUE(f.internal_stop.is_cancelled()) << "the generation beside it must stop too";
        EXPECT_EQ(f.count("Image metadata processing: complete"), 1);
        // The missing entry shows that the stop took effect before the second image was written.
        EXPECT_FALSE(std::filesystem::exists(f.capture.entry("libb.so")));
    }
}

TEST(process_images, a_failure_still_completes_the_monitor_once)
{
    fixture_t f;
    // The database directory is a file: no entry can be made.
    elfdwarf::testing::write_text_file(f.capture.layout.db_directory(), "in the way");
    EXPECT_ANY_THROW(f.run({"liba.so"}));
    // The exception has already left process_images here, so a count of 1 rules out both a skipped
    // completion and a second one made during unwinding.
    EXPECT_EQ(f.count("Image metadata processing: complete"), 1);
    EXPECT_EQ(f.progress.events.back(), "Image metadata processing: destroyed");
}

} // namespace
} // namespace vantor::analysis
