/*
 * Decodes the packed records of GPU devices, contexts, queues and events. Each read takes its
 * field off the front of the span, so the order of the statements is the stored format and must
 * not change. The records are linked by uid: an event names its queue, a queue its context and a
 * context its device.
 */
#include "analysis/cam/hw_records.hpp"

#include "analysis/db/codec/field_readers.hpp"
#include "core/assertion_failure.hpp"

namespace vantor::analysis::cam {
namespace {

namespace codec = ::vantor::db::codec;

constexpr std::uint8_t hw_event_tag = 0;

} // namespace

hw_device_record_t decode_hw_device(byte_span_t bytes)
{
    hw_device_record_t device;
    device.uid = codec::read_packed<std::uint64_t>(bytes);
    device.gpu_id = codec::read_packed<std::int64_t>(bytes);
    // Read as unsigned and then converted, which restores negative numbers: 4294967295 becomes -1.
    device.gpu_family = static_cast<std::int32_t>(codec::read_packed<std::uint32_t>(bytes));
    return device;
}

hw_context_record_t decode_hw_context(byte_span_t bytes)
{
    hw_context_record_t context;
    context.uid = codec::read_packed<std::uint64_t>(bytes);
    context.device_uid = codec::read_packed<std::uint64_t>(bytes);
    context.pid = codec::read_packed<std::uint32_t>(bytes);
    context.context = codec::read_packed<std::uint64_t>(bytes);
    context.api = static_cast<graphics_api_t>(codec::read_packed<std::uint32_t>(bytes));
    return context;
}

hw_queue_record_t decode_hw_queue(byte_span_t bytes)
{
    hw_queue_record_t queue;
    queue.uid = codec::read_packed<std::uint64_t>(bytes);
    queue.context_uid = codec::read_packed<std::uint64_t>(bytes);
    queue.hw_queue_iid = codec::read_packed<std::uint64_t>(bytes);
    queue.queue_type = static_cast<std::int32_t>(codec::read_packed<std::uint32_t>(bytes));
    queue.name = codec::read_string(bytes);
    return queue;
}

hw_event_record_t decode_hw_event(byte_span_t bytes)
{
    const std::uint8_t tag = codec::read_byte(bytes);
    // The tag comes before the fields, so any other value means that the bytes after it cannot be
    // read in this layout.
    VANTOR_ASSERT_MSG(tag == hw_event_tag, "Invalid index for tag list");
    hw_event_record_t event;
    // The record has a duration but no start time; perfetto_events_tracker_t::add_event takes that
    // from the index key.
    event.duration = codec::read_packed<std::int64_t>(bytes);
    event.queue_uid = codec::read_packed<std::uint64_t>(bytes);
    event.submission_id = codec::read_packed<std::uint64_t>(bytes);
    event.sequence_id = codec::read_packed<std::uint64_t>(bytes);
    event.event_id = codec::read_packed<std::uint64_t>(bytes);
    // The optional fields keep an absent handle apart from a handle of 0, which the job texts and
    // the event definitions rely on.
    event.render_target_handle = codec::read_optional_packed<std::uint64_t>(bytes);
    event.render_pass_handle = codec::read_optional_packed<std::uint64_t>(bytes);
    event.command_buffer_handle = codec::read_optional_packed<std::uint64_t>(bytes);
    event.labels = codec::read_string_list(bytes);
    event.stage = codec::read_optional_packed<std::uint32_t>(bytes);
    return event;
}

} // namespace vantor::analysis::cam
