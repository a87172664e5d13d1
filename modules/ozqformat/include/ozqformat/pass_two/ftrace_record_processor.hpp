#pragma once

// Pass two's handling of the ftrace channels' records. A text line goes by
// its event name: cpu_idle and cpu_frequency to the VM's kernel tracepoint
// processor, print and tracing_mark_write* to its trace-marker processing,
// any other name to the capture counter defined on it, whose value comes
// from the counter's expression searched in the line's arguments (group 1
// the value), from one named argument, or is 1. A ring-buffer record is
// decoded by the tracepoint format its first 16 bits name, its tid being the
// record's common_pid.

#include <cstdint>

#include "core/types/input_hash.hpp"
#include "data-source/ftrace/tracepoint_format.hpp"
#include "ozqformat/capture/detail/static_counter_series_mapper.hpp"
#include "ozqformat/external/ftrace_records.hpp"
#include "ozqformat/pass_two/ftrace_data_processor.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"

namespace vantor::ozqformat::pass_two {

using tracepoint_formats_t = input_map_t<std::uint64_t, ds::ftrace::tracepoint_format_t>;

class ftrace_record_processor_t final : public ftrace_record_consumer_t {
public:
    ftrace_record_processor_t(vm_event_enqueuer_t& enqueuer, ftrace_data_processor_t& tracepoints,
                              const tracepoint_formats_t& formats) noexcept
        : enqueuer_(&enqueuer), tracepoints_(&tracepoints), formats_(&formats)
    {}

    // A counter value that is no number throws codec_exception_t 13 "Does
    // not match a numeric value".
    void on_ftrace_line(const external::ftrace_line_t& line) override;
    // A record of fewer than 2 bytes fails "e.payload.size() >= 2"; one whose
    // tracepoint the capture does not describe is skipped.
    void on_ftrace_event(const external::raw_ftrace_record_t& record) override;

private:
    void enqueue_counter(std::int64_t time, const external::ftrace_line_t& line, counter_key_t key, std::int64_t value);

    vm_event_enqueuer_t* enqueuer_;
    ftrace_data_processor_t* tracepoints_;
    const tracepoint_formats_t* formats_;
};

} // namespace vantor::ozqformat::pass_two
