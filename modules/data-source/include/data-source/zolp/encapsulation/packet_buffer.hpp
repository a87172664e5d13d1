#pragma once

// Framing of a zolp packet stream that arrives in frames cut anywhere: whole
// packets go to the consumer straight from the frame; only the tail of one
// incomplete packet (or header) waits between frames.

#include <cstdint>
#include <span>
#include <vector>

#include "core/types/byte_order.hpp"
#include "data-source/zolp/encapsulation/packet_header.hpp"

namespace vantor::ds::zolp::encapsulation {

// What the stream's packets go to.
class zolp_packet_consumer_t {
public:
    virtual ~zolp_packet_consumer_t() = default;
    // The byte order in which the next header is to be read.
    virtual byte_order_t get_byte_order() = 0;
    // One complete packet; payload is exactly its data. True stops the
    // stream: nothing after this packet is read, now or later.
    virtual bool consume_packet(const header_t& header, std::span<const std::uint8_t> payload) = 0;
};

class packet_buffer_t;

// Hands every complete packet at the front of bytes to the consumer and
// returns what is left: an incomplete packet or header, or nothing once the
// stream stopped or all bytes were used.
std::span<const std::uint8_t> consume_packets(packet_buffer_t& buffer, std::span<const std::uint8_t> bytes,
                                              zolp_packet_consumer_t& consumer);

class packet_buffer_t {
public:
    // join, consume_packets, retain; nothing at all once stopped.
    void consume(std::span<const std::uint8_t> frame, zolp_packet_consumer_t& consumer);

    // The bytes to parse: the frame itself when nothing is pending, else the
    // pending bytes with the frame appended. The pending bytes grow
    // geometrically and only by bytes received, never by a length read from
    // a header, so a huge packet costs linear time and its own size.
    std::span<const std::uint8_t> join(std::span<const std::uint8_t> frame);
    // Keeps rest, which is what consume_packets left of the span join gave.
    void retain(std::span<const std::uint8_t> rest);

    bool stopped() const noexcept { return stopped_; }
    void set_stopped() noexcept { stopped_ = true; }
    // Bytes of an incomplete packet waiting for the next frame.
    std::span<const std::uint8_t> pending() const noexcept { return pending_; }

private:
    std::vector<std::uint8_t> pending_;
    bool stopped_ = false;
};

} // namespace vantor::ds::zolp::encapsulation
