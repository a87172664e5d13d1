#pragma once

#include <cstdint>
#include <string>

namespace kov::pipe {

// The kinds of timeline relationship. Values outside these are passed on
// unchanged: what they mean is the receiver's affair.
enum class RelationshipType : std::uint32_t {
    EntityLink = 0,
    EventLink = 1,
    OtherLink = 2,
    PropertyLink = 3,
};

enum class TimelineDecodeStatus : std::uint32_t { Ok = 0, Failed = 1 };

struct TimelineLabel {
    std::uint64_t m_Guid = 0;
    std::string m_Name;
};

struct TimelineEntity {
    std::uint64_t m_Guid = 0;
};

struct TimelineEventClass {
    std::uint64_t m_Guid = 0;
    std::uint64_t m_NameGuid = 0; // the label that names the class
};

struct TimelineRelationship {
    RelationshipType m_RelationshipType = RelationshipType::EntityLink;
    std::uint64_t m_Guid = 0;
    std::uint64_t m_FromGuid = 0;
    std::uint64_t m_ToGuid = 0;
    std::uint64_t m_KindGuid = 0;
};

struct TimelineEvent {
    std::uint64_t m_Guid = 0;
    std::uint64_t m_Timestamp = 0;
    std::uint64_t m_ThreadId = 0;
};

// Receives the items of timeline packets one by one, each valid only for the
// call. A receiver that cannot use an item returns Failed, which ends the
// packet; one that meets bad data throws.
class ITimelineDecoder {
public:
    virtual ~ITimelineDecoder() = default;
    virtual TimelineDecodeStatus OnEntity(const TimelineEntity&) = 0;
    virtual TimelineDecodeStatus OnEventClass(const TimelineEventClass&) = 0;
    virtual TimelineDecodeStatus OnEvent(const TimelineEvent&) = 0;
    virtual TimelineDecodeStatus OnLabel(const TimelineLabel&) = 0;
    virtual TimelineDecodeStatus OnRelationship(const TimelineRelationship&) = 0;
};

} // namespace kov::pipe
