/*
 * Resolves a fixed list of counter names on the main thread, then lets eight threads resolve the
 * same list at once and compares their descriptor pointers with that first answer. A miss is
 * stored as null, so threads must agree on misses too.
 */
#include "analysis/metrics/metric_lookup.hpp"
#include "analysis/metrics/metric_sets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vantor::analysis::metrics {
namespace {

// The catalogue is read by every report thread at once without a lock: the
// lookups must neither race nor disagree.
TEST(metric_catalogue_concurrency, lookups_from_many_threads_agree)
{
    std::vector<std::string> names;
    std::vector<const metric_descriptor_t*> expected;
    for (const auto& counter_set : counter_sets) {
        for (std::string_view metric : {"ipc", "cpi", "frontend_bound_0_3", "retiring_0_0", "l1d_cache_mpki_common"}) {
            names.push_back(std::string(counter_set.name) + "_metric_" + std::string(metric));
            const auto result = find_metric_for_counter(names.back());
            expected.push_back(result ? result->descriptor : nullptr);
        }
    }

    constexpr int thread_count = 8;
    // Sized before the first thread starts; each thread writes only its own element, so results
    // need no lock.
    std::vector<std::vector<const metric_descriptor_t*>> seen(thread_count);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < thread_count; ++thread) {
        // The index is captured by value because the loop goes on changing it.
        threads.emplace_back([&, thread] {
            for (int round = 0; round < 20; ++round) {
                // Leaves one round's results, in the order of names, for the comparison.
                seen[thread].clear();
                for (const auto& name : names) {
                    const auto result = find_metric_for_counter(name);
                    seen[thread].push_back(result ? result->descriptor : nullptr);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& results : seen) {
        EXPECT_EQ(results, expected);
    }
}

} // namespace
} // namespace vantor::analysis::metrics
