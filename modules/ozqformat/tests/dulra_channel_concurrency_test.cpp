#include <gtest/gtest.h>

#include <thread>

#include "dulra_capture_support.hpp"
#include "dulra_test_support.hpp"
#include "testing/zolp_writer.hpp"

namespace vantor::ozqformat::external {
namespace {

// Nothing of a channel's decoding or of its VM's generator is shared between
// generations: two on two threads give what each gives alone.
TEST(dulra_channel_concurrency, two_channels_on_two_threads_match_serial_runs)
{
    const test::bytes_t channel = ::vantor::testing::zolp::example_channel();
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

// Whole database generations of a capture with two Dulra channels, through
// both drivers: two at once write what one alone writes.
TEST(dulra_channel_concurrency, two_capture_generations_on_two_threads_match_a_serial_one)
{
    const auto file = ozqformat::test::capture_file(64);
    const auto records_and_cam = [&](const ::vantor::testing::temporary_directory_t& directory) {
        const auto generated = ozqformat::test::generate(directory, file);
        EXPECT_EQ(generated.failure, "");
        return std::vector<std::string>{ozqformat::test::read_text(generated.db / "index.db"),
                                        ozqformat::test::read_text(generated.db / "data.db")};
    };
    ::vantor::testing::temporary_directory_t serial_directory, first_directory, second_directory;
    const auto serial = records_and_cam(serial_directory);
    std::vector<std::string> first, second;
    std::thread a([&] { first = records_and_cam(first_directory); });
    std::thread b([&] { second = records_and_cam(second_directory); });
    a.join();
    b.join();
    EXPECT_EQ(first, serial);
    EXPECT_EQ(second, serial);
}

} // namespace
} // namespace vantor::ozqformat::external
