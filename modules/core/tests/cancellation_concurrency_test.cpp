/*
 * One thread polls a cancellation flag while another writes a plain string and then cancels; the
 * poller reads the string only after it has seen the flag.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/executors/cancellation_predicate.hpp"

namespace vantor {
namespace {

TEST(cancellation, a_poller_sees_the_flag_and_what_was_written_before_it)
{
    cancellation_predicate_t predicate;
    std::string reason; // plain data: only the flag's ordering publishes it
    std::string seen;
    std::thread poller([&] {
        while (!predicate.is_cancelled()) {
            std::this_thread::yield();
        }
        seen = reason;
    });
    reason = "capture is damaged";
    predicate.cancel();
    poller.join();
    EXPECT_EQ(seen, "capture is damaged");
    // A second cancel is allowed and leaves the flag set.
    predicate.cancel();
    EXPECT_TRUE(predicate.is_cancelled());
}

} // namespace
} // namespace vantor
