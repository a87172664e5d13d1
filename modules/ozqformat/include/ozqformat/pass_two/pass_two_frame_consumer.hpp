#pragma once

// Pass two's reading of the frames pass one indexed, through the same frame
// decoder: every field is read and checked again, and the records that carry
// data become events. Proc memmap and comm records become thread events
// without a time (queued before everything at or after the capture start),
// online, offline and counter records idle and counter events, block
// counters counter events; the perf records of perf_data frames go to the
// perf record parser one at a time. What pass one already used is dropped.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ozqformat/capture/frame_records.hpp"
#include "ozqformat/capture/perf_pass_one_frame_decoder.hpp"
#include "ozqformat/codec/perf_ring_buffer_data_frame_parser.hpp"
#include "ozqformat/state/perf_state_tracker.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"

namespace vantor::ozqformat::pass_two {

// Decodes the perf records of pass two, one a call.
class perf_record_parser_t {
public:
    virtual ~perf_record_parser_t() = default;
    // Decodes the record that starts offset_in_block bytes into the block and
    // returns the offset after it.
    virtual std::uint64_t parse(const codec::perf_data_block_t& block, std::uint64_t offset_in_block) = 0;
};

// Every record of the block, through the parser.
void parse_perf_records(perf_record_parser_t& parser, const codec::perf_data_block_t& block);

class pass_two_frame_consumer_t {
public:
    using frame_context_t = capture::perfprotocol::frame_context_t;

    pass_two_frame_consumer_t(vm_event_enqueuer_t& enqueuer, const state::perf_state_tracker_t& perf_state,
                              perf_record_parser_t& perf_parser,
                              const capture::perfprotocol::frame_format_gates_t& gates) noexcept
        : enqueuer_(&enqueuer), perf_state_(&perf_state), perf_parser_(&perf_parser), gates_(gates)
    {}

    const capture::perfprotocol::frame_format_gates_t& frame_format_gates() const noexcept { return gates_; }

    void on_summary_message(const frame_context_t&, capture::perfprotocol::summary_message_t&&) {}
    void on_summary_core(const frame_context_t&, capture::perfprotocol::summary_core_t&&) {}
    void on_block_counter_frame(const frame_context_t& context, std::int32_t cpu,
                                capture::perfprotocol::block_counter_reader_t& records);
    void on_external_close(const frame_context_t&, std::int32_t) {}
    void on_external_bytes(const frame_context_t&, std::int32_t, std::uint64_t, std::span<const std::uint8_t>) {}
    void on_pea(const frame_context_t&, std::int32_t, const ds::perf::perf_event_attr_t&) {}
    void on_keys(const frame_context_t&, const std::vector<std::pair<std::int64_t, std::int32_t>>&) {}
    void on_tracepoint_format(const frame_context_t&, std::string_view) {}
    void on_memmap(const frame_context_t& context, std::int32_t pid, std::int32_t tid, std::string_view maps);
    void on_comm(const frame_context_t& context, capture::perfprotocol::proc_comm_record_t&& record);
    const ds::perf::perf_event_attr_t* find_attribute(std::int32_t key) const
    {
        return perf_state_->find_attribute(static_cast<std::uint32_t>(key));
    }
    void on_legacy_keys(const frame_context_t& context, const std::vector<std::int32_t>& keys,
                        const ds::perf::perf_read_values_t& values);
    void on_online(const frame_context_t& context, std::int64_t timestamp, std::int32_t device_no);
    void on_offline(const frame_context_t& context, std::int64_t timestamp, std::int32_t device_no);
    void on_kallsyms(const frame_context_t&, std::string_view) {}
    void on_counter_entry(const frame_context_t& context, std::int64_t timestamp,
                          const capture::perfprotocol::proc_counter_entry_t& entry);
    void on_ftrace_header_page(const frame_context_t&, std::string_view) {}
    void on_ftrace_header_event(const frame_context_t&, std::string_view) {}
    void on_metric_event_key(const frame_context_t&, const capture::perfprotocol::proc_metric_event_key_record_t&) {}
    void on_module_build_id(const frame_context_t&, std::string, const build_id_t&) {}
    void on_perf_data_block(const frame_context_t& context, std::int32_t device_no, std::uint64_t block_offset,
                            std::span<const std::uint8_t> block);
    void on_spe_aux(const frame_context_t&, const capture::perfprotocol::spe_aux_header_t&, std::uint64_t,
                    std::uint64_t)
    {}
    void on_sync_point(const frame_context_t&, const capture::perfprotocol::sync_thread_header_t&,
                       const capture::perfprotocol::sync_point_record_t&)
    {}
    void on_metadata(const frame_context_t&, std::int32_t, std::string_view) {}

private:
    vm_event_enqueuer_t* enqueuer_;
    const state::perf_state_tracker_t* perf_state_;
    perf_record_parser_t* perf_parser_;
    capture::perfprotocol::frame_format_gates_t gates_;
};

using pass_two_frame_decoder_t = capture::perfprotocol::perf_pass_one_frame_decoder_t<pass_two_frame_consumer_t>;

} // namespace vantor::ozqformat::pass_two
