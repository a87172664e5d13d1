/*
 * Walks a timeline packet message by message, turning each into a struct that the decoder receives
 * before the next message is read. One running offset drives the walk: the type word selects a
 * case, the case checks the size it needs, and the reads then advance the offset. Event messages
 * depend on the stored thread-id size, so that must be set before packets arrive. Malformed data
 * ends the walk with an exception, a Failed status with a log line and a plain return.
 */
#include "profiling/common/TimelineCaptureCommandHandler.hpp"

#include <string>

#include "core/codec_error.hpp"
#include "profiling/common/Logging.hpp"
#include "profiling/common/ProfilingUtils.hpp"

namespace kov::pipe {
namespace {

// These values are the type words found in packet data, so they must not be renumbered. The count
// must stay one above the last of them, because the dispatch below uses it as the out-of-range
// value.
enum class MessageType : std::uint32_t { Label = 0, Entity = 1, EventClass = 2, Relationship = 3, Event = 4 };
constexpr std::uint32_t messageTypeCount = 5;

// Sizes of the fixed messages after their type word.
constexpr std::uint64_t labelHeadSize = 8 + 4; // guid, then the string's length
constexpr std::uint64_t entitySize = 8;
constexpr std::uint64_t eventClassSize = 8 + 8;
constexpr std::uint64_t relationshipSize = 4 + 4 * 8;

[[noreturn]] void ThrowDecodeFailure(std::uint32_t type, std::uint64_t offset)
{
    throw vantor::codec_exception_t(vantor::codec_error_t::invalid_kovnn_timeline_data,
                                    "Decode of timeline message type [" + std::to_string(type) + "] at offset [" +
                                        std::to_string(offset) + "] failed");
}

// The type word of a message cut inside it: the bytes that are there.
std::uint32_t PartialWord(const unsigned char* data, std::uint64_t offset, std::uint64_t length)
{
    std::uint32_t word = 0;
    // Runs only when fewer than four bytes remain, which keeps the shift at 16 or less. With
    // offset 8 and length 10 it combines bytes 8 and 9.
    for (std::uint64_t i = 0; offset + i < length; ++i) {
        word |= static_cast<std::uint32_t>(data[offset + i]) << (8 * i);
    }
    return word;
}

} // namespace

void TimelineCaptureCommandHandler::operator()(const PipePacket& packet)
{
    m_PacketLength = packet.GetLength();
    if (m_ThreadIdSize == 0) {
        LogRecord(GetLogDispatcher(), LogLevel::Error)
            << "TimelineCaptureCommandHandler: m_ThreadIdSize has not been set";
        return;
    }
    // Data this short is dropped silently, without the exception that a cut message causes further
    // on.
    if (m_PacketLength < 8) {
        return;
    }

    const unsigned char* data = packet.GetData();
    const std::uint64_t length = m_PacketLength;
    std::uint64_t offset = 0;
    while (offset < length) {
        // Kept because offset moves on while fields are read, whereas exceptions name the
        // beginning of the message.
        const std::uint64_t start = offset;
        if (!FitsIn(length, start, m_SizeOfUint32)) {
            ThrowDecodeFailure(PartialWord(data, start, length), start);
        }
        const std::uint32_t type = ReadLeU32(data, static_cast<std::uint32_t>(start));
        offset += m_SizeOfUint32;
        // Every field of the message is checked against the data left before
        // any is read; the offsets below then fit in 32 bits.
        const auto need = [&](std::uint64_t size) {
            if (!FitsIn(length, offset, size)) {
                ThrowDecodeFailure(type, start);
            }
        };
        // Neither reader checks bounds, so need() must have covered the bytes first. Both advance
        // the shared offset, which makes the order of the calls below the order of the fields in
        // the data.
        const auto u32 = [&] {
            const auto value = ReadLeU32(data, static_cast<std::uint32_t>(offset));
            offset += m_SizeOfUint32;
            return value;
        };
        const auto u64 = [&] {
            const auto value = ReadLeU64(data, static_cast<std::uint32_t>(offset));
            offset += m_SizeOfUint64;
            return value;
        };

        TimelineDecodeStatus status = TimelineDecodeStatus::Ok;
        // Any unknown type becomes 5, which matches no case label and so lands in default.
        switch (type < messageTypeCount ? static_cast<MessageType>(type) : MessageType{messageTypeCount}) {
        case MessageType::Label: {
            need(labelHeadSize);
            TimelineLabel label;
            label.m_Guid = u64();
            const std::uint32_t stringLength = u32();
            // A length counts the NUL, so it is at least 1; zero would wrap in the stringLength -
            // 1 below.
            if (stringLength == 0) {
                ThrowDecodeFailure(type, start);
            }
            // Rounds up to whole words: a length of 5 takes 8 bytes and yields 4 characters.
            // Widening to 64 bits first keeps the + 3 from wrapping for lengths near the 32-bit
            // limit.
            const std::uint64_t padded = (std::uint64_t{stringLength} + 3) / 4 * 4;
            need(padded);
            // The NUL and the padding are skipped unread; a NUL among the
            // characters is kept.
            label.m_Name.assign(reinterpret_cast<const char*>(data) + offset, stringLength - 1);
            offset += padded;
            status = m_TimelineDecoder.OnLabel(label);
            break;
        }
        case MessageType::Entity: {
            need(entitySize);
            TimelineEntity entity;
            entity.m_Guid = u64();
            status = m_TimelineDecoder.OnEntity(entity);
            break;
        }
        case MessageType::EventClass: {
            need(eventClassSize);
            TimelineEventClass eventClass;
            eventClass.m_Guid = u64();
            eventClass.m_NameGuid = u64();
            status = m_TimelineDecoder.OnEventClass(eventClass);
            break;
        }
        case MessageType::Relationship: {
            need(relationshipSize);
            TimelineRelationship relationship;
            relationship.m_RelationshipType = static_cast<RelationshipType>(u32());
            relationship.m_Guid = u64();
            relationship.m_FromGuid = u64();
            relationship.m_ToGuid = u64();
            relationship.m_KindGuid = u64();
            status = m_TimelineDecoder.OnRelationship(relationship);
            break;
        }
        case MessageType::Event: {
            // Timestamp, thread id and guid: 20 bytes with a 4-byte thread id, 24 with an 8-byte
            // one.
            need(m_SizeOfUint64 + std::uint64_t{m_ThreadIdSize} + m_SizeOfUint64);
            TimelineEvent event;
            event.m_Timestamp = u64();
            // A thread id of another width is skipped; no receiver uses it.
            if (m_ThreadIdSize == m_SizeOfUint32) {
                event.m_ThreadId = ReadLeU32(data, static_cast<std::uint32_t>(offset));
            } else if (m_ThreadIdSize == m_SizeOfUint64) {
                event.m_ThreadId = ReadLeU64(data, static_cast<std::uint32_t>(offset));
            }
            // Moves by the configured width even when the id was not read, so that the guid is
            // taken from the right place.
            offset += m_ThreadIdSize;
            event.m_Guid = u64();
            status = m_TimelineDecoder.OnEvent(event);
            break;
        }
        default:
            ThrowDecodeFailure(type, start);
        }

        if (status == TimelineDecodeStatus::Failed) {
            // The offset logged here is already past the message: 12 for an entity at the start of
            // a packet, where an exception would name 0.
            LogRecord(GetLogDispatcher(), LogLevel::Error)
                << "Decode of timeline message type [" << type << "] at offset [" << offset << "] failed";
            return;
        }
    }
}

} // namespace kov::pipe
