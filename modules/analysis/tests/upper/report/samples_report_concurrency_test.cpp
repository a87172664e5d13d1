// Generation and loading with several workers: every thread stream's task
// runs at once, shares the mapper, the tracker and the report writer, and
// merges its accumulators once; the result does not depend on the schedule.

#include <gtest/gtest.h>

#include "analysis/report/samples_data.hpp"
#include "samples_report_fixture.hpp"

namespace vantor::analysis::report {
namespace {

using testing::capture_sample_t;

TEST(samples_report_concurrency, many_threads_generate_and_load_the_same_report)
{
    testing::samples_capture_t c;
    // Eight thread streams, so tasks meet new symbols and columns at once.
    std::vector<capture_sample_t> samples;
    std::set<unique_thread_id_t> threads;
    const std::uint64_t addresses[] = {0x1010, 0x1208, 0x1020, 0x1230};
    for (std::int64_t i = 0; i < 400; ++i) {
        const unique_thread_id_t thread{42 + static_cast<std::uint64_t>(i % 8)};
        threads.insert(thread);
        samples.push_back({i, thread, {{addresses[i % 4], 0}, {0x1010, 0}, {0x1040, 1}}});
    }
    c.write(samples);
    simple_thread_executor_t executor(c.factory, 4);
    cancellation_predicate_t cancellation;
    const auto report = samples_report_generator_t::generate_report(
        c.factory, executor, cancellation, c.options, *c.result, *c.capture, c.model.const_map, c.model.wrapper);
    ASSERT_NE(report, nullptr);

    struct steps_t final : progress_monitor_t<simple_progress_step_t> {
        void set_step(simple_progress_step_t, std::uint64_t, std::uint64_t) override {}
        void set_step_progress(std::uint64_t, std::uint64_t) override {}
        void complete() override {}
        void warning(std::string_view) override {}
    } progress;
    const auto* group = report->get_report_group(profile::profiling_report_group_t{2});
    ASSERT_NE(group, nullptr);
    std::optional<column_data_accumulator_t::rows_t> first_rows;
    for (int round = 0; round < 3; ++round) {
        const auto data =
            group->load_sample_data(executor, progress, cancellation, {threads}, {false, false, true}, {});
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(data->columns.totals.at(0).value, 400);
        EXPECT_EQ(data->call_stacks->roots.size(), 8u);
        if (!first_rows) {
            first_rows = data->columns.rows;
        } else {
            EXPECT_EQ(data->columns.rows, *first_rows);
        }
    }
}

} // namespace
} // namespace vantor::analysis::report
