/*
 * Parses a stored trace and holds the result against a listing that a separate protobuf
 * implementation read from the same bytes. The stream is fed whole, byte by byte and in 40 rounds
 * of random chunks, and expect_listed compares end offsets and fields after each feeding, so where
 * the input is cut must not matter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

#include "fixture_bytes.hpp"
#include "perfetto/trace_packet_feed.hpp"
#include "perfetto/trace_packet_json.hpp"

namespace vantor::ds::perfetto {
namespace {

// The trace make_service_trace.py wrote with python3-protobuf, and its list
// of packets: byte range and the fields python-protobuf reads back.
struct service_trace_t {
    std::vector<std::uint8_t> stream;
    nlohmann::json packets;
};

service_trace_t load_service_trace()
{
    service_trace_t trace;
    trace.stream = read_fixture_bytes(fixture_directory("perfetto") / "service_trace.bin");
    std::ifstream listing(fixture_directory("perfetto") / "service_trace.json");
    trace.packets = nlohmann::json::parse(listing);
    return trace;
}

void expect_listed(const service_trace_t& trace, const std::vector<fed_packet_t>& packets, const std::string& how)
{
    // The sizes must agree before the loop, which indexes the listing by packet number. A failed
    // ASSERT leaves just this helper, so the caller goes on to its next feeding.
    ASSERT_EQ(packets.size(), trace.packets.size()) << how;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& listed = trace.packets[i];
        ASSERT_EQ(packets[i].end, listed.at("end").get<std::size_t>()) << how << ", packet " << i;
        ASSERT_EQ(to_json(packets[i].packet), listed.at("fields")) << how << ", packet " << i;
    }
}

TEST(perfetto_service_trace, packets_as_python_protobuf_reads_them)
{
    const auto trace = load_service_trace();
    ASSERT_FALSE(trace.stream.empty());
    ASSERT_GT(trace.packets.size(), 200u);
    // The listing has to reach the last byte of the stream, so no tail goes unlisted.
    ASSERT_EQ(trace.packets.back().at("end").get<std::size_t>(), trace.stream.size());

    expect_listed(trace, feed_whole(trace.stream), "whole");
    expect_listed(trace, feed_byte_by_byte(trace.stream), "byte by byte");

    std::mt19937_64 random(20220613);
    for (int round = 0; round < 40; ++round) {
        // Cuts as frames of a capture make them: a few, or many, anywhere.
        const std::size_t count = std::uniform_int_distribution<std::size_t>(1, round % 2 == 0 ? 8 : 400)(random);
        std::vector<std::size_t> cuts;
        std::uniform_int_distribution<std::size_t> position(0, trace.stream.size());
        for (std::size_t i = 0; i < count; ++i) {
            cuts.push_back(position(random));
        }
        // feed_in_chunks subtracts neighbouring cuts as unsigned values and so needs them
        // ascending. Equal cuts make empty chunks, which it skips.
        std::sort(cuts.begin(), cuts.end());
        expect_listed(trace, feed_in_chunks(trace.stream, cuts), "round " + std::to_string(round));
    }
}

} // namespace
} // namespace vantor::ds::perfetto
