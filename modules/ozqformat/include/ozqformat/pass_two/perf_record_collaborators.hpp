#pragma once

// What the perf record parser of pass two hands to the VM's other
// processors: a sample's counter values and the throttling records to the
// counter steps, tracepoint samples to the kernel tracepoint processor, and
// the tasks running on each CPU to the SPE data processor, which times its
// records by them. Each is optional; without it the parser does what it can
// alone (no counter values, no tracepoint result, no SPE context).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/types/task_id.hpp"
#include "data-source/ftrace/tracepoint_format.hpp"
#include "data-source/perf/codec/perf_sample.hpp"
#include "ozqformat/codec/perf_records.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::pass_two {

// Where a record was placed: its mapped time (-1 before the capture start or
// without time), its CPU and its task when the attribute samples one.
struct perf_record_place_t {
    std::int64_t time = -1;
    std::uint32_t cpu = 0;
    std::optional<task_id_t> task;
};

// What the kernel tracepoint processor tells of a raw tracepoint record: the
// key of a capture counter that merely counts the tracepoint, and the task
// state a scheduler switch left its CPU in.
struct tracepoint_result_t {
    std::optional<std::uint32_t> count_key;
    std::optional<std::uint32_t> prev_task_state;
};

class tracepoint_sample_processor_t {
public:
    virtual ~tracepoint_sample_processor_t() = default;
    // One raw tracepoint record. Samples pass from_ftrace false and their
    // task's pid and tid when they have a task.
    virtual tracepoint_result_t process_tracepoint(std::int64_t timestamp, std::uint32_t cpu,
                                                   std::optional<std::uint32_t> pid, std::optional<std::uint32_t> tid,
                                                   const ds::ftrace::tracepoint_format_t& format,
                                                   std::span<const std::uint8_t> raw, bool from_ftrace) = 0;
};

// The counter values of a sample, which go into its backtrace event, and
// whether it is a sample of a metric event.
struct sample_counter_values_t {
    std::vector<events::perf_counter_value_t> values;
    bool metric_sample = false;
};

class perf_counter_steps_t {
public:
    virtual ~perf_counter_steps_t() = default;
    // Queues the sample's counter events and returns its counter values;
    // the sample's own read value comes first. data_loss_mark is the mapped
    // time of the CPU's latest LOST or LOST_SAMPLES record, if any.
    virtual sample_counter_values_t on_sample(const ds::perf::perf_sample_t& sample, const perf_record_place_t& place,
                                              const tracepoint_result_t& tracepoint,
                                              std::optional<std::int64_t> data_loss_mark) = 0;
    // Takes back the storage of values on_sample returned, for a later
    // sample's: a replay would otherwise allocate for nearly every sample.
    virtual void recycle(std::vector<events::perf_counter_value_t>&& values) noexcept { (void)values; }
    // A THROTTLE or UNTHROTTLE record, placed by its own time word; the
    // attribute is the trailer's, or its id's without a trailer (none when
    // neither names one).
    virtual void on_throttle(const codec::perf_throttle_record_t& record, const ds::perf::perf_event_attr_t* attribute,
                             const perf_record_place_t& place) = 0;
};

class spe_context_sink_t {
public:
    virtual ~spe_context_sink_t() = default;
    // From time on, task runs on the CPU as far as its SPE data is
    // concerned (none: no task). CPUs without SPE data are ignored.
    virtual void append_spe_context(std::uint32_t cpu, std::int64_t time, std::optional<task_id_t> task) = 0;
};

} // namespace vantor::ozqformat::pass_two
