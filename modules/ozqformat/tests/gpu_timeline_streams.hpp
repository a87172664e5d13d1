#pragma once

// The channel bytes of a small GPU timeline: a "PERFETTO" stream that
// interns a graphics context and a "fragment" stage, then has three render
// stages on it 1000 to 1002 ns after a base time; and a "DULRA_GPU_TIMELINE"
// stream with a header, a submit at 900 ns, a render pass with one
// attachment and a frame at 950 ns.

#include <cstdint>
#include <vector>

#include "testing/protobuf_writer.hpp"

namespace vantor::ozqformat::test {

inline std::vector<std::uint8_t> perfetto_stream(std::uint64_t base = 0)
{
    using ::vantor::testing::protobuf_writer_t;
    std::vector<std::uint8_t> stream;
    const auto add = [&](const protobuf_writer_t& packet) {
        const auto frame = ::vantor::testing::perfetto_packet_frame(packet.data());
        stream.insert(stream.end(), frame.begin(), frame.end());
    };
    add(protobuf_writer_t().varint(10, 1).varint(13, 3).message(
        12, protobuf_writer_t()
                .message(23, protobuf_writer_t().varint(1, 42).varint(2, 100).varint(3, 2))
                .message(24, protobuf_writer_t().varint(1, 1).string(2, "fragment"))));
    for (std::uint64_t i = 0; i < 3; ++i) {
        add(protobuf_writer_t()
                .varint(10, 1)
                .varint(8, base + 1000 + i)
                .varint(58, 5)
                .message(53, protobuf_writer_t()
                                 .varint(1, 7 + i)
                                 .varint(5, 42)
                                 .varint(11, 0xFFFFFFFFFFFFFFFF)
                                 .varint(13, 1)
                                 .varint(14, 1)));
    }
    return stream;
}

inline std::vector<std::uint8_t> tessly_stream(std::uint64_t base = 0)
{
    using ::vantor::testing::protobuf_writer_t;
    std::vector<std::uint8_t> stream;
    const auto add = [&](const protobuf_writer_t& record) {
        const auto frame = ::vantor::testing::tessly_record_frame(record.data());
        stream.insert(stream.end(), frame.begin(), frame.end());
    };
    add(protobuf_writer_t().message(1, protobuf_writer_t()));
    add(protobuf_writer_t().message(4, protobuf_writer_t().varint(1, base + 900).varint(3, 4)));
    add(protobuf_writer_t().message(
        5, protobuf_writer_t().varint(1, 11).message(
               7, protobuf_writer_t().varint(1, 1).varint(2, 2).varint(3, 1).varint(4, 0).varint(5, 1))));
    add(protobuf_writer_t().message(3, protobuf_writer_t().varint(1, 1).varint(3, base + 950)));
    return stream;
}

} // namespace vantor::ozqformat::test
