#pragma once

// The context every producer of pass-two events receives for one VM: the
// VM's time mapping, through which every producer maps its timestamps before
// it queues, the queue, and the tables and processors the producers share.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/assertion_failure.hpp"
#include "core/types/ids.hpp"
#include "core/warning.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/capture/detail/atrace_counter_key_mapper.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/capture/detail/cpufreq_counter_series_mapper.hpp"
#include "ozqformat/capture/detail/single_vm_spe_target_description_mapper.hpp"
#include "ozqformat/capture/detail/static_counter_series_mapper.hpp"
#include "ozqformat/capture/timestamp_mapper.hpp"
#include "ozqformat/external/ftrace_records.hpp"
#include "ozqformat/pass_two/ftrace_config.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"
#include "ozqformat/pass_two/vm_event_queue.hpp"
#include "ozqformat/state/perf_state_tracker.hpp"

namespace vantor::ozqformat::db {
class db_writer_event_consumer_t;
} // namespace vantor::ozqformat::db

namespace vantor::ozqformat::pass_two {

class vm_sorted_event_consumer_t;

// Events wait in buckets of one millisecond; while a bucket may be
// unsorted, releases wait for more than a million pending events.
inline constexpr std::int64_t event_bucket_width_ns = 1'000'000;
inline constexpr std::uint64_t event_release_threshold = 1'000'000;

using pass_two_event_queue_t = vm_event_queue_t<events::event_variant_t, vm_sorted_event_consumer_t,
                                                event_bucket_width_ns, event_release_threshold>;

// The VM's SPE data, decoded as far as the replay has come: every record at
// or before the replay time is queued. Called after every replayed entry,
// and with the largest time at the end.
class spe_data_flusher_t {
public:
    virtual ~spe_data_flusher_t() = default;
    virtual void flush(std::int64_t replay_time) = 0;
};

// The identifier counters of the neural-network timeline's CAM renderer.
// Each allocation adds one and returns the low 32 bits of the new value, so
// the first uid of each kind is 1.
struct cam_unique_id_counters_t {
    std::uint64_t view = 0;
    std::uint64_t track = 0;
    std::uint64_t job = 0;

    std::uint32_t next_track_uid() noexcept { return static_cast<std::uint32_t>(++track); }
    std::uint32_t next_job_uid() noexcept { return static_cast<std::uint32_t>(++job); }
};

// What the producers read of the capture, by reference.
struct vm_capture_context_t {
    const capture::detail::capture_xml_properties_t& properties;
    const state::perf_state_tracker_t& perf_state;
    const capture::detail::static_counter_series_mapper_t& static_counters;
    const capture::detail::cpufreq_counter_series_mapper_t& cpufreq_counters;
    const capture::detail::tracepoint_counter_series_mapper_t& tracepoint_counters;
    capture::detail::atrace_counter_key_mapper_t& atrace_counter_keys;
    capture::detail::single_vm_spe_target_description_mapper_t& spe_targets;
};

// Decodes the records of the ftrace channels into events of the queue.
class ftrace_record_consumer_t {
public:
    virtual ~ftrace_record_consumer_t() = default;
    virtual void on_ftrace_line(const external::ftrace_line_t& line) = 0;
    virtual void on_ftrace_event(const external::raw_ftrace_record_t& record) = 0;
};

class vm_event_enqueuer_t {
public:
    vm_event_enqueuer_t(vm_uid_t vm, const vm_capture_context_t& capture_context,
                        const capture::timestamp_mapper_t& timestamp_mapper, pass_two_event_queue_t& queue,
                        ftrace_config_t ftrace_config)
        : capture_(capture_context), timestamp_mapper_(timestamp_mapper), queue_(&queue),
          ftrace_config_(std::move(ftrace_config)), vm_(vm), gpu_device_type_(capture_context.properties.gpu_generation)
    {}
    vm_event_enqueuer_t(const vm_event_enqueuer_t&) = delete;
    vm_event_enqueuer_t& operator=(const vm_event_enqueuer_t&) = delete;

    // Queues the event at its capture timestamp, mapped to the database's
    // time base (before the start and no time map to -1).
    template <class event_t>
    void enqueue(const capture::timestamp_tuple_t& timestamp, event_t&& event)
    {
        queue_->enqueue(static_cast<std::int64_t>(timestamp_mapper_.map(timestamp)), std::forward<event_t>(event));
    }

    // Queues the event at a time already mapped.
    template <class event_t>
    void enqueue_mapped(std::int64_t timestamp, event_t&& event)
    {
        queue_->enqueue(timestamp, std::forward<event_t>(event));
    }

    // The ftrace channels' records, decoded by the consumer the VM's state
    // binds (its kernel tracepoint processing).
    void enqueue(const external::ftrace_line_t& line)
    {
        VANTOR_ASSERT_MSG(ftrace_records_ != nullptr, "ftrace_records_ != nullptr");
        ftrace_records_->on_ftrace_line(line);
    }
    void enqueue(const external::raw_ftrace_record_t& record)
    {
        VANTOR_ASSERT_MSG(ftrace_records_ != nullptr, "ftrace_records_ != nullptr");
        ftrace_records_->on_ftrace_event(record);
    }
    void bind_ftrace_records(ftrace_record_consumer_t& consumer) noexcept { ftrace_records_ = &consumer; }

    // The VM's database writer: the capture's warning list, and the records
    // that bypass the queue. Bound once, by the VM's pass-two state. Waits
    // for the queue's consumer thread, if any, to catch up.
    void bind_writer(db::db_writer_event_consumer_t& writer) noexcept { writer_ = &writer; }
    db::db_writer_event_consumer_t& writer() const;

    // A capture warning, recorded once however often it recurs, through the
    // receiver the VM's state installs (the database writer's list).
    void add_warning(std::string title, std::string text, warning_category_t category, warning_severity_t severity)
    {
        VANTOR_ASSERT_MSG(warnings_ != nullptr, "warnings_ != nullptr");
        warnings_(warning_t{std::move(title), std::move(text), category, severity});
    }
    void set_warning_receiver(std::function<void(warning_t)> receiver) { warnings_ = std::move(receiver); }

    const vm_capture_context_t& capture() const noexcept { return capture_; }
    const capture::timestamp_mapper_t& timestamp_mapper() const noexcept { return timestamp_mapper_; }
    pass_two_event_queue_t& queue() noexcept { return *queue_; }
    const ftrace_config_t& ftrace_config() const noexcept { return ftrace_config_; }
    vm_uid_t vm_uid() const noexcept { return vm_; }
    cam_unique_id_counters_t& cam_unique_ids() noexcept { return cam_unique_ids_; }
    // The capture's GPU generation.
    std::int32_t gpu_device_type() const noexcept { return gpu_device_type_; }

    // The SPE data processor of the VM; none until one is given, and then no
    // SPE data is decoded.
    spe_data_flusher_t* spe_data_processor() noexcept { return spe_data_processor_.get(); }
    void set_spe_data_processor(std::unique_ptr<spe_data_flusher_t> processor) noexcept
    {
        spe_data_processor_ = std::move(processor);
    }

private:
    vm_capture_context_t capture_;
    capture::timestamp_mapper_t timestamp_mapper_;
    pass_two_event_queue_t* queue_;
    db::db_writer_event_consumer_t* writer_ = nullptr;
    ftrace_record_consumer_t* ftrace_records_ = nullptr;
    std::unique_ptr<spe_data_flusher_t> spe_data_processor_;
    std::function<void(warning_t)> warnings_;
    ftrace_config_t ftrace_config_;
    vm_uid_t vm_;
    cam_unique_id_counters_t cam_unique_ids_;
    std::int32_t gpu_device_type_;
};

} // namespace vantor::ozqformat::pass_two
