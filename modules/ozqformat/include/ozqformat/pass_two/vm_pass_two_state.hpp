#pragma once

// Everything pass two keeps for one VM while the capture is replayed: the
// task-state tracker, the database writer event consumer with its stream
// sets, the sorted-event dispatch, the time-ordered queue and the enqueuer
// every decoder and channel processor writes into. Built once, before the
// first entry is replayed; destroyed after the documents are written, before
// the objects it refers to. No locks: while the reloader has the queue's
// consumer thread consume released events, the tracker and the writer are
// that thread's, and this thread reaches the writer only through the
// enqueuer and its warnings, which wait for the consumer to catch up.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/types/ids.hpp"
#include "core/xml/counter_attributes.hpp"
#include "data-source/linux/kallsyms_parser.hpp"
#include "db/db_feature_flags.hpp"
#include "ozqformat/capture/detail/atrace_counter_key_mapper.hpp"
#include "ozqformat/capture/detail/aux_data_loader.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/capture/detail/cpufreq_counter_series_mapper.hpp"
#include "ozqformat/capture/detail/single_vm_spe_target_description_mapper.hpp"
#include "ozqformat/capture/detail/static_counter_series_mapper.hpp"
#include "ozqformat/capture/detail/unique_thread_id_allocator.hpp"
#include "ozqformat/capture/timestamp_mapper.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/pass_one/reload_list.hpp"
#include "ozqformat/pass_two/ftrace_config.hpp"
#include "ozqformat/pass_two/ftrace_data_processor.hpp"
#include "ozqformat/pass_two/ftrace_record_processor.hpp"
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"
#include "ozqformat/pass_two/ring_buffer_parser.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"
#include "ozqformat/pass_two/vm_event_queue.hpp"
#include "ozqformat/pass_two/vm_sorted_event_consumer.hpp"
#include "ozqformat/state/frame_index.hpp"
#include "ozqformat/state/per_vm_state_trackers.hpp"

namespace vantor::ozqformat::pass_two {

// The end of the VM's OpenCL CAM generator, run when the last channel of its
// value has been replayed: its pending commands become CAM events and its
// queues get their tracks.
class opencl_cam_finisher_t {
public:
    virtual ~opencl_cam_finisher_t() = default;
    virtual void finish(vm_event_enqueuer_t& enqueuer) = 0;
};

// Whether a counter of the capture gets its stream before any event: not
// derived, not a metric, and a process counter, or a CPU counter with an
// event code or that may count per process and is not absolute, or a GPU
// activity counter.
bool is_preregistered_static_counter(const capture_counter_attributes_t& counter) noexcept;

// What the GPU, kernel and atrace rules of the kernel tracepoint processor
// read of the capture: its counters' names, the target's kernel release, its
// protocol.
ftrace_config_t make_ftrace_config(const capture::detail::capture_xml_properties_t& properties,
                                   const capture::perfprotocol::uname_version_t& kernel_version);

// What the VM's SPE data processor is built from: where each CPU's aux data
// lies, its complete ranges and the AUX markers, and the SPE clock.
struct spe_data_inputs_t {
    capture::detail::aux_data_loader_t aux_data_loader;
    std::map<std::uint32_t, std::vector<state::aux_range_entry_t>> aux_ranges;
    std::map<std::uint32_t, std::vector<pass_one::mapped_aux_marker_t>> aux_markers;
    capture::spe_timestamp_mapper_t spe_timestamp_mapper;
};

class vm_pass_two_state_t;

// Builds the SPE data processor of a VM once the rest of its state exists.
using spe_data_processor_factory_t =
    std::function<std::unique_ptr<spe_data_flusher_t>(vm_pass_two_state_t&, spe_data_inputs_t&&)>;

class vm_pass_two_state_t {
public:
    struct inputs_t {
        const ::vantor::db::dbgen_feature_flags_t& feature_flags;
        vm_uid_t vm;
        db::capture_root_t& root;
        executable_path_pool_t& pool;
        const capture::detail::capture_xml_properties_t& properties;
        const state::per_vm_state_trackers_t& vm_state;
        const capture::detail::static_counter_series_mapper_t& static_counters;
        const capture::detail::cpufreq_counter_series_mapper_t& cpufreq_counters;
        const capture::detail::tracepoint_counter_series_mapper_t& tracepoint_counters;
        capture::detail::atrace_counter_key_mapper_t& atrace_counter_keys;
        capture::detail::single_vm_spe_target_description_mapper_t& spe_targets;
        referenced_executable_paths_t& referenced_paths;
        capture::detail::unique_thread_id_allocator_t& allocator;
        const capture::timestamp_mapper_t& timestamp_mapper;
        spe_data_inputs_t spe_data;
        // The kernel image and modules, mapped into the idle thread.
        const ds::lnx::kallsyms_module_mappings_t& kernel_mappings;
        // The VM's capture is not system-wide.
        bool application_mode = false;
        bool off_cpu_profiling = false;
        db::pass_two_stream_family_factory_t make_families;
        // None: the SPE data is not decoded.
        spe_data_processor_factory_t make_spe_data_processor;
        // The size of the capture's data files: it bounds the stretches the
        // counter consumers keep.
        std::uint64_t capture_bytes = analysis::db::write::counter_split_budget_t::unlimited_bytes;
    };

    // Builds the members in order, then registers the capture's static
    // counters that get their streams before any event. The counter streams
    // count the VM's thread-sampling perf attributes per thread in
    // application mode.
    explicit vm_pass_two_state_t(inputs_t inputs);
    vm_pass_two_state_t(const vm_pass_two_state_t&) = delete;
    vm_pass_two_state_t& operator=(const vm_pass_two_state_t&) = delete;

    const capture::detail::capture_xml_properties_t& properties() const noexcept { return *properties_; }
    const state::per_vm_state_trackers_t& vm_state() const noexcept { return *vm_state_; }
    linux_task_state_tracker_t& tracker() noexcept { return tracker_; }
    db::db_writer_event_consumer_t& writer() noexcept { return writer_; }
    pass_two_event_queue_t& queue() noexcept { return queue_; }
    vm_event_enqueuer_t& enqueuer() noexcept { return enqueuer_; }
    // The kernel tracepoint data of the VM: tracepoint samples, the ftrace
    // channels' records and values.
    ftrace_data_processor_t& ftrace_data_processor() noexcept { return ftrace_; }
    // The capture's GPU generation, which the GPU timeline records carry.
    std::int32_t gpu_generation() const noexcept { return enqueuer_.gpu_device_type(); }
    // The perf records of the VM's perf_data blocks.
    ring_buffer_parser_t& perf_records() noexcept { return perf_records_; }

    // The VM's OpenCL CAM generator, created by the first Dulra graphics
    // channel that needs one; finished and released at the end of its
    // channels.
    std::shared_ptr<opencl_cam_finisher_t>& opencl_generator() noexcept { return opencl_generator_; }

private:
    const capture::detail::capture_xml_properties_t* properties_;
    const state::per_vm_state_trackers_t* vm_state_;
    linux_task_state_tracker_t tracker_;
    db::db_writer_event_consumer_t writer_;
    vm_sorted_event_consumer_t sorted_consumer_;
    pass_two_event_queue_t queue_;
    vm_event_enqueuer_t enqueuer_;
    ftrace_data_processor_t ftrace_;
    ftrace_record_processor_t ftrace_records_;
    ring_buffer_parser_t perf_records_;
    std::shared_ptr<opencl_cam_finisher_t> opencl_generator_;
};

} // namespace vantor::ozqformat::pass_two
