/*
 * Decodes an example channel through a packet buffer into a consumer and checks that the way the
 * bytes are split into frames does not change the result. decode_in_frames makes a new buffer and
 * consumer for each run and sums the run up as an outcome_t, so runs can be compared as values.
 * The first test compares split runs with an unsplit one; the second damages copies of the channel
 * and checks how decoding fails and how much it allocates.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "data-source/zolp/encapsulation/packet_buffer.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/zolp_decoding_consumer.hpp"
#include "testing/zolp_writer.hpp"

namespace vantor::ds::zolp {
namespace {

namespace writer = vantor::testing::zolp;
using vantor::testing::zolp_decoding_consumer_t;
using writer::bytes_t;

struct outcome_t {
    zolp_decoding_consumer_t::counts_t counts;
    std::size_t messages = 0;
    std::size_t pending = 0;

    // A field missing from the tie list would go uncompared. The tuples hold references into a and
    // b, which outlive the comparison.
    friend bool operator==(const outcome_t& a, const outcome_t& b)
    {
        const auto tie = [](const outcome_t& o) {
            const auto& c = o.counts;
            return std::tie(c.packets, c.stream_infos, c.counter_samples, c.images, c.image_bytes, c.warnings,
                            c.timeline_pieces, o.messages, o.pending);
        };
        return tie(a) == tie(b);
    }
};

void configure(zolp_decoding_consumer_t& consumer)
{
    consumer.add_configured_counter("KOV_Dulra-GPU_ACTIVE", 1);
    consumer.add_configured_counter("KOV_Dulra-JS0_ACTIVE", 2);
}

outcome_t decode_in_frames(std::span<const std::uint8_t> channel, const std::vector<std::size_t>& cuts)
{
    encapsulation::packet_buffer_t buffer;
    zolp_decoding_consumer_t consumer;
    configure(consumer);
    std::size_t at = 0;
    // Cuts must ascend and stay within the channel, or cut - at wraps around. Cuts {3, 10} give
    // frames [0, 3), [3, 10) and the rest; no cuts give a single frame.
    for (const std::size_t cut : cuts) {
        buffer.consume(channel.subspan(at, cut - at), consumer);
        at = cut;
    }
    buffer.consume(channel.subspan(at), consumer);
    return {consumer.counts(), consumer.messages(), buffer.pending().size()};
}

TEST(zolp_channel, the_example_channel_decodes_alike_however_it_is_framed)
{
    const bytes_t channel = writer::example_channel();
    const outcome_t whole = decode_in_frames(channel, {});
    EXPECT_EQ(whole.counts.stream_infos, 1u);
    EXPECT_EQ(whole.counts.images, 1u);
    EXPECT_EQ(whole.counts.image_bytes, 32u + 64u);
    EXPECT_GT(whole.counts.counter_samples, 4u);
    EXPECT_GT(whole.messages, 80u);
    EXPECT_EQ(whole.counts.warnings, 0u);
    EXPECT_EQ(whole.pending, 0u);

    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < channel.size(); ++i) {
        every_byte.push_back(i);
    }
    EXPECT_EQ(decode_in_frames(channel, every_byte), whole);
    // Two frames: every cut through the stream's first packets, then a prime
    // stride through the rest (each cut re-decodes the whole channel).
    for (std::size_t cut = 1; cut < channel.size(); cut += cut < 400 ? 1 : 17) {
        // Tries cuts 1 to 400 one by one, then 417, 434 and so on, stopping at the first mismatch.
        ASSERT_EQ(decode_in_frames(channel, {cut}), whole) << "cut at " << cut;
    }
}

// Fixed-seed mutations of the example channel, fed in random frames: every
// run ends normally or with the decoders' own exceptions, and no length read
// from the bytes sizes an allocation.
TEST(zolp_channel, mutated_channels_fail_cleanly)
{
    ASSERT_TRUE(vantor::testing::allocation_guard_t::available());
    const bytes_t original = writer::example_channel();
    // Plain remainders of this engine are used instead of library distributions, whose results may
    // differ between implementations.
    std::mt19937_64 random(20240611);
    std::size_t failures = 0;
    std::size_t largest = 0;
    for (int round = 0; round < 1500; ++round) {
        bytes_t channel = original;
        // One to four writes, which may hit the same place or store the value already there, so a
        // round can leave the channel intact.
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) {
            const std::size_t at = random() % channel.size();
            // Length and count fields get the values that hurt most.
            switch (random() % 3) {
            case 0:
                channel[at] = 0xFF;
                break;
            case 1:
                channel[at] = 0x00;
                break;
            default:
                channel[at] = static_cast<std::uint8_t>(random());
                break;
            }
        }
        if (random() % 4 == 0) {
            // Drops at least one byte and may leave none; the cut list is then empty and a single
            // empty frame is fed.
            channel.resize(random() % channel.size());
        }
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            at += 1 + random() % 700;
            if (at >= channel.size()) {
                break;
            }
            cuts.push_back(at);
        }
        // Created after the channel copy and the cuts, so its lifetime spans the decoding and not
        // their setup.
        vantor::testing::allocation_guard_t guard;
        try {
            decode_in_frames(channel, cuts);
        } catch (const codec_exception_t&) {
            ++failures;
        } catch (const assertion_failure_t&) {
            ++failures;
        }
        largest = std::max(largest, guard.largest_allocation());
    }
    // Shows that some mutations did reach the error paths.
    EXPECT_GT(failures, 0u);
    EXPECT_LT(largest, std::size_t{1} << 20);
}

} // namespace
} // namespace vantor::ds::zolp
