#pragma once

// Everything pass two keeps for one VM while the capture is replayed: the
// task-state tracker, the database writer event consumer with its stream
// sets, the sorted-event dispatch, the time-ordered queue and the enqueuer
// every decoder and channel processor writes into. Built once, before the
// first entry is replayed; destroyed after the documents are written, before
// the objects it refers to. One thread, no locks.

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "core/types/ids.hpp"
#include "core/xml/counter_attributes.hpp"
#include "data-source/linux/kallsyms_parser.hpp"
#include "db/db_feature_flags.hpp"
#include "ozqformat/capture/detail/unique_thread_id_allocator.hpp"
#include "ozqformat/capture/timestamp_mapper.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/pass_two/ftrace_config.hpp"
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"
#include "ozqformat/pass_two/vm_event_queue.hpp"
#include "ozqformat/pass_two/vm_sorted_event_consumer.hpp"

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

class vm_pass_two_state_t {
public:
    struct inputs_t {
        const ::vantor::db::dbgen_feature_flags_t& feature_flags;
        vm_uid_t vm;
        db::capture_root_t& root;
        executable_path_pool_t& pool;
        referenced_executable_paths_t& referenced_paths;
        capture::detail::unique_thread_id_allocator_t& allocator;
        const capture::timestamp_mapper_t& timestamp_mapper;
        // The kernel image and modules, mapped into the idle thread.
        const ds::lnx::kallsyms_module_mappings_t& kernel_mappings;
        ftrace_config_t ftrace_config;
        std::unordered_set<counter_key_t> sampled_thread_keys;
        std::int32_t gpu_device_type = 0;
        bool application_mode = false;
        bool off_cpu_profiling = false;
        db::pass_two_stream_family_factory_t make_families;
    };

    explicit vm_pass_two_state_t(inputs_t inputs);
    vm_pass_two_state_t(const vm_pass_two_state_t&) = delete;
    vm_pass_two_state_t& operator=(const vm_pass_two_state_t&) = delete;

    linux_task_state_tracker_t& tracker() noexcept { return tracker_; }
    db::db_writer_event_consumer_t& writer() noexcept { return writer_; }
    pass_two_event_queue_t& queue() noexcept { return queue_; }
    vm_event_enqueuer_t& enqueuer() noexcept { return enqueuer_; }

    // The VM's OpenCL CAM generator, created by the first Dulra graphics
    // channel that needs one; finished and released at the end of its
    // channels.
    std::shared_ptr<opencl_cam_finisher_t>& opencl_generator() noexcept { return opencl_generator_; }

private:
    linux_task_state_tracker_t tracker_;
    db::db_writer_event_consumer_t writer_;
    vm_sorted_event_consumer_t sorted_consumer_;
    pass_two_event_queue_t queue_;
    vm_event_enqueuer_t enqueuer_;
    std::shared_ptr<opencl_cam_finisher_t> opencl_generator_;
};

} // namespace vantor::ozqformat::pass_two
