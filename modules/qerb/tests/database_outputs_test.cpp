#include "qerb/analysis/database_outputs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "analysis/model/generic_process_model.hpp"
#include "qerb/analysis/consumers/process_tree_collector.hpp"
#include "support/qerb_test_support.hpp"
#include "support/recording_consumers.hpp"

namespace vantor::qerb::analysis {
namespace {

using ::testing::UnorderedElementsAreArray;
using namespace vantor::testing::qerb;

// (upid, pid, process name, utid, tid, kernel, idle, thread name, start, end)
using row_t = std::tuple<std::uint64_t, std::uint32_t, std::string, std::uint64_t, std::uint32_t, bool, bool,
                         std::string, std::int64_t, std::int64_t>;

std::vector<row_t> rows_of(const vantor::analysis::model::generic_process_model_t& model,
                           const process_tree_collector_t& collector)
{
    std::vector<row_t> rows;
    for (std::uint64_t utid = 0; utid <= collector.highest_thread_unique_id() + 1; ++utid) {
        const auto [upid, thread] = model.find_thread(unique_thread_id_t{utid});
        if (thread == nullptr) {
            continue;
        }
        const auto* process = model.find_process(upid);
        rows.emplace_back(static_cast<std::uint64_t>(upid), process->pid, process->name, utid, thread->tid,
                          thread->kernel, thread->idle, thread->name, thread->start, thread->end);
    }
    return rows;
}

// Context switch records through the collector, then the model: level-0
// records of process 0 are left out, nonzero levels make "kernel", names
// come from the map or are "Unknown", and idle shows only when seen.
TEST(QerbProcessModelTest, ProcessesAndThreadsFromTheCollector)
{
    for (const bool idle : {false, true}) {
        recording_scheduler_t scheduler;
        process_tree_collector_t collector(scheduler);
        collector.thread_id_map() = {{10, {10, "server"}}, {11, {10, "worker"}}, {20, {20, ""}}};
        collector.set_core(0);
        collector.on_timestamp_record(100, to_record(timestamp_bytes(1)));
        if (idle) { // two timestamps without an instruction between
            collector.on_timestamp_record(150, to_record(timestamp_bytes(2)));
        }
        const auto context_switch = [&](std::uint8_t flags, std::uint64_t pid, std::uint64_t tid) {
            collector.on_instruction_record(100, to_record(instruction_bytes(0)));
            collector.on_context_switch_record(100, to_record(context_switch_bytes(flags, pid, tid)));
        };
        context_switch(0xC0, 10, 11); // named thread of a named process
        context_switch(0xC0, 20, 21); // unnamed thread, process entry without name
        context_switch(0xC0, 0, 5);   // process 0 at level 0: left out
        context_switch(0xC1, 0, 6);   // process 0 at level 1: kernel
        context_switch(0xC0, 30, 30); // unknown process
        collector.on_instruction_record(100, to_record(instruction_bytes(0)));
        collector.end_of_batch();

        const auto model = build_qerb_process_model(collector, {1000, 2000});
        // Highest utid 31: idle process 32, processes from 33 + pid.
        std::vector<row_t> expected = {
            {43, 10, "server", 12, 11, false, false, "worker", 1000, 2000},
            {53, 20, "Unknown", 22, 21, false, false, "Unknown", 1000, 2000},
            {33, 0, "kernel", 7, 6, true, false, "kernel", 1000, 2000},
            {63, 30, "Unknown", 31, 30, false, false, "Unknown", 1000, 2000},
        };
        if (idle) {
            expected.push_back({32, 0, "idle", 0, 0, false, true, "idle", 1000, 2000});
        }
        EXPECT_THAT(rows_of(model, collector), UnorderedElementsAreArray(expected)) << "idle " << idle;
    }
}

} // namespace
} // namespace vantor::qerb::analysis
