#pragma once

// The counter values of perf samples in pass two. A sample counts either by
// its period or, when it reads values, by the totals of its counter and its
// group, which become deltas per perf stream. Values that cannot be trusted
// are discarded: after lost data, after an unthrottle, when a total went
// backwards or a lost count rose; a metric event's samples are dropped while
// THROTTLE records hold a member of its group. The tables here live for the
// whole pass. One thread, no locks.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/types/input_hash.hpp"
#include "core/types/task_id.hpp"
#include "ozqformat/pass_two/perf_record_collaborators.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"
#include "ozqformat/state/per_vm_state_trackers.hpp"

namespace vantor::ozqformat::pass_two {

// What THROTTLE and UNTHROTTLE records left for one metric key on one CPU:
// the attribute keys held since their throttle time, those of them seen again
// by a sample, and the latest time a key was released (-1: never).
struct throttle_record_t {
    input_map_t<std::uint32_t, std::int64_t> throttled_keys;
    input_set_t<std::uint32_t> keys_seen_again;
    std::int64_t latest_release_time = -1;
};

// Whether the kernel tracepoint processor counts a tracepoint from its own
// fields, so that the period of its samples is no counter value: by the
// format's name when there is one, else by the sample id's counter
// definition.
bool is_tracepoint_counted(const vm_capture_context_t& capture, const ds::ftrace::tracepoint_format_t* format,
                           std::uint64_t sample_id);

class perf_counter_values_t final : public perf_counter_steps_t {
public:
    // The VM's pass-one state must outlive the steps.
    perf_counter_values_t(vm_event_enqueuer_t& enqueuer, const state::per_vm_state_trackers_t& vm) noexcept
        : enqueuer_(&enqueuer), vm_(&vm)
    {}

    sample_counter_values_t on_sample(const ds::perf::perf_sample_t& sample, const perf_record_place_t& place,
                                      const tracepoint_result_t& tracepoint,
                                      std::optional<std::int64_t> data_loss_mark) override;
    void recycle(std::vector<events::perf_counter_value_t>&& values) noexcept override
    {
        spare_values_ = std::move(values);
    }
    void on_throttle(const codec::perf_throttle_record_t& record, const ds::perf::perf_event_attr_t* attribute,
                     const perf_record_place_t& place) override;

    // The dense number of a perf stream: per tid (0 without task) for
    // inherited attributes, else one map for the VM.
    std::uint64_t series_index(std::uint64_t stream_id, const std::optional<task_id_t>& task, bool inherited);

    // Whether a sample of the metric event key at time on the CPU lies inside
    // a throttle window of its group; it may close windows on the way.
    bool in_throttle_window(std::uint32_t cpu, std::int64_t time, const state::metric_event_t& group,
                            std::uint32_t key);

    // The record of (CPU, metric key), none before its first use.
    const throttle_record_t* find_throttle_record(std::uint32_t cpu, std::uint32_t metric_key) const;

private:
    struct series_state_t {
        std::optional<std::int64_t> last_sample_time;
        std::optional<std::int64_t> unthrottle_time;
        std::uint64_t previous_value = 0;
        std::uint64_t previous_lost = 0;
    };

    // An empty result, in storage handed back when there is some.
    sample_counter_values_t empty_result() noexcept;
    sample_counter_values_t period_values(const ds::perf::perf_sample_t& sample, const perf_record_place_t& place,
                                          const tracepoint_result_t& tracepoint);
    sample_counter_values_t read_values(const ds::perf::perf_sample_t& sample, const perf_record_place_t& place,
                                        std::optional<std::int64_t> data_loss_mark);
    throttle_record_t& throttle_record(std::uint32_t cpu, std::uint32_t metric_key);
    void enqueue_counter(const perf_record_place_t& place, events::counter_key_kind_t kind, std::uint32_t key,
                         std::int64_t value);
    const state::metric_event_t* counter_group(std::uint32_t attribute_key) const;

    vm_event_enqueuer_t* enqueuer_;
    const state::per_vm_state_trackers_t* vm_;

    input_map_t<std::uint64_t, std::uint64_t> global_series_;
    input_map_t<std::uint32_t, input_map_t<std::uint64_t, std::uint64_t>> inherited_series_;
    std::uint64_t next_series_ = 0;
    input_map_t<std::uint64_t, series_state_t> series_;
    // By CPU, then metric key.
    input_map_t<std::uint32_t, input_map_t<std::uint32_t, throttle_record_t>> throttle_records_;
    // Storage handed back, for the next values returned.
    std::vector<events::perf_counter_value_t> spare_values_;
};

std::unique_ptr<perf_counter_steps_t> make_perf_counter_steps(vm_event_enqueuer_t& enqueuer,
                                                              const state::per_vm_state_trackers_t& vm);

} // namespace vantor::ozqformat::pass_two
