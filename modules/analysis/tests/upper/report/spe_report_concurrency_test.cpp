// SPE generation and loading with several workers: eight thread streams on
// four workers share the tracker, the image maps and the report writer while
// generating, and merge their counters once each while loading; the result
// does not depend on the schedule and the totals are the sum of the rows.

#include <gtest/gtest.h>

#include "spe_report_fixture.hpp"

namespace vantor::analysis::report {
namespace {

using testing::spe_capture_sample_t;

TEST(spe_report_concurrency, eight_streams_on_four_workers_generate_and_load_the_same_report)
{
    testing::spe_capture_t spe;
    std::vector<spe_capture_sample_t> samples;
    // Thread and CPU both follow i % 8 and the pc follows i % 4, so each thread stays on one CPU
    // and one pc for its 100 samples. Threads 45 and 49 (i % 8 of 3 and 7) are the ones that lie
    // in libother.so.
    const std::uint64_t pcs[] = {0x1010, 0x1208, 0x1020, 0x1040};
    for (std::int64_t i = 0; i < 800; ++i) {
        spe_capture_sample_t sample;
        sample.timestamp = i;
        sample.thread = unique_thread_id_t{42 + static_cast<std::uint64_t>(i % 8)};
        sample.cpu = static_cast<std::uint32_t>(i % 8);
        sample.pc = pcs[i % 4];
        sample.image = i % 4 == 3 ? 1 : 0;
        sample.payload.counters = {{0, static_cast<std::uint16_t>(i % 50)}};
        sample.payload.operation_type = {1, static_cast<std::uint8_t>(i % 2)};
        sample.payload.present_fields = codec::spe_present_operation_type;
        samples.push_back(sample);
    }
    spe.write(samples, true);
    // A pool of four workers for eight streams. The fixture's generate() would run on the
    // capture's own executor, so the generator is called directly below.
    simple_thread_executor_t executor(spe.capture.factory, 4);
    cancellation_predicate_t cancellation;
    const auto report = spe_report_generator_t::generate_report(
        spe.capture.factory, executor, cancellation, spe.capture.options, *spe.capture.result, *spe.capture.capture,
        spe.capture.model.const_map, spe.capture.model.wrapper);
    ASSERT_NE(report, nullptr);

    testing::quiet_steps_t progress;
    time_and_thread_filter_t filter;
    filter.threads = spe.capture.more_threads;
    for (const auto group_key : {testing::spe_all_cpus, testing::spe_per_cluster}) {
        const auto* group = report->get_report_group(group_key);
        ASSERT_NE(group, nullptr);
        // Declared per group, because rows are compared only within one group: round one sets the
        // reference and the two later rounds have to match it.
        std::optional<column_data_accumulator_t::rows_t> first_rows;
        for (int round = 0; round < 3; ++round) {
            const auto data =
                group->load_sample_data(executor, progress, cancellation, filter, {true, false, true}, {});
            ASSERT_TRUE(data.has_value());
            // A row has a value for each total, so adding the rows column by column has to give
            // the totals. A total merged twice or dropped while the rows are intact would break
            // the equality.
            std::vector<counter_value_t> sum(data->columns.totals.size());
            for (const auto& [uid, row] : data->columns.rows) {
                for (std::size_t i = 0; i < sum.size(); ++i) {
                    sum[i] += row[i];
                }
            }
            EXPECT_EQ(sum, data->columns.totals);
            // The per-cluster group has a block of num_raw_spe_columns columns for each cluster,
            // and the first column of a block counts its samples. CPUs 0-3 and 4-7 take 400
            // samples each, so both first columns are needed to reach 800.
            const std::size_t clusters = group_key == testing::spe_all_cpus ? 1 : 2;
            std::int64_t counted = 0;
            for (std::size_t c = 0; c < clusters; ++c) {
                counted += data->columns.totals.at(c * num_raw_spe_columns).value;
            }
            EXPECT_EQ(counted, 800);
            EXPECT_EQ(data->call_stacks->roots.size(), 8u) << "one (cpu, thread) per stream";
            if (!first_rows) {
                first_rows = data->columns.rows;
            } else {
                EXPECT_EQ(data->columns.rows, *first_rows);
            }
        }
    }
}

} // namespace
} // namespace vantor::analysis::report
