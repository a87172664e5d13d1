#pragma once

// The kernel tracepoint data of one VM in pass two: raw tracepoint records
// (perf samples of tracepoint events and ftrace ring-buffer records) and the
// idle, frequency and marker values the ftrace text channel parsed become
// idle events, counter values, context switches and trace-marker
// annotations; the custom annotation tracepoints ("dovek_") become kernel
// annotations and counters, the GPU kernel driver's ("dulra_") GPU counter
// values and job-slot activity. A tracepoint that a capture counter merely
// counts hands the counter's key back to the caller instead. One thread, no
// locks, but for the two id counters below.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/db/write/counters/counter_consumer_description.hpp"
#include "core/types/input_hash.hpp"
#include "data-source/ftrace/tracepoint_format.hpp"
#include "ozqformat/capture/detail/atrace_counter_key_mapper.hpp"
#include "ozqformat/capture/detail/cpufreq_counter_series_mapper.hpp"
#include "ozqformat/capture/detail/static_counter_series_mapper.hpp"
#include "ozqformat/pass_two/atrace_tracepoint_processor.hpp"
#include "ozqformat/pass_two/perf_record_collaborators.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"

namespace vantor::ozqformat::pass_two {

// The kernel's idle state that leaves the latest entered one.
inline constexpr std::uint32_t cpu_idle_exit_state = 0xFFFFFFFF;

// The task-state code of a sched_switch prev_state, as the kernel of the
// version class (0 to 6, see kernel_version_class) encodes it; 1 when the
// task stayed runnable.
std::uint32_t to_task_state(std::int32_t kernel_version_class, std::uint16_t prev_state) noexcept;

// The ids of kernel annotation channels and of custom kernel counters come
// from two counters shared by every VM and every database the process
// generates, so that no two ever meet; within a VM a name keeps its id.
// Each call hands out the next id.
std::uint32_t next_kernel_annotation_channel_id() noexcept;
std::uint32_t next_custom_kernel_counter_id() noexcept;

class ftrace_data_processor_t final : public tracepoint_sample_processor_t {
public:
    ftrace_data_processor_t(vm_event_enqueuer_t& enqueuer,
                            const capture::detail::cpufreq_counter_series_mapper_t& cpufreq_counters,
                            const capture::detail::tracepoint_counter_series_mapper_t& tracepoint_counters,
                            capture::detail::atrace_counter_key_mapper_t& atrace_counter_keys,
                            const ftrace_config_t& config) noexcept
        : enqueuer_(&enqueuer), cpufreq_counters_(&cpufreq_counters), tracepoint_counters_(&tracepoint_counters),
          atrace_(enqueuer, atrace_counter_keys, config.atrace_enabled), gpu_keys_(config.gpu_counter_keys),
          kernel_version_class_(config.kernel_version_class)
    {}

    // from_ftrace: a record of the ftrace page channel, whose tid is the
    // record's common_pid, rather than a perf sample.
    tracepoint_result_t process_tracepoint(std::int64_t timestamp, std::uint32_t cpu, std::optional<std::uint32_t> pid,
                                           std::optional<std::uint32_t> tid,
                                           const ds::ftrace::tracepoint_format_t& format,
                                           std::span<const std::uint8_t> raw, bool from_ftrace) override;

    // The CPU enters idle state `state`, or leaves the latest one on
    // cpu_idle_exit_state: the CPU is online while its idle stack is empty
    // or its top is state 0.
    void on_cpu_idle(std::int64_t timestamp, std::uint32_t cpu, std::uint32_t state);
    // frequency in kHz; counter: the tracepoint's counter, the last resort
    // for the key.
    void on_cpu_frequency(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t frequency,
                          const analysis::db::write::counter_consumer_description_t* counter);

    // A custom annotation tracepoint: "dovek_text", "dovek_bookmark" or
    // "dovek_counter"; other names give nothing. A required field that is
    // missing or of another type breaks an invariant.
    void on_custom_tracepoint(std::int64_t timestamp, std::uint32_t cpu, const ds::ftrace::tracepoint_format_t& format,
                              std::span<const std::uint8_t> raw);
    // A GPU kernel driver tracepoint: power states, address spaces, page
    // faults, allocated pages and job slots on the counters the capture
    // gave them.
    void on_gpu_tracepoint(std::int64_t timestamp, std::uint32_t cpu, const ds::ftrace::tracepoint_format_t& format,
                           std::span<const std::uint8_t> raw);

    atrace_tracepoint_processor_t& atrace() noexcept { return atrace_; }
    const capture::detail::tracepoint_counter_series_mapper_t& tracepoint_counters() const noexcept
    {
        return *tracepoint_counters_;
    }

private:
    std::map<std::uint32_t, std::vector<bool>> idle_stacks_;
    vm_event_enqueuer_t* enqueuer_;
    const capture::detail::cpufreq_counter_series_mapper_t* cpufreq_counters_;
    const capture::detail::tracepoint_counter_series_mapper_t* tracepoint_counters_;
    atrace_tracepoint_processor_t atrace_;
    // The kernel annotation channels and custom counters of this VM, by
    // name, (title, name) for counters.
    std::map<std::string, std::uint32_t> channel_ids_;
    std::map<std::pair<std::string, std::string>, std::uint32_t> custom_counter_ids_;
    // The GPU counters' keys and the last power states and page totals.
    gpu_counter_keys_t gpu_keys_;
    std::uint64_t last_shader_bits_ = 0;
    std::uint32_t last_tiler_bits_ = 0;
    std::uint64_t last_l2_bits_ = 0;
    input_map_t<counter_key_t, std::int64_t> page_totals_;
    std::int32_t kernel_version_class_;
};

} // namespace vantor::ozqformat::pass_two
