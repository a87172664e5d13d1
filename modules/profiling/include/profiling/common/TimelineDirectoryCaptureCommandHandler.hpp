#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "profiling/common/PipePacket.hpp"
#include "profiling/common/SwTrace.hpp"
#include "profiling/common/TimelineCaptureCommandHandler.hpp"

namespace kov::pipe {

// Decodes directory packets: three header bytes, a declaration count at the
// unaligned offset 3, then the declarations. Once a packet has been read to
// its end, its thread-id size (header byte 2) goes to the message handler.
class TimelineDirectoryCaptureCommandHandler final : public CommandHandlerFunctor {
public:
    TimelineDirectoryCaptureCommandHandler(std::uint32_t familyId, std::uint32_t packetId, std::uint32_t version,
                                           TimelineCaptureCommandHandler& timelineCaptureCommandHandler) noexcept
        : CommandHandlerFunctor(familyId, packetId, version),
          m_TimelineCaptureCommandHandler(timelineCaptureCommandHandler)
    {}

    // Data shorter than 8 bytes is ignored. A declaration that fails throws
    // ProfilingException; the declarations read before it stay, and the
    // thread-id size is not handed over.
    void operator()(const PipePacket& packet) override;

    // Every declaration received so far, in arrival order (never merged by id).
    const std::vector<SwTraceMessageDeclaration>& GetSwTraceMessageDeclarations() const noexcept
    {
        return m_SwTraceMessages;
    }
    // Header bytes 0 and 1 and the thread-id size of the last directory packet.
    const std::array<std::uint8_t, 3>& GetHeader() const noexcept { return m_SwTraceHeader; }

private:
    static constexpr std::uint32_t m_SizeOfUint8 = 1;
    static constexpr std::uint32_t m_SizeOfUint32 = 4;

    std::array<std::uint8_t, 3> m_SwTraceHeader{};
    std::vector<SwTraceMessageDeclaration> m_SwTraceMessages;
    TimelineCaptureCommandHandler& m_TimelineCaptureCommandHandler;
};

} // namespace kov::pipe
