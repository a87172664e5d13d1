#pragma once

// Everything pass one learns from the data files of an ozq capture before
// pass two runs, and the frame decoder's consumer that fills it frame by
// frame: the frame index, the VM's clocks, attributes, kernel symbols and
// formats, the capture's summary tables, and the external channels with the
// positions of their bytes. Pass one decodes one VM, whose uid is 0.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/capture_summary.hpp"
#include "analysis/db/device_metadata.hpp"
#include "data-source/opencl/cam_uid_allocator.hpp"
#include "data-source/perf/codec/sample_id_cache.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/capture/frame_records.hpp"
#include "ozqformat/codec/perf_ring_buffer_data_frame_parser.hpp"
#include "ozqformat/pass_one/perf_block_prescan.hpp"
#include "ozqformat/state/external_channel_properties.hpp"
#include "ozqformat/state/frame_index.hpp"
#include "ozqformat/state/per_vm_state_trackers.hpp"

namespace vantor::ozqformat::pass_one {

class timestamp_tracking_external_event_consumer_t;

// The OpenCL CAM generator as pass one needs it: its objects' last events are
// only known when all Dulra channels of the VM have been read, and they count
// for the channels' time range.
class opencl_end_of_stream_drain_t {
public:
    virtual ~opencl_end_of_stream_drain_t() = default;
    // Emits what the generator still holds; the events' timestamps go to the sink.
    virtual void drain(timestamp_tracking_external_event_consumer_t& sink) = 0;
};

struct capture_tables_t {
    // VMs whose summary says "perf.is_system_wide" is "0".
    std::set<vm_uid_t> not_system_wide_vms;
    // The clock readings of VM 0's first summary message.
    std::optional<first_summary_t> first_summary;
    // Per VM, the cores the summary frames described; a later record of a
    // core replaces the earlier one.
    std::map<vm_uid_t, std::map<std::uint32_t, analysis::db::cpu_record_t>> cores;
    // A key keeps its first value.
    summary_attributes_t summary_attributes;
    metadata_records_t metadata;
};

class vm_event_consumer_and_state_t {
public:
    // Keeps a reference to the properties' counters and a copy of their GPU
    // generation.
    explicit vm_event_consumer_and_state_t(const capture::detail::capture_xml_properties_t& properties,
                                           prescan_options_t prescan = default_prescan_options());
    vm_event_consumer_and_state_t(const vm_event_consumer_and_state_t&) = delete;
    vm_event_consumer_and_state_t& operator=(const vm_event_consumer_and_state_t&) = delete;
    ~vm_event_consumer_and_state_t();

    // The data file whose frames come next, mapped until end_data_file:
    // perf records are read ahead within it.
    void begin_data_file(std::span<const std::uint8_t> file) noexcept { prescan_.begin_file(file); }
    void end_data_file() noexcept { prescan_.end_file(); }

    // The decoder's consumer operations.
    using frame_context_t = capture::perfprotocol::frame_context_t;
    const capture::perfprotocol::frame_format_gates_t& frame_format_gates() const noexcept { return gates_; }
    void on_summary_message(const frame_context_t& context, capture::perfprotocol::summary_message_t&& message);
    void on_summary_core(const frame_context_t& context, capture::perfprotocol::summary_core_t&& core);
    void on_block_counter_frame(const frame_context_t& context, std::int32_t cpu,
                                capture::perfprotocol::block_counter_reader_t& records);
    void on_external_close(const frame_context_t& context, std::int32_t fd);
    void on_external_bytes(const frame_context_t& context, std::int32_t fd, std::uint64_t offset_in_frame,
                           std::span<const std::uint8_t> bytes);
    void on_pea(const frame_context_t& context, std::int32_t key, const ds::perf::perf_event_attr_t& attr);
    void on_keys(const frame_context_t& context, const std::vector<std::pair<std::int64_t, std::int32_t>>& pairs);
    void on_tracepoint_format(const frame_context_t& context, std::string_view text);
    void on_memmap(const frame_context_t& context, std::int32_t pid, std::int32_t tid, std::string_view maps);
    void on_comm(const frame_context_t& context, capture::perfprotocol::proc_comm_record_t&& record);
    const ds::perf::perf_event_attr_t* find_attribute(std::int32_t key) const;
    void on_legacy_keys(const frame_context_t& context, const std::vector<std::int32_t>& keys,
                        const ds::perf::perf_read_values_t& values);
    void on_online(const frame_context_t& context, std::int64_t timestamp, std::int32_t device_no);
    void on_offline(const frame_context_t& context, std::int64_t timestamp, std::int32_t device_no);
    void on_kallsyms(const frame_context_t& context, std::string_view text);
    void on_counter_entry(const frame_context_t& context, std::int64_t timestamp,
                          const capture::perfprotocol::proc_counter_entry_t& entry);
    void on_ftrace_header_page(const frame_context_t& context, std::string_view text);
    void on_ftrace_header_event(const frame_context_t& context, std::string_view text);
    void on_metric_event_key(const frame_context_t& context,
                             const capture::perfprotocol::proc_metric_event_key_record_t& record);
    void on_module_build_id(const frame_context_t& context, std::string module_name, const build_id_t& build_id);
    void on_perf_data_block(const frame_context_t& context, std::int32_t device_no, std::uint64_t block_offset,
                            std::span<const std::uint8_t> block);
    void on_spe_aux(const frame_context_t& context, const capture::perfprotocol::spe_aux_header_t& header,
                    std::uint64_t payload_position, std::uint64_t bytes_left);
    void on_sync_point(const frame_context_t& context, const capture::perfprotocol::sync_thread_header_t& thread,
                       const capture::perfprotocol::sync_point_record_t& point);
    void on_metadata(const frame_context_t& context, std::int32_t key, std::string_view value);

    // The external channels' processors take what they need from here.
    std::shared_ptr<opencl_end_of_stream_drain_t>& opencl_cam_generator() noexcept { return opencl_cam_generator_; }
    ds::opencl::cam_uid_allocator_t& cam_uids() noexcept { return cam_uids_; }
    const capture::detail::capture_counters_t& counters() const noexcept { return *counters_; }
    std::int32_t gpu_generation() const noexcept { return gpu_generation_; }

    // The index is declared first: the VM's tracker refers to it.
    state::frame_index_t frame_index;
    capture_tables_t capture_tables;
    state::per_vm_state_trackers_t vm;
    // Name-line bytes of descriptors that have no open channel yet.
    std::map<std::int32_t, std::string> line_buffers;
    std::map<std::int32_t, state::external_channel_properties_t> open_channels;
    std::unordered_map<state::external_protocol_t, std::uint64_t> protocol_instance_counts;
    std::int32_t channel_sequence = 0;
    vm_uid_t channel_vm_uid{};

private:
    void add_channel_data(const frame_context_t& context, const state::external_channel_properties_t& channel,
                          std::uint64_t offset_in_frame, std::uint64_t length);
    void add_untimed_proc_entry(const frame_context_t& context);
    void add_proc_entry(const frame_context_t& context, std::int64_t timestamp);

    const capture::detail::capture_counters_t* counters_;
    std::int32_t gpu_generation_;
    capture::perfprotocol::frame_format_gates_t gates_;
    // The perf data scan's own state: the last time on each CPU.
    ds::perf::sample_id_cache_t perf_time_cache_;
    codec::perf_ring_buffer_data_frame_parser_t perf_parser_;
    perf_block_prescan_t prescan_;
    std::shared_ptr<opencl_end_of_stream_drain_t> opencl_cam_generator_;
    ds::opencl::cam_uid_allocator_t cam_uids_;
};

} // namespace vantor::ozqformat::pass_one
