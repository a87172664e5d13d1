#include "profiling/common/TimelineDirectoryCaptureCommandHandler.hpp"

#include "profiling/common/ProfilingUtils.hpp"

namespace kov::pipe {

void TimelineDirectoryCaptureCommandHandler::operator()(const PipePacket& packet)
{
    const std::uint32_t length = packet.GetLength();
    if (length < 8) {
        return;
    }
    const unsigned char* data = packet.GetData();
    std::uint32_t offset = 0;
    for (auto& byte : m_SwTraceHeader) {
        byte = ReadLeU8(data, offset);
        offset += m_SizeOfUint8;
    }
    // The count only drives the loop: each declaration proves its own bytes
    // before it is stored, so a count past the data costs one failed read.
    const std::uint32_t count = ReadLeU32(data, offset);
    offset += m_SizeOfUint32;
    for (std::uint32_t i = 0; i < count; ++i) {
        m_SwTraceMessages.push_back(ReadSwTraceMessage(data, offset, length));
    }
    m_TimelineCaptureCommandHandler.StoreThreadIdSize(m_SwTraceHeader[2]);
}

} // namespace kov::pipe
