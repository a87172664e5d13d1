#pragma once

// What the "FTRACE 1" and "FTRACE 2" channels hand to their sink: one record
// per kernel trace event, still in the kernel's own form (a text line's
// pieces, a ring-buffer event's bytes). Pass one only observes their times;
// pass two's sink decodes them into idle, frequency, marker and counter
// events. Both records view bytes that are valid during the call only.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/types/task_id.hpp"
#include "core/warning.hpp"
#include "data-source/perf/timestamp_tuple.hpp"

namespace vantor::ozqformat::external {

// The title of every lost-data report of both channels.
inline constexpr std::string_view ftrace_incomplete_capture_title = "Incomplete Capture";
// The capture warning of the text channel's lost-events notices.
inline constexpr std::string_view ftrace_data_lost_text =
    "Some ftrace data was lost during the capture process. This report will be incomplete.";

// One event line of the text channel.
struct ftrace_line_t {
    capture::timestamp_tuple_t timestamp;
    task_id_t task; // no pid
    std::uint32_t cpu = 0;
    std::string_view event_name;
    std::string_view arguments;
};

// One data event of a ring-buffer page.
struct raw_ftrace_record_t {
    capture::timestamp_tuple_t timestamp;
    std::uint32_t cpu = 0;
    std::span<const std::uint8_t> payload;
};

// What pass one's sink observes of them.
inline std::optional<capture::timestamp_tuple_t> timestamp_of(const ftrace_line_t& line) noexcept
{
    return line.timestamp;
}
inline std::optional<capture::timestamp_tuple_t> timestamp_of(const raw_ftrace_record_t& record) noexcept
{
    return record.timestamp;
}

// Hands a record to the sink of either pass: pass two decodes it, pass one
// observes its time.
template <typename sink_t, typename record_t>
void enqueue_ftrace_record(sink_t& sink, const record_t& record)
{
    if constexpr (requires { sink.enqueue(record); }) {
        sink.enqueue(record);
    } else {
        sink.observe_timestamp(record.timestamp);
    }
}

} // namespace vantor::ozqformat::external
