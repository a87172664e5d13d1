#pragma once

// The records of an annotation channel: what an application's annotation
// library sends for one of its threads. Each record is a type byte, a signed
// 32-bit little-endian length and a payload of packed integers, colours and
// texts; decoding one payload gives one pass-two event or, for type 8, a
// counter definition.

#include <cstdint>
#include <span>
#include <variant>

#include "core/types/task_id.hpp"
#include "core/xml/counter_attributes.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::external {

inline constexpr const char* annotation_warning_title = "Annotation Error";
inline constexpr const char* annotation_warning_text = "Invalid data in annotation stream";
inline constexpr const char* annotation_encoding_error = "Invalid encoding in annotation data";

inline constexpr std::uint8_t first_annotation_record_type = 1;
inline constexpr std::uint8_t last_annotation_record_type = 16;
inline constexpr std::uint8_t annotation_counter_definition_type = 8;

// A counter the application defines, under its annotation counter id (key
// kind 0).
struct annotation_counter_definition_t {
    std::int32_t key = 0;
    capture_counter_attributes_t attributes;
};

using annotation_record_t =
    std::variant<events::annotation_text_event_t, events::annotation_text_name_channel_event_t,
                 events::annotation_text_name_group_event_t, events::annotation_visual_event_t,
                 events::annotation_bookmark_event_t, events::counter_event_t, events::activity_switch_event_t,
                 events::activity_stop_event_t, events::cam_track_definition_event_t, events::cam_job_event_t,
                 events::cam_view_definition_event_t, events::cam_job_start_event_t,
                 events::cam_job_dependencies_event_t, events::cam_job_stop_event_t, annotation_counter_definition_t>;

struct decoded_annotation_t {
    capture::timestamp_tuple_t time; // none for a counter definition
    annotation_record_t record;
};

// Decodes one record of a valid type (1 to 16) of the channel's task. A
// record with a time of its own raises latest to it (clock 4); definitions
// of tracks and views are stamped with latest. A packed integer that runs
// past the payload, or a colour cut short, throws codec_exception_t code 2,
// one longer than 10 bytes code 15, both "Invalid encoding in annotation
// data". Bytes left after the last field are ignored.
decoded_annotation_t decode_annotation_record(std::uint8_t type, std::span<const std::uint8_t> payload,
                                              const task_id_t& task, capture::timestamp_tuple_t& latest);

// Whether pass one stamps the piece that ends with a record of this type
// with no time, so that pass two replays it before any timed data: a
// counter, CAM track or CAM view definition.
constexpr bool annotation_record_is_definition(std::uint8_t type) noexcept
{
    return type == 8 || type == 11 || type == 13;
}

} // namespace vantor::ozqformat::external
