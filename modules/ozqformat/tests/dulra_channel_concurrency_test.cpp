#include <gtest/gtest.h>

#include <thread>

#include "dulra_test_support.hpp"
#include "testing/zolp_writer.hpp"

namespace vantor::ozqformat::external {
namespace {

// Nothing of a channel's decoding or of its VM's generator is shared between
// generations: two on two threads give what each gives alone.
TEST(dulra_channel_concurrency, two_channels_on_two_threads_match_serial_runs)
{
    const test::bytes_t channel = testing::zolp::example_channel();
    const test::channel_run_t serial(channel);
    const test::channel_run_t serial_cut(channel, 5);
    std::unique_ptr<test::channel_run_t> first, second;
    std::thread a([&] { first = std::make_unique<test::channel_run_t>(channel); });
    std::thread b([&] { second = std::make_unique<test::channel_run_t>(channel, 5); });
    a.join();
    b.join();
    EXPECT_EQ(first->lines, serial.lines);
    EXPECT_EQ(second->lines, serial_cut.lines);
    EXPECT_EQ(serial.lines, serial_cut.lines);
}

} // namespace
} // namespace vantor::ozqformat::external
