#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "data-source/perfetto/trace_packet.hpp"

namespace vantor::ds::perfetto {

// Cuts the "PERFETTO" channel, the wire form of a Perfetto Trace (field 1,
// packet, repeated: 0x0A, a varint length, that many TracePacket bytes), into
// packets. The bytes come in arbitrary pieces; a header, length or message
// split between calls is kept until the call that completes it. A message
// that arrives whole is parsed straight from the caller's bytes; only split
// ones are gathered, into one buffer that grows with the bytes received.
//
// Errors are codec_exception_t of invalid_perfetto_message: "invalid field
// header byte" where a packet should begin, "failed to parse message" for a
// length of more than five bytes or above 2^31 - 1 and for message bytes the
// protobuf runtime rejects. The parser is not reset after an error.
class trace_packet_parser_t {
public:
    struct result_t {
        // The input after the returned packet; empty when all of it was taken.
        std::span<const std::uint8_t> rest;
        std::optional<trace_packet_t> packet;
    };

    trace_packet_parser_t();
    trace_packet_parser_t(trace_packet_parser_t&&) noexcept;
    trace_packet_parser_t& operator=(trace_packet_parser_t&&) noexcept;
    ~trace_packet_parser_t();

    // Takes input up to the end of the first packet it completes and returns
    // that packet with the input after it; the caller calls again with the
    // rest while it is not empty. No packet and an empty rest: everything
    // was taken and more is needed.
    result_t parse(std::span<const std::uint8_t> input);

private:
    enum class state_t : std::uint32_t {
        field_header = 0,
        length = 1,
        message_bytes = 2,
    };
    struct message_t;

    result_t read_message(std::span<const std::uint8_t> input);
    trace_packet_t parse_message(std::span<const std::uint8_t> bytes);

    std::vector<std::uint8_t> buffer_;
    // While reading the length: the value so far, in 64 bits so that no
    // length byte can wrap it; then the number of message bytes missing.
    std::uint64_t length_ = 0;
    std::uint32_t length_bytes_ = 0;
    state_t state_ = state_t::field_header;
    // The protobuf message every packet is parsed into, reused so that a
    // steady stream allocates only what it hands out.
    std::unique_ptr<message_t> message_;
};

} // namespace vantor::ds::perfetto
