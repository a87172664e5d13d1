#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "core/warning_tracker.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::db {
namespace {

// Stages keep raising warnings while warnings.xml is written: the writer's
// copy is one consistent set (ThreadSanitizer checks the locking).
TEST(warnings_metadata_concurrency, the_writer_copies_under_the_trackers_lock)
{
    warning_tracker_t tracker;
    std::atomic<bool> stop{false};
    std::vector<std::thread> raisers;
    for (int t = 0; t < 3; ++t) {
        raisers.emplace_back([&tracker, &stop, t] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                tracker.add_warning("thread " + std::to_string(t), std::to_string(i % 500), warning_severity_t::low,
                                    warning_category_t::threads);
            }
        });
    }
    testing::temporary_directory_t directory;
    for (int round = 0; round < 20; ++round) {
        write::warnings_metadata_writer_t writer;
        writer.add_warnings(tracker);
        writer.save(directory.path());
        const auto written = read::read_warnings_metadata(directory.path());
        // Warnings are only ever added: what was written is still there.
        const auto now = tracker.with_warnings([](const std::set<warning_t>& warnings) { return warnings; });
        for (const auto& warning : written) {
            ASSERT_TRUE(now.contains(warning));
        }
    }
    stop = true;
    for (auto& raiser : raisers) {
        raiser.join();
    }
}

} // namespace
} // namespace vantor::analysis::db
