#pragma once

#include <cstdint>

#include "profiling/common/ITimelineDecoder.hpp"
#include "profiling/common/PipePacket.hpp"

namespace kov::pipe {

// Decodes timeline packets (labels, entities, event classes, relationships
// and events, each after its 32-bit message type) into a decoder. It decodes
// nothing until a directory packet has given it the thread-id size.
class TimelineCaptureCommandHandler final : public CommandHandlerFunctor {
public:
    TimelineCaptureCommandHandler(std::uint32_t familyId, std::uint32_t packetId, std::uint32_t version,
                                  ITimelineDecoder& timelineDecoder, std::uint32_t threadIdSize = 0) noexcept
        : CommandHandlerFunctor(familyId, packetId, version), m_TimelineDecoder(timelineDecoder),
          m_ThreadIdSize(threadIdSize)
    {}

    // Hands every message of the packet to the decoder in order. A message
    // type without a reader, or a message that does not fit in the data left,
    // throws vantor::codec_exception_t (invalid KovNN timeline data) naming
    // the type and the offset where the message starts; a Failed status ends
    // the packet with an error log line; what the decoder throws passes
    // through. Items delivered before any of these stay delivered.
    void operator()(const PipePacket& packet) override;

    void StoreThreadIdSize(std::uint32_t size) noexcept { m_ThreadIdSize = size; }
    std::uint32_t GetThreadIdSize() const noexcept { return m_ThreadIdSize; }

private:
    static constexpr std::uint32_t m_SizeOfUint32 = 4;
    static constexpr std::uint32_t m_SizeOfUint64 = 8;

    ITimelineDecoder& m_TimelineDecoder;
    std::uint32_t m_ThreadIdSize;
    std::uint32_t m_PacketLength = 0;
};

} // namespace kov::pipe
