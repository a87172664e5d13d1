/*
 * Decodes one annotation record from its type and raw payload into the matching event or counter
 * definition, paired with a time. A payload reader walks the bytes from front to back, so the
 * order of reads in each case is the record's layout and must not change. The caller's latest time
 * is shared between calls: most timed records raise it, and CAM definitions, which carry no time,
 * borrow it. Truncated or malformed numbers end in a codec exception, while text fields accept
 * whatever is left.
 */
#include "ozqformat/external/annotation_records.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec/packed_int.hpp"
#include "core/codec_error.hpp"

namespace vantor::ozqformat::external {
namespace {

using capture::clock_source_t;
using capture::timestamp_tuple_t;
using events::default_annotation_colour;

// A cursor over bytes it does not own, so the payload has to outlive it. Each read drops what it
// consumed from the front of rest_, and reads that take all the rest must come last.
class payload_reader_t {
public:
    explicit payload_reader_t(std::span<const std::uint8_t> payload) noexcept : rest_(payload) {}

    std::int64_t pint64()
    {
        const codec::packed_int_scan_t scan = codec::scan_packed_int(rest_.data(), rest_.size());
        if (scan.fault == codec::packed_int_fault_t::too_short) {
            throw codec_exception_t(codec_error_t::input_too_short, annotation_encoding_error);
        }
        if (scan.fault == codec::packed_int_fault_t::invalid_encoding) {
            throw codec_exception_t(codec_error_t::invalid_packed_int, annotation_encoding_error);
        }
        // Advances only after both fault checks, so a failed read leaves the cursor where it was.
        rest_ = rest_.subspan(scan.size);
        return static_cast<std::int64_t>(scan.value);
    }

    // Both narrow reads decode a full 64-bit value and keep its low 32 bits, without a range
    // check. A packed -1 therefore reads as 0xFFFFFFFF through upint32.
    std::int32_t pint32() { return static_cast<std::int32_t>(pint64()); }
    std::uint32_t upint32() { return static_cast<std::uint32_t>(pint64()); }

    // Bytes R, G, B, A as ARGB.
    std::uint32_t colour()
    {
        if (rest_.size() < 4) {
            throw codec_exception_t(codec_error_t::input_too_short, annotation_encoding_error);
        }
        // Alpha comes last in the payload but goes into the top byte: 11 22 33 FF in hex gives
        // 0xFF112233.
        const std::uint32_t value = (std::uint32_t{rest_[3]} << 24) | (std::uint32_t{rest_[0]} << 16) |
                                    (std::uint32_t{rest_[1]} << 8) | std::uint32_t{rest_[2]};
        rest_ = rest_.subspan(4);
        return value;
    }

    // Up to the next NUL, which is consumed; the rest without one.
    std::string cstr()
    {
        const auto end = std::find(rest_.begin(), rest_.end(), std::uint8_t{0});
        std::string text(rest_.begin(), end);
        // The extra one skips the NUL, and the minimum covers text that has none. For "ab", NUL,
        // "c" three bytes go and "c" remains; for a bare "ab" the limit of 2 keeps subspan in
        // range.
        rest_ = rest_.subspan(std::min(rest_.size(), text.size() + 1));
        return text;
    }

    // The rest, less one final NUL.
    std::string rest_text()
    {
        std::span<const std::uint8_t> text = rest_;
        // Only one NUL is removed, so earlier ones stay part of the text.
        if (!text.empty() && text.back() == 0) {
            text = text.first(text.size() - 1);
        }
        rest_ = {};
        return std::string(text.begin(), text.end());
    }

    std::vector<std::uint8_t> rest_bytes()
    {
        std::vector<std::uint8_t> bytes(rest_.begin(), rest_.end());
        rest_ = {};
        return bytes;
    }

    std::vector<std::uint32_t> uids(std::uint32_t count)
    {
        std::vector<std::uint32_t> result;
        // Each uid takes a byte at least: a count beyond the payload fails on
        // its first missing uid, never in the reservation.
        result.reserve(std::min<std::size_t>(count, rest_.size()));
        for (std::uint32_t i = 0; i < count; ++i) {
            result.push_back(upint32());
        }
        return result;
    }

private:
    std::span<const std::uint8_t> rest_;
};

// The record's own time, which raises the channel's latest.
timestamp_tuple_t own_time(payload_reader_t& in, timestamp_tuple_t& latest)
{
    const auto value = static_cast<std::uint64_t>(in.pint64());
    // Records may arrive out of order. With latest at 500, a record at 480 is returned with 480
    // while latest stays at 500.
    latest = {clock_source_t::monotonic, std::max(value, latest.value)};
    return {clock_source_t::monotonic, value};
}

// A time that leaves latest alone.
timestamp_tuple_t passing_time(payload_reader_t& in)
{
    return {clock_source_t::monotonic, static_cast<std::uint64_t>(in.pint64())};
}

// Codes without a case, 1 among them, count as delta instead of failing; the mappings below fall
// back to a default in the same way.
counter_class_t counter_class_of(std::int32_t code) noexcept
{
    switch (code) {
    case 2:
        return counter_class_t::absolute;
    case 3:
        return counter_class_t::activity;
    case 4:
        return counter_class_t::incident;
    default:
        return counter_class_t::delta;
    }
}

// Code 2 has no case of its own and ends up as accumulate, like any unknown code.
counter_display_t counter_display_of(std::int32_t code) noexcept
{
    switch (code) {
    case 1:
        return counter_display_t::average;
    case 3:
        return counter_display_t::hertz;
    case 4:
        return counter_display_t::maximum;
    case 5:
        return counter_display_t::minimum;
    default:
        return counter_display_t::accumulate;
    }
}

series_composition_t series_composition_of(std::int32_t code) noexcept
{
    return code == 2 ? series_composition_t::overlay
                     : (code == 3 ? series_composition_t::log10 : series_composition_t::stacked);
}

graph_rendering_type_t rendering_of(std::int32_t code) noexcept
{
    return code == 2 ? graph_rendering_type_t::line
                     : (code == 3 ? graph_rendering_type_t::bar : graph_rendering_type_t::filled);
}

// Reads a counter definition in its fixed field order. Values read without being stored still have
// to be read, as they move the cursor to the next field.
annotation_counter_definition_t counter_definition(payload_reader_t& in)
{
    annotation_counter_definition_t definition;
    definition.key = in.pint32();
    capture_counter_attributes_t& counter = definition.attributes;
    counter_basic_properties_t& basic = counter.common.basic_properties;
    in.pint32();
    basic.counter_class = counter_class_of(in.pint32());
    basic.counter_display = counter_display_of(in.pint32());
    const std::uint32_t modifier = in.upint32();
    // A modifier of 0 or 1 means no scaling, which also avoids dividing by zero. A modifier of
    // 1000 gives a multiplier of 0.001.
    basic.multiplier = modifier < 2 ? 1.0 : 1.0 / static_cast<double>(modifier);
    basic.series_composition = series_composition_of(in.pint32());
    basic.graph_rendering_type = rendering_of(in.pint32());
    basic.average_selection = in.pint32() != 0;
    in.pint32();
    basic.percentage = in.pint32() != 0;
    // The count stands here, but its entries follow only after the counter's colour.
    const std::uint32_t activities = in.upint32();
    in.pint32();
    basic.colour = in.colour();
    // Nothing is reserved for the count. If it exceeds the payload, the loop stops with an
    // exception, since a name can be empty but the colour after it needs four bytes.
    for (std::uint32_t i = 0; i < activities; ++i) {
        counter_activity_t activity;
        activity.name = in.cstr();
        activity.colour = static_cast<std::int32_t>(in.colour());
        basic.activities.push_back(std::move(activity));
    }
    basic.title = in.cstr();
    basic.name = in.cstr();
    basic.units = in.cstr();
    basic.description = in.rest_text();
    // From here on the values are fixed and not read from the record: an annotation counter is
    // system-wide and belongs to a process.
    basic.device_type = counter_device_type_t{basic_device_type_t::system_wide, {}};
    basic.is_process_counter = is_process_counter_t::yes;
    basic.average_cores = false;
    counter.key = static_cast<counter_key_t>(definition.key);
    return definition;
}

} // namespace

// The type must lie between 1 and 16. Unless a case says otherwise, the event gets the caller's
// task, and latest is both read and updated.
decoded_annotation_t decode_annotation_record(std::uint8_t type, std::span<const std::uint8_t> payload,
                                              const task_id_t& task, timestamp_tuple_t& latest)
{
    payload_reader_t in(payload);
    switch (type) {
    // Both types share one layout, except that type 2 has a colour between channel and text. Type
    // 1 takes the default colour.
    case 1:
    case 2: {
        const timestamp_tuple_t time = own_time(in, latest);
        events::annotation_text_event_t event;
        event.task = task;
        event.channel_set = 1;
        event.channel = in.pint32();
        event.colour = type == 2 ? in.colour() : default_annotation_colour;
        event.text = in.rest_text();
        return {time, std::move(event)};
    }
    case 3: {
        const timestamp_tuple_t time = own_time(in, latest);
        events::annotation_text_name_channel_event_t event;
        event.task = task;
        event.channel_set = 1;
        event.channel = in.pint32();
        event.group = in.upint32();
        event.name = in.rest_text();
        return {time, std::move(event)};
    }
    case 4: {
        const timestamp_tuple_t time = own_time(in, latest);
        events::annotation_text_name_group_event_t event;
        event.task = task;
        event.channel_set = 1;
        event.group = in.upint32();
        event.name = in.rest_text();
        return {time, std::move(event)};
    }
    case 5: {
        const timestamp_tuple_t time = own_time(in, latest);
        events::annotation_visual_event_t event;
        event.task = task;
        event.text = in.cstr();
        // The image is everything after the text's NUL and may be empty. Its bytes are kept as
        // they are, including a final zero.
        event.image = in.rest_bytes();
        return {time, std::move(event)};
    }
    case 6:
    case 7: {
        const timestamp_tuple_t time = own_time(in, latest);
        events::annotation_bookmark_event_t event;
        event.task = task;
        event.colour = type == 7 ? in.colour() : default_annotation_colour;
        event.text = in.rest_text();
        return {time, std::move(event)};
    }
    // A definition has no time, so it is returned with an empty one and leaves latest alone.
    case 8:
        return {timestamp_tuple_t{}, counter_definition(in)};
    case 9: {
        // Counter values do not raise latest, so the time borrowed by later CAM definitions is
        // unaffected by them. The same goes for type 10.
        const timestamp_tuple_t time = passing_time(in);
        in.pint32();
        events::counter_event_t event;
        event.task = task;
        event.key = in.pint32();
        event.key_kind = events::counter_key_kind_t::userspace_annotation_counter;
        event.value = in.pint64();
        return {time, std::move(event)};
    }
    case 10: {
        const timestamp_tuple_t time = passing_time(in);
        in.pint32();
        const std::int32_t key = in.pint32();
        const std::uint32_t activity = in.upint32();
        // The thread comes from the record itself, not from the caller's task, and only its second
        // id is known.
        const task_id_t thread{std::nullopt, in.upint32()};
        // Activity 0 means that the current activity ends, so it becomes a stop; any other number
        // becomes a switch to that activity.
        if (activity == 0) {
            return {time, events::activity_stop_event_t{std::nullopt, thread, key,
                                                        events::counter_key_kind_t::userspace_annotation_counter, 0}};
        }
        return {time,
                events::activity_switch_event_t{std::nullopt, thread, key,
                                                events::counter_key_kind_t::userspace_annotation_counter, activity, 0}};
    }
    case 11: {
        events::cam_track_definition_event_t event;
        event.task = task;
        event.view = in.upint32();
        event.track = in.upint32();
        event.parent_track = in.upint32();
        event.name = in.rest_text();
        // Without a time of its own, the definition takes the highest one read so far through
        // own_time.
        return {latest, std::move(event)};
    }
    case 12: {
        events::cam_job_event_t event;
        event.view = in.upint32();
        event.job = in.upint32();
        event.track = in.upint32();
        // The time follows the three ids here, so own_time cannot be called first as in the
        // annotation cases.
        const timestamp_tuple_t time = own_time(in, latest);
        event.duration = static_cast<std::uint64_t>(in.pint64());
        event.colour = in.colour();
        event.aux_value = in.pint32();
        // The count is read first, then that many uids; what remains after them is the name.
        event.dependencies = in.uids(in.upint32());
        event.task = task;
        event.name = in.rest_text();
        return {time, std::move(event)};
    }
    case 13: {
        events::cam_view_definition_event_t event;
        event.task = task;
        event.view = in.upint32();
        event.name = in.rest_text();
        return {latest, std::move(event)};
    }
    case 14: {
        events::cam_job_start_event_t event;
        event.view = in.upint32();
        event.job = in.upint32();
        event.track = in.upint32();
        const timestamp_tuple_t time = own_time(in, latest);
        event.colour = in.colour();
        event.task = task;
        event.name = in.rest_text();
        return {time, std::move(event)};
    }
    case 15: {
        // The event's third field carries the job this one depends on.
        events::cam_job_dependencies_event_t event;
        event.view = in.upint32();
        event.job = in.upint32();
        // The time sits between the job and the third field, so this call must stay between those
        // two reads.
        const timestamp_tuple_t time = own_time(in, latest);
        event.track = in.upint32();
        event.task = task;
        event.dependencies = in.uids(in.upint32());
        return {time, std::move(event)};
    }
    case 16: {
        events::cam_job_stop_event_t event;
        event.view = in.upint32();
        event.job = in.upint32();
        const timestamp_tuple_t time = own_time(in, latest);
        event.task = task;
        return {time, std::move(event)};
    }
    default:
        // An unknown type is treated as a broken precondition, not as bad input, so it fails an
        // assertion instead of throwing a codec exception.
        VANTOR_FAIL("unexpected annotation record type");
    }
}

} // namespace vantor::ozqformat::external
