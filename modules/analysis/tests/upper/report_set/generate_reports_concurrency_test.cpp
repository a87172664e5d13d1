/*
 * Checks that generate_reports runs the three kinds of report side by side and passes on a failure
 * only after the other tasks are done. A fixture builds a minimal capture and hands out fake
 * generators, each of which creates a monitor, waits for the other two at a shared meeting,
 * completes the monitor and then throws or returns a fake report. If the generators ran one after
 * another, the meeting would fail, the reports would be null and the first test would get no set.
 * Monitor counts, the finished counter and the cancellation flag are read once generate_reports
 * has returned or thrown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/images/const_image_map.hpp"
#include "analysis/images/jitted_code_map_wrapper.hpp"
#include "analysis/report_set.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "db/read/db_page_file.hpp"
#include "temporary_directory.hpp"
#include "test_sync.hpp"

namespace vantor::analysis {
namespace {

// Counts, per label, the monitors completed.
struct completion_counting_factory_t final : percent_progress_monitor_factory_t {
    // Writes into its factory through a reference, so the factory must outlive the monitors it
    // creates.
    struct monitor_t final : percent_progress_monitor_t {
        monitor_t(completion_counting_factory_t& owner, std::string label) : owner_(owner), label_(std::move(label)) {}
        void set_label(std::string_view) override {}
        void set_percent(std::uint8_t) override {}
        void complete() override
        {
            // Monitors complete on several tasks at nearly the same time, and std::map does not
            // allow concurrent writes. Counting instead of setting a flag lets a second completion
            // show up as 2.
            std::lock_guard lock(owner_.mutex);
            ++owner_.completed[label_];
        }
        void warning(std::string_view) override {}
        completion_counting_factory_t& owner_;
        std::string label_;
    };
    percent_progress_monitor_wrapper_t create(std::string_view label) override
    {
        // Needs no lock because it leaves the map alone; a label gets its entry on its first
        // completion.
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(*this, std::string(label)));
    }
    std::mutex mutex;
    std::map<std::string, int> completed;
};

class fake_cam_report_t final : public report::cam_report_t {};

// Members are built from top to bottom and destroyed in reverse: capture needs the path of root,
// executor needs executor_progress, and the database is released before root goes.
struct three_kinds_t {
    vantor::testing::temporary_directory_t root;
    capture_directory_t capture{root.path()};
    std::unique_ptr<db_generation_result_t> result;
    std::unique_ptr<capture_db_read_root_t> database;
    // Separate from the executor's factory, so that monitors made by the executor cannot enter the
    // counts.
    completion_counting_factory_t progress;
    quiet_progress_monitor_factory_t executor_progress;
    // Matches the meeting of three: with room for fewer tasks at once, the generators could not
    // all wait together.
    simple_thread_executor_t executor{executor_progress, 3};
    cancellation_predicate_t cancellation;
    // Lets the generators in only when all three are running at once.
    vantor::testing::meeting_t meeting{3};
    // Atomic because generators on different tasks increment it. One that throws does not get that
    // far.
    std::atomic<int> finished{0};

    three_kinds_t()
    {
        // The directory has to exist before the two writers save into it.
        std::filesystem::create_directories(capture.db_directory());
        db::write::executable_paths_metadata_writer_t(build_id_t{}).save(capture.db_directory());
        db::write::kernel_symbols_metadata_writer_t().save(capture.db_directory());
        result = make_db_generation_result(capture, {}, {}, {}, {}, false);
        const std::filesystem::path data = root.path() / "data.db";
        // The temporary stream closes at the end of this statement, so the byte is in the file
        // before it is mapped. The fake generators ignore the database, so its content does not
        // matter to them.
        std::ofstream(data) << 'x';
        database = ::vantor::db::read::open_db_root<::vantor::db::db_root_type_key_t>(
            ::vantor::db::read::open_db_page_file(mapped_file_t(data)), {});
    }

    // A generator that reports under its label, waits for the other two and
    // then returns its report or throws.
    template <class report_t, class made_t>
    report_generator_t<report_t> generator(std::string label, bool throws = false)
    {
        // The returned function holds this and must not outlive the fixture; label and throws are
        // copied into it.
        return
            [this, label, throws](percent_progress_monitor_factory_t&, executor_interface_t&, cancellation_predicate_t&,
                                  const analysis_options_t&, const db_generation_result_t&,
                                  const capture_db_read_root_t&, std::shared_ptr<const images::const_image_map_t>,
                                  const images::jitted_code_map_wrapper_t&) -> std::unique_ptr<report_t> {
                // Uses the fixture's counting factory and not the one passed in as an argument.
                auto monitor = progress.create(label);
                const bool met = meeting.arrive_and_wait();
                // Comes before the throw, so a failing generator has completed its monitor too.
                monitor.complete();
                if (throws) {
                    throw std::runtime_error(label + " failed");
                }
                // Slow to finish, so that a failure passed on before the
                // others have finished is likely to be seen; a correct
                // entry passes however long this takes.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Counted after the sleep, so an entry that returned too early would probably be
                // seen with a count below 2.
                ++finished;
                // A failed meeting becomes a null report, which leaves the caller without a set.
                return met ? std::make_unique<made_t>() : nullptr;
            };
    }
};

// Reports of the samples kind: only their destruction matters here.
class fake_samples_report_t final : public report::samples_report_base_t {
public:
    fake_samples_report_t() : samples_report_base_t({}) {}
    // Throwing turns an unexpected use of the fake into a visible failure.
    const report::profile_metadata_t& get_symbol_source() const override { throw std::logic_error("unused"); }
    const images::image_map_t& get_image_map() const override { throw std::logic_error("unused"); }
    bool has_no_data() const override { return true; }
    std::set<profile::profiling_report_group_t> get_available_report_groups() const override { return {}; }
    report::samples_report_group_t* get_report_group(profile::profiling_report_group_t) override { return nullptr; }
    const report::samples_report_group_t* get_report_group(profile::profiling_report_group_t) const override
    {
        return nullptr;
    }
};

constexpr analysis_options_t all_three{.samples_report = true, .spe_report = true, .cam_report = true};

TEST(generate_reports_concurrency, the_three_kinds_run_at_once_and_each_completes_its_monitor_once)
{
    three_kinds_t f;
    const report_generators_t generators{
        f.generator<report::samples_report_base_t, fake_samples_report_t>("samples"),
        f.generator<report::samples_report_base_t, fake_samples_report_t>("spe"),
        f.generator<report::cam_report_t, fake_cam_report_t>("cam"),
    };
    const auto set = generate_reports(all_three, *f.result, *f.database, f.cancellation, f.executor, generators);
    ASSERT_NE(set, nullptr) << "all three met while running";
    EXPECT_NE(set->samples_report, nullptr);
    EXPECT_NE(set->spe_report, nullptr);
    EXPECT_NE(set->cam_report, nullptr);
    // Comparing the whole map rules out further labels as well as missing or repeated completions.
    EXPECT_EQ(f.progress.completed, (std::map<std::string, int>{{"cam", 1}, {"samples", 1}, {"spe", 1}}));
}

TEST(generate_reports_concurrency, a_throwing_cam_task_is_rethrown_after_the_others_finished)
{
    three_kinds_t f;
    const report_generators_t generators{
        f.generator<report::samples_report_base_t, fake_samples_report_t>("samples"),
        f.generator<report::samples_report_base_t, fake_samples_report_t>("spe"),
        f.generator<report::cam_report_t, fake_cam_report_t>("cam", true),
    };
    // Declared outside the macro so that the test can check that the throw left it unassigned.
    std::unique_ptr<report_set_t> set;
    EXPECT_THROW(set = generate_reports(all_three, *f.result, *f.database, f.cancellation, f.executor, generators),
                 std::runtime_error);
    EXPECT_EQ(set, nullptr);
    // The samples and SPE generators; the CAM generator throws before it would be counted.
    EXPECT_EQ(f.finished.load(), 2);
    EXPECT_FALSE(f.cancellation.is_cancelled());
}

} // namespace
} // namespace vantor::analysis
