#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "data-source/perfetto/trace_packet_parser.hpp"

namespace vantor::ds::perfetto {

// A packet and where it ended in the whole stream.
struct fed_packet_t {
    trace_packet_t packet;
    std::size_t end = 0;

    friend bool operator==(const fed_packet_t&, const fed_packet_t&) = default;
};

// Feeds the stream to one parser in the chunks that the cut positions
// (ascending) make, calling parse again with each rest as the processor
// does, and checks every call's contract: the rest is the tail of the call's
// input, and a call without a packet took all of it.
inline std::vector<fed_packet_t> feed_in_chunks(std::span<const std::uint8_t> stream,
                                                const std::vector<std::size_t>& cuts)
{
    trace_packet_parser_t parser;
    std::vector<fed_packet_t> packets;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
        const auto chunk = stream.subspan(begin, end - begin);
        auto input = chunk;
        while (!input.empty()) {
            const auto result = parser.parse(input);
            EXPECT_EQ(result.rest.data() + result.rest.size(), input.data() + input.size());
            EXPECT_LE(result.rest.size(), input.size());
            if (result.packet) {
                packets.push_back({*result.packet, end - result.rest.size()});
            } else {
                EXPECT_TRUE(result.rest.empty());
            }
            input = result.rest;
        }
        begin = end;
    }
    return packets;
}

inline std::vector<fed_packet_t> feed_whole(std::span<const std::uint8_t> stream)
{
    return feed_in_chunks(stream, {});
}

inline std::vector<fed_packet_t> feed_byte_by_byte(std::span<const std::uint8_t> stream)
{
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < stream.size(); ++i) {
        cuts.push_back(i);
    }
    return feed_in_chunks(stream, cuts);
}

} // namespace vantor::ds::perfetto
