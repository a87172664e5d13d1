/*
 * Checks which generators generate_reports runs, what it passes to them, and when it returns a
 * set, returns null or throws. The fixture prepares a capture with an almost empty database and
 * makes generators that record their arguments in a generator_call_t and return a fake report.
 * Tests call run() and then look at three kinds of evidence: the recorded calls, the returned set,
 * and a counter of destroyed reports that shows whether produced reports were freed. The records
 * are plain data written inside the tasks, so they are read only after run() has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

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

namespace vantor::analysis {
namespace {

using report::samples_report_base_t;

// A report that only counts its destruction.
class fake_report_t final : public samples_report_base_t {
public:
    // Keeps a reference to the counter, which must therefore outlive the report.
    explicit fake_report_t(std::atomic<int>& destroyed) : samples_report_base_t({}), destroyed_(destroyed) {}
    // The counter is atomic because a report may be destroyed on a different thread from the one
    // that reads the count.
    ~fake_report_t() override { ++destroyed_; }

    // Throws so that a test fails visibly if the code under test reads a report it should merely
    // pass along.
    const report::profile_metadata_t& get_symbol_source() const override { throw std::logic_error("unused"); }
    const images::image_map_t& get_image_map() const override { throw std::logic_error("unused"); }
    bool has_no_data() const override { return true; }
    std::set<profile::profiling_report_group_t> get_available_report_groups() const override { return {}; }
    report::samples_report_group_t* get_report_group(profile::profiling_report_group_t) override { return nullptr; }
    const report::samples_report_group_t* get_report_group(profile::profiling_report_group_t) const override
    {
        return nullptr;
    }

private:
    std::atomic<int>& destroyed_;
};

class fake_cam_report_t final : public report::cam_report_t {};

// What one generator call received.
struct generator_call_t {
    // Addresses are kept, not copies, so a test can check that a generator received the caller's
    // own objects. They start as null, and a result that is still null afterwards shows that the
    // generator did not run.
    const analysis_options_t* options = nullptr;
    const db_generation_result_t* result = nullptr;
    const capture_db_read_root_t* database = nullptr;
    cancellation_predicate_t* cancellation = nullptr;
    // Shares ownership, so the map stays valid for the comparison even if the set is gone.
    std::shared_ptr<const images::const_image_map_t> image_map;
    std::thread::id thread;
};

// A capture whose database holds what the orchestrator reads: no images, no
// jitdump files.
struct orchestrator_fixture_t {
    // The order of members matters: capture takes its path from root and executor uses progress,
    // so both must be built first. Destruction runs in reverse, so root goes last.
    vantor::testing::temporary_directory_t root;
    capture_directory_t capture{root.path()};
    std::unique_ptr<db_generation_result_t> result;
    std::unique_ptr<capture_db_read_root_t> database;
    quiet_progress_monitor_factory_t progress;
    simple_thread_executor_t executor{progress, 4};
    cancellation_predicate_t cancellation;
    // Reports refer to this counter, so a set must be destroyed before the fixture; tests declare
    // the set after it.
    std::atomic<int> destroyed{0};

    orchestrator_fixture_t()
    {
        // Creates the directory first, as both writers save into it.
        std::filesystem::create_directories(capture.db_directory());
        db::write::executable_paths_metadata_writer_t(build_id_t{}).save(capture.db_directory());
        db::write::kernel_symbols_metadata_writer_t().save(capture.db_directory());
        result = make_db_generation_result(capture, {}, {}, {}, {}, false);
        const std::filesystem::path data = root.path() / "data.db";
        // An unnamed stream, closed at the end of the statement, so the file holds its one byte by
        // the time it is mapped below.
        std::ofstream(data) << 'x';
        database = ::vantor::db::read::open_db_root<::vantor::db::db_root_type_key_t>(
            ::vantor::db::read::open_db_page_file(mapped_file_t(data)), {});
    }

    // A generator that records its call and returns a fake report, or null.
    report_generator_t<samples_report_base_t> samples_generator(generator_call_t& call, bool produce = true)
    {
        // call is captured by reference and must live until the run is over; produce is copied.
        return [this, &call, produce](percent_progress_monitor_factory_t&, executor_interface_t&,
                                      cancellation_predicate_t& cancel, const analysis_options_t& options,
                                      const db_generation_result_t& generation, const capture_db_read_root_t& db,
                                      std::shared_ptr<const images::const_image_map_t> image_map,
                                      const images::jitted_code_map_wrapper_t&) {
            // The parameters are references, so taking their addresses yields the objects that
            // generate_reports was given or passes on.
            call = {&options, &generation, &db, &cancel, std::move(image_map), std::this_thread::get_id()};
            // Null stands for a generator that ran but could not make its report.
            return produce ? std::make_unique<fake_report_t>(destroyed) : nullptr;
        };
    }

    std::unique_ptr<report_set_t> run(const analysis_options_t& options, const report_generators_t& generators)
    {
        // Passes options on by reference, which lets a test compare the address a generator saw
        // with its own variable.
        return generate_reports(options, *result, *database, cancellation, executor, generators);
    }
};

TEST(generate_reports, runs_the_requested_generators_as_tasks_with_the_shared_inputs)
{
    orchestrator_fixture_t f;
    generator_call_t samples_call;
    generator_call_t spe_call;
    bool cam_called = false;
    // The slots are samples, SPE and CAM, in that order. The CAM generator is present but not
    // requested, so calling it would be an error; its auto&&... accepts whatever arguments the
    // slot prescribes.
    const report_generators_t generators{f.samples_generator(samples_call), f.samples_generator(spe_call),
                                         [&](auto&&...) {
                                             cam_called = true;
                                             return std::make_unique<fake_cam_report_t>();
                                         }};
    const analysis_options_t options{.samples_report = true, .spe_report = true};

    const std::unique_ptr<report_set_t> set = f.run(options, generators);

    ASSERT_NE(set, nullptr);
    EXPECT_NE(set->samples_report, nullptr);
    EXPECT_NE(set->spe_report, nullptr);
    EXPECT_EQ(set->cam_report, nullptr);
    EXPECT_FALSE(cam_called);
    ASSERT_NE(set->image_map, nullptr);
    for (const generator_call_t* call : {&samples_call, &spe_call}) {
        EXPECT_EQ(call->options, &options);
        EXPECT_EQ(call->result, f.result.get());
        EXPECT_EQ(call->database, f.database.get());
        EXPECT_EQ(call->cancellation, &f.cancellation);
        // Compares shared pointers, so the generators and the set must hold the very same map and
        // not equal copies.
        EXPECT_EQ(call->image_map, set->image_map);
    }
    EXPECT_FALSE(f.cancellation.is_cancelled());
}

TEST(generate_reports, no_requested_kind_gives_a_set_of_three_null_reports)
{
    orchestrator_fixture_t f;
    generator_call_t call;
    // Both slots may share one record because neither generator should run. The null CAM slot does
    // no harm, since that kind is not requested.
    const report_generators_t generators{f.samples_generator(call), f.samples_generator(call), nullptr};

    // Default options request no kind of report. The result is still a set, with its image map
    // built, and not null.
    const std::unique_ptr<report_set_t> set = f.run({}, generators);

    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->samples_report, nullptr);
    EXPECT_EQ(set->spe_report, nullptr);
    EXPECT_EQ(set->cam_report, nullptr);
    EXPECT_NE(set->image_map, nullptr);
    EXPECT_TRUE(set->warnings.empty());
    EXPECT_EQ(call.result, nullptr) << "no generator runs";
}

TEST(generate_reports, a_missing_requested_report_voids_the_set_after_every_task_ran)
{
    struct case_t {
        const char* name;
        analysis_options_t options;
        // Chooses between a report and null, and has an effect only if spe_generator is true and
        // the case requests the SPE report.
        bool spe_produces;
        bool spe_generator;
    };
    // In each case the samples report is requested and made, and a second requested report is
    // missing, once because its generator returns null and twice because the slot is empty. The
    // CAM case fills the SPE slot too, but that generator stays idle as its kind is not requested.
    const case_t cases[] = {
        {"SPE generator returns null", {.samples_report = true, .spe_report = true}, false, true},
        {"no SPE generator in the library", {.samples_report = true, .spe_report = true}, true, false},
        {"no CAM generator in the library", {.samples_report = true, .cam_report = true}, true, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        orchestrator_fixture_t f;
        generator_call_t samples_call;
        generator_call_t spe_call;
        report_generators_t generators{f.samples_generator(samples_call), nullptr, nullptr};
        if (c.spe_generator) {
            generators.spe = f.samples_generator(spe_call, c.spe_produces);
        }

        EXPECT_EQ(f.run(c.options, generators), nullptr);
        EXPECT_NE(samples_call.result, nullptr) << "the samples task ran";
        // Exactly one, since the samples report is the one report produced in each case; a count
        // of 0 would mean that it leaked or is still held.
        EXPECT_EQ(f.destroyed.load(), 1) << "and its report was freed";
        EXPECT_FALSE(f.cancellation.is_cancelled());
    }
}

TEST(generate_reports, a_throwing_task_leaves_after_the_other_task_finished_and_the_callers_flag_clear)
{
    orchestrator_fixture_t f;
    std::atomic<bool> spe_finished{false};
    // The samples task throws at once while the SPE task is still sleeping, so an exception passed
    // on without waiting would most likely find spe_finished false.
    const report_generators_t generators{
        [](auto&&...) -> std::unique_ptr<samples_report_base_t> { throw std::runtime_error("samples failed"); },
        [&](auto&&...) -> std::unique_ptr<samples_report_base_t> {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            spe_finished = true;
            return std::make_unique<fake_report_t>(f.destroyed);
        },
        nullptr};

    // run() throws and returns no set, so the SPE report has to be freed on the way out, which the
    // counter confirms.
    EXPECT_THROW(f.run({.samples_report = true, .spe_report = true}, generators), std::runtime_error);
    EXPECT_TRUE(spe_finished.load());
    EXPECT_EQ(f.destroyed.load(), 1) << "the SPE report, produced but not taken, is freed";
    EXPECT_FALSE(f.cancellation.is_cancelled());
}

TEST(generate_reports, a_cancel_before_the_tasks_gives_no_set_and_no_assertion)
{
    orchestrator_fixture_t f;
    generator_call_t call;
    const report_generators_t generators{f.samples_generator(call), nullptr, nullptr};
    // Set before run(), so the request is already cancelled when the tasks would start.
    f.cancellation.cancel();

    // The requested samples report is missing here too, and the outcome is the same null set; the
    // empty record shows that its generator was not called.
    EXPECT_EQ(f.run({.samples_report = true}, generators), nullptr);
    EXPECT_EQ(call.result, nullptr);
}

} // namespace
} // namespace vantor::analysis
