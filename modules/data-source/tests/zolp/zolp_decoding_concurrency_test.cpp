/*
 * Decodes one channel in frames of 3 and of 4096 bytes, first serially and then on two threads at
 * once, and compares the totals. Each decode call owns its buffer and consumer, so the threads
 * share just the channel, which they read without changing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "data-source/zolp/encapsulation/packet_buffer.hpp"
#include "testing/zolp_decoding_consumer.hpp"
#include "testing/zolp_writer.hpp"

namespace vantor::ds::zolp {
namespace {

struct result_t {
    std::size_t messages = 0;
    std::size_t samples = 0;
    std::size_t image_bytes = 0;
    friend bool operator==(const result_t&, const result_t&) = default;
};

// frame_size must not be zero, or the loop would never advance. The last frame is cut to the bytes
// left.
result_t decode(const std::vector<std::uint8_t>& channel, std::size_t frame_size)
{
    encapsulation::packet_buffer_t buffer;
    vantor::testing::zolp_decoding_consumer_t consumer;
    consumer.add_configured_counter("KOV_Dulra-GPU_ACTIVE", 1);
    for (std::size_t at = 0; at < channel.size(); at += frame_size) {
        buffer.consume(std::span(channel).subspan(at, std::min(frame_size, channel.size() - at)), consumer);
    }
    return {consumer.messages(), consumer.counts().counter_samples, consumer.counts().image_bytes};
}

// The decoders keep no state outside their objects: channels decoded on two
// threads at once give what they give one after the other.
TEST(zolp_decoding_concurrency, two_channels_on_two_threads_match_serial_runs)
{
    const auto channel = vantor::testing::zolp::example_channel();
    const result_t serial_small = decode(channel, 3);
    const result_t serial_large = decode(channel, 4096);
    result_t small, large;
    // Each thread writes its own result, and both are joined before the results are read.
    std::thread first([&] { small = decode(channel, 3); });
    std::thread second([&] { large = decode(channel, 4096); });
    first.join();
    second.join();
    EXPECT_EQ(small, serial_small);
    EXPECT_EQ(large, serial_large);
    EXPECT_EQ(small, large);
    // Rules out results that match merely because nothing was decoded.
    EXPECT_GT(small.messages, 0u);
}

} // namespace
} // namespace vantor::ds::zolp
