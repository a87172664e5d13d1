#pragma once

#include <cstdint>
#include <span>

#include "core/types/byte_order.hpp"
#include "profiling/common/ITimelineDecoder.hpp"
#include "profiling/common/PipePacket.hpp"
#include "profiling/common/TimelineCaptureCommandHandler.hpp"
#include "profiling/common/TimelineDirectoryCaptureCommandHandler.hpp"

// The "KOVNN_V1" channel: its first frame is the stream metadata, every later
// frame one pipe packet. Every failure here is a codec_exception_t of
// invalid_kovnn_timeline_data with a message of its own.
namespace vantor::ds::kovnn {

struct stream_metadata_t {
    std::uint32_t directory_version = 0;
    std::uint32_t message_version = 0;
    byte_order_t byte_order = byte_order_t::this_byte_order;
};

// Validates the stream metadata packet and returns the versions its table
// lists for timeline directory and timeline message packets.
stream_metadata_t read_stream_metadata(std::span<const std::uint8_t> packet);

// Splits one pipe packet into its header and a copy of its data.
kov::pipe::PipePacket read_packet(std::span<const std::uint8_t> packet);

// The two timeline packet handlers of one channel, side by side so that the
// directory handler can hand the thread-id size to the message handler.
// Neither copied nor moved, as the one refers to the other.
struct timeline_command_handlers_t {
    static constexpr std::uint32_t timeline_family = 1;
    static constexpr std::uint32_t directory_packet_id = 0;
    static constexpr std::uint32_t message_packet_id = 1;

    timeline_command_handlers_t(kov::pipe::ITimelineDecoder& decoder, std::uint32_t message_version,
                                std::uint32_t directory_version) noexcept
        : message_handler(timeline_family, message_packet_id, message_version, decoder),
          directory_handler(timeline_family, directory_packet_id, directory_version, message_handler)
    {}
    timeline_command_handlers_t(const timeline_command_handlers_t&) = delete;
    timeline_command_handlers_t& operator=(const timeline_command_handlers_t&) = delete;

    kov::pipe::TimelineCaptureCommandHandler message_handler;
    kov::pipe::TimelineDirectoryCaptureCommandHandler directory_handler;
};

// Hands the packet to the handler of its family and packet id ("invalid
// packet type" for any other); what the handler throws passes through.
void dispatch_packet(timeline_command_handlers_t& handlers, const kov::pipe::PipePacket& packet);

} // namespace vantor::ds::kovnn
