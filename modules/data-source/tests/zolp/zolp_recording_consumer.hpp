#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data-source/zolp/encapsulation/packet_buffer.hpp"

namespace vantor::ds::zolp::encapsulation {

// Records every packet it is handed; asks to stop at the packet numbered
// stop_at (0-based) when set.
class recording_consumer_t final : public zolp_packet_consumer_t {
public:
    struct packet_t {
        header_t header;
        std::vector<std::uint8_t> payload;
        friend bool operator==(const packet_t&, const packet_t&) = default;
    };

    byte_order_t order = byte_order_t::little_endian;
    std::optional<std::size_t> stop_at;
    std::vector<packet_t> packets;

    byte_order_t get_byte_order() override { return order; }
    bool consume_packet(const header_t& header, std::span<const std::uint8_t> payload) override
    {
        packets.push_back({header, {payload.begin(), payload.end()}});
        return stop_at && packets.size() == *stop_at + 1;
    }
};

// The packets of a stream fed in frames of the given sizes (the last size
// repeats), and the bytes left pending.
inline std::vector<recording_consumer_t::packet_t>
consume_in_frames(std::span<const std::uint8_t> stream, std::size_t frame_size, std::size_t* pending = nullptr)
{
    packet_buffer_t buffer;
    recording_consumer_t consumer;
    for (std::size_t at = 0; at < stream.size(); at += frame_size) {
        buffer.consume(stream.subspan(at, std::min(frame_size, stream.size() - at)), consumer);
    }
    if (pending) {
        *pending = buffer.pending().size();
    }
    return consumer.packets;
}

} // namespace vantor::ds::zolp::encapsulation
