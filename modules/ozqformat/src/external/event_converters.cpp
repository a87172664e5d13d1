/*
 * Converts timeline messages into the event types stored in the capture. Ids and times become
 * signed 64-bit values, and enumerated types are checked against the number of known values before
 * they are stored. Most results are filled by position, so the order of the initialisers must
 * follow the fields of the event. Render pass attachments are packed into a single 64-bit value
 * each.
 */
#include "ozqformat/external/event_converters.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::external {

namespace tl = ds::tessly_timeline;

namespace {

// The number of values each enumeration defines.
constexpr std::int32_t image_transfer_types = 5;
constexpr std::int32_t buffer_transfer_types = 3;
constexpr std::int32_t acceleration_structure_build_types = 3;
constexpr std::int32_t acceleration_structure_transfer_types = 4;

// RenderpassAttachmentType values.
constexpr std::int32_t attachment_colour = 0;
constexpr std::int32_t attachment_indexed_colour = 1;
constexpr std::int32_t attachment_depth = 2;
constexpr std::int32_t attachment_stencil = 3;

// With a count of 3, types 0 to 2 pass, while 3 and -1 trigger the assertion with the given text.
// The lower bound matters because a negative value would turn into a huge one in the cast.
std::uint32_t checked_type(std::int32_t type, std::int32_t count, const char* failure)
{
    VANTOR_ASSERT_MSG(type >= 0 && type < count, failure);
    return static_cast<std::uint32_t>(type);
}

// Shared by dispatches and ray traces, whose messages have the same fields. The three values form
// one nested group in the event.
template <class event_t>
event_t convert_dispatch(const tl::dispatch_fields_t& message)
{
    return {static_cast<std::int64_t>(message.tag_id),
            {message.value_2, message.value_3, message.value_4},
            message.debug_label};
}

// Shared by transfers and acceleration structure builds. The caller supplies the count and the
// failure text that belong to its own enumeration.
template <class event_t>
event_t convert_transfer(const tl::transfer_fields_t& message, std::int32_t type_count, const char* failure)
{
    return {static_cast<std::int64_t>(message.tag_id), message.value_2, checked_type(message.type, type_count, failure),
            message.debug_label};
}

} // namespace

// The low 32 bits hold the attachment code, bits 32 and 40 are set when value_3 and value_4 are
// false, and bit 48 is set when value_5 is true. A depth attachment with value_3 true, value_4
// false and value_5 true gives 0x1010000000001.
std::uint64_t convert_attachment(const tl::renderpass_attachment_t& attachment)
{
    std::uint32_t code = 0;
    switch (attachment.type) {
    case attachment_colour:
        code = 0;
        break;
    case attachment_depth:
        code = 1;
        break;
    case attachment_stencil:
        code = 2;
        break;
    // Codes 0 to 2 are taken by the fixed kinds, so indexed colours start at 3: index 0 gives 3
    // and index 2 gives 5. The codes do not follow the message's own numbering, where indexed
    // colour is 1.
    case attachment_indexed_colour:
        code = 3 + attachment.index; // wraps as the 32-bit code it is stored as
        break;
    default:
        VANTOR_FAIL("invalid RenderpassAttachmentType");
    }
    // Each part is widened to 64 bits before the shift, since shifting a 32-bit value by 32 or
    // more is undefined.
    return std::uint64_t{code} | (std::uint64_t{attachment.value_3 ? 0u : 1u} << 32) |
           (std::uint64_t{attachment.value_4 ? 0u : 1u} << 40) | (std::uint64_t{attachment.value_5 ? 1u : 0u} << 48);
}

events::frame_event_t convert(const tl::frame_t& message)
{
    return {static_cast<std::int64_t>(message.frame_id), static_cast<std::int64_t>(message.value_2),
            static_cast<std::int64_t>(message.timestamp)};
}

// The submit id is the second field here, whereas the frame event starts with its id.
events::submit_event_t convert(const tl::submit_t& message)
{
    return {static_cast<std::int64_t>(message.value_2), static_cast<std::int64_t>(message.submit_id),
            static_cast<std::int64_t>(message.timestamp)};
}

// Filled field by field because the attachment list has to be built in a loop. Attachments keep
// the order of the message.
events::render_pass_event_t convert(const tl::begin_renderpass_t& message)
{
    events::render_pass_event_t event;
    event.tag_id = static_cast<std::int64_t>(message.tag_id);
    event.values = {message.value_2, message.value_3, message.value_4, message.value_5};
    event.debug_labels = message.debug_label;
    // Every attachment is checked before the event is handed out.
    event.attachments.reserve(message.attachments.size());
    for (const tl::renderpass_attachment_t& attachment : message.attachments) {
        event.attachments.push_back(events::render_pass_attachment_t::from_value(convert_attachment(attachment)));
    }
    return event;
}

events::dispatch_event_t convert(const tl::dispatch_t& message)
{
    return convert_dispatch<events::dispatch_event_t>(message);
}

events::trace_rays_event_t convert(const tl::trace_rays_t& message)
{
    return convert_dispatch<events::trace_rays_event_t>(message);
}

events::image_transfer_event_t convert(const tl::image_transfer_t& message)
{
    return convert_transfer<events::image_transfer_event_t>(message, image_transfer_types, "invalid ImageTransferType");
}

events::buffer_transfer_event_t convert(const tl::buffer_transfer_t& message)
{
    return convert_transfer<events::buffer_transfer_event_t>(message, buffer_transfer_types,
                                                             "invalid BufferTransferType");
}

// A build goes through the transfer helper because its message has the same layout; only the type
// range differs.
events::acceleration_structure_build_event_t convert(const tl::acceleration_structure_build_t& message)
{
    return convert_transfer<events::acceleration_structure_build_event_t>(message, acceleration_structure_build_types,
                                                                          "invalid AccelerationStructureBuildType");
}

events::acceleration_structure_transfer_event_t convert(const tl::acceleration_structure_transfer_t& message)
{
    return convert_transfer<events::acceleration_structure_transfer_event_t>(
        message, acceleration_structure_transfer_types, "invalid AccelerationStructureTransferType");
}

} // namespace vantor::ozqformat::external
