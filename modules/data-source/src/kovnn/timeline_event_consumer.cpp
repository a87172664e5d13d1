/*
 * Turns decoded timeline callbacks into updates of the entity model. Labels, event classes and
 * events are stored by guid as they arrive, and relationships later refer to them by guid to set
 * properties, link entities or start and end them. What a relationship names therefore has to
 * arrive before it: a missing label, event or event class throws, whereas an entity the model does
 * not know is no error here.
 */
#include "data-source/kovnn/timeline_event_consumer.hpp"

#include <cerrno>
#include <system_error>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"

namespace vantor::ds::kovnn {
namespace {

using entitymodel::entity_type_t;
using kov::pipe::TimelineDecodeStatus;

[[noreturn]] void fail(const char* message)
{
    throw codec_exception_t(codec_error_t::invalid_kovnn_timeline_data, message);
}

[[noreturn]] void fail_process_id(int code, const std::string& text)
{
    throw std::system_error(std::error_code(code, std::generic_category()), text);
}

} // namespace

// The match is exact and case-sensitive. Other text gives none, which the model takes as a request
// to remove the entity.
entity_type_t entity_type_from_text(std::string_view text) noexcept
{
    if (text == "network") {
        return entity_type_t::network;
    }
    if (text == "inference") {
        return entity_type_t::inference;
    }
    if (text == "layer") {
        return entity_type_t::layer;
    }
    if (text == "workload") {
        return entity_type_t::workload;
    }
    if (text == "workload_execution") {
        return entity_type_t::workload_execution;
    }
    return entity_type_t::none;
}

// Reads a decimal number that has to fill the whole text and fit 32 signed bits; failures throw
// std::system_error with the text in its message.
std::int32_t parse_process_id(const std::string& text)
{
    std::size_t at = 0;
    if (at < text.size() && text[at] == '+') {
        ++at;
    }
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) {
        ++at;
    }
    // The negative side reaches one further, so "-2147483648" passes while "2147483648" is out of
    // range.
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    std::uint64_t magnitude = 0;
    bool out_of_range = false;
    const std::size_t first_digit = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // Accumulation stops at the first value over the limit, so the 64-bit magnitude cannot
        // overflow however long the text is. The loop still walks the remaining digits, so the
        // checks below see where the number ends.
        if (!out_of_range) {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[at] - '0');
            out_of_range = magnitude > limit;
        }
    }
    if (at == first_digit) {
        fail_process_id(EINVAL, text);
    }
    // Range is tested before trailing text: "99999999999x" reports ERANGE, while "12x" gets to the
    // last check.
    if (out_of_range) {
        fail_process_id(ERANGE, text);
    }
    if (at != text.size()) {
        fail_process_id(0, text);
    }
    // The subtraction wraps in 64 bits and the cast keeps the low 32: for "-1" they are
    // 0xffffffff, which is -1.
    return static_cast<std::int32_t>(negative ? 0 - magnitude : magnitude);
}

// The reference points at the stored label, so a later OnLabel for the same guid changes the text
// seen through it.
const std::string& timeline_event_consumer_t::find_label(std::uint64_t guid) const
{
    const auto found = labels_.find(guid);
    if (found == labels_.end()) {
        fail("missing label");
    }
    return found->second;
}

TimelineDecodeStatus timeline_event_consumer_t::OnLabel(const kov::pipe::TimelineLabel& label)
{
    if (label.m_Name.size() > max_label_text) {
        labels_cut_ = true;
        labels_.insert_or_assign(label.m_Guid, label.m_Name.substr(0, max_label_text));
    } else {
        labels_.insert_or_assign(label.m_Guid, label.m_Name);
    }
    return TimelineDecodeStatus::Ok;
}

TimelineDecodeStatus timeline_event_consumer_t::OnEntity(const kov::pipe::TimelineEntity& entity)
{
    // An entity exists once its "type" property arrives; a declaration of a
    // known guid starts it afresh.
    model_.set_entity_type(entity.m_Guid, entity_type_t::none);
    return TimelineDecodeStatus::Ok;
}

TimelineDecodeStatus timeline_event_consumer_t::OnEventClass(const kov::pipe::TimelineEventClass& event_class)
{
    // Classified when it arrives: renaming the label later changes nothing.
    const auto& name = find_label(event_class.m_NameGuid);
    const auto value = name == "start_of_life" ? event_class_t::start_of_life
                       : name == "end_of_life" ? event_class_t::end_of_life
                                               : event_class_t::other;
    event_classes_.insert_or_assign(event_class.m_Guid, value);
    return TimelineDecodeStatus::Ok;
}

TimelineDecodeStatus timeline_event_consumer_t::OnEvent(const kov::pipe::TimelineEvent& event)
{
    events_.insert_or_assign(event.m_Guid, event_t{event.m_Timestamp, event.m_ThreadId});
    return TimelineDecodeStatus::Ok;
}

TimelineDecodeStatus timeline_event_consumer_t::OnRelationship(const kov::pipe::TimelineRelationship& relationship)
{
    switch (relationship.m_RelationshipType) {
    case kov::pipe::RelationshipType::EntityLink:
        on_entity_link(relationship);
        break;
    case kov::pipe::RelationshipType::EventLink:
        on_event_link(relationship);
        break;
    case kov::pipe::RelationshipType::OtherLink:
        break;
    case kov::pipe::RelationshipType::PropertyLink:
        on_property_link(relationship);
        break;
    default:
        VANTOR_FAIL("Invalid RelationshipType");
    }
    return TimelineDecodeStatus::Ok;
}

void timeline_event_consumer_t::on_entity_link(const kov::pipe::TimelineRelationship& relationship)
{
    // A kind other than the three below is ignored, but its label still has to be known.
    const auto& kind = find_label(relationship.m_KindGuid);
    if (kind == "execution_of") {
        model_.add_execution_of(relationship.m_FromGuid, relationship.m_ToGuid);
    } else if (kind == "connection") {
        model_.add_connection(relationship.m_FromGuid, relationship.m_ToGuid);
    } else if (kind == "child") {
        model_.add_child(relationship.m_FromGuid, relationship.m_ToGuid);
    }
}

// The relationship runs from an entity to an event, with the event class as its kind. Both lookups
// come before the switch, so a missing event fails even when the class would be ignored.
void timeline_event_consumer_t::on_event_link(const kov::pipe::TimelineRelationship& relationship)
{
    const auto event = events_.find(relationship.m_ToGuid);
    if (event == events_.end()) {
        fail("missing event");
    }
    const auto event_class = event_classes_.find(relationship.m_KindGuid);
    if (event_class == event_classes_.end()) {
        fail("missing event class");
    }
    switch (event_class->second) {
    case event_class_t::other:
        break;
    case event_class_t::end_of_life:
        // Ending a network also drops its members from the map, so this goes through the model and
        // not straight to the entity.
        model_.end_entity(relationship.m_FromGuid, event->second.timestamp);
        break;
    case event_class_t::start_of_life:
        if (const auto entity = model_.find_entity(relationship.m_FromGuid)) {
            entity->start(event->second.timestamp);
        }
        break;
    default:
        VANTOR_FAIL("Invalid event_class_t");
    }
}

void timeline_event_consumer_t::on_property_link(const kov::pipe::TimelineRelationship& relationship)
{
    const auto& kind = find_label(relationship.m_KindGuid);
    // The value is looked up before the kind is compared, so a missing value label throws for an
    // unhandled kind too.
    const auto& value = find_label(relationship.m_ToGuid);
    if (kind == "backendId") {
        if (const auto entity = model_.find_entity(relationship.m_FromGuid)) {
            entity->set_backend_id(value);
        }
    } else if (kind == "processId") {
        // Parsed first, so a bad text fails for an unknown entity too.
        const auto process_id = parse_process_id(value);
        if (const auto entity = model_.find_entity(relationship.m_FromGuid)) {
            entity->set_process_id(process_id);
        }
    } else if (kind == "type") {
        model_.set_entity_type(relationship.m_FromGuid, entity_type_from_text(value));
    } else if (kind == "name") {
        model_.set_entity_name(relationship.m_FromGuid, value);
    }
}

} // namespace vantor::ds::kovnn
