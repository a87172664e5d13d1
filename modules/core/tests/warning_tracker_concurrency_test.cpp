/*
 * Adds equal and distinct warnings to one tracker from four threads at once. The 800 adds cover
 * 100 texts in two categories, each combination added four times, so exactly 200 must remain once
 * the threads are joined.
 */
#include "core/warning_tracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vantor {
namespace {

TEST(warning_tracker, concurrent_adds_lose_nothing)
{
    warning_tracker_t tracker;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&tracker, t] {
            for (int i = 0; i < 200; ++i) {
                tracker.add_warning("title", std::to_string(i % 100), warning_severity_t::high,
                                    static_cast<warning_category_t>(t % 2));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(tracker.take_all().size(), 200u);
}

} // namespace
} // namespace vantor
