#pragma once

// The perf records of one VM in pass two: every record of every perf_data
// block, in replay order, becomes pass-two events. A record is tied to its
// attribute, CPU, task and time; mappings, renames, forks and exits become
// thread events, data losses warnings and bookmarks, context switches and
// samples become scheduler and backtrace events. The tables kept here live
// for the whole pass: the last time seen per CPU, the CPUs whose running
// task is known, the data-loss marks and the next tasks of CPU-wide
// switches. One thread, no locks.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/types/input_hash.hpp"
#include "core/types/task_id.hpp"
#include "data-source/perf/codec/sample_id_cache.hpp"
#include "data-source/perf/perf_attribute_lookup.hpp"
#include "ozqformat/codec/perf_records.hpp"
#include "ozqformat/codec/perf_ring_buffer_data_frame_parser.hpp"
#include "ozqformat/pass_two/pass_two_frame_consumer.hpp"
#include "ozqformat/pass_two/perf_record_collaborators.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"
#include "ozqformat/state/per_vm_state_trackers.hpp"

namespace vantor::ozqformat::pass_two {

class ring_buffer_parser_t final : public perf_record_parser_t, private codec::perf_record_visitor_t {
public:
    // The VM's pass-one state must outlive the parser.
    ring_buffer_parser_t(vm_event_enqueuer_t& enqueuer, const state::per_vm_state_trackers_t& vm);
    ring_buffer_parser_t(const ring_buffer_parser_t&) = delete;
    ring_buffer_parser_t& operator=(const ring_buffer_parser_t&) = delete;

    std::uint64_t parse(const codec::perf_data_block_t& block, std::uint64_t offset_in_block) override;

    // The attribute a record's id selects, or none.
    const ds::perf::perf_event_attr_t* attribute_for_id(std::uint64_t id) const;
    // The mapped time of the CPU's latest LOST or LOST_SAMPLES record.
    std::optional<std::int64_t> data_loss_mark(std::uint32_t cpu) const;
    // Whether a context switch told which task runs on the CPU.
    bool knows_running_task(std::uint32_t cpu) const { return cpus_with_known_task_.contains(cpu); }

    // The collaborators, when they exist; the parser owns the counter steps.
    void set_counter_steps(std::unique_ptr<perf_counter_steps_t> steps) noexcept { counter_steps_ = std::move(steps); }
    void set_tracepoint_processor(tracepoint_sample_processor_t* processor) noexcept { tracepoints_ = processor; }
    void set_spe_context(spe_context_sink_t* sink) noexcept { spe_context_ = sink; }

private:
    void on_mmap(codec::perf_mmap_record_t& record) override;
    void on_lost(const codec::perf_lost_record_t& record) override;
    void on_comm(codec::perf_comm_record_t& record) override;
    void on_task(const codec::perf_task_record_t& record) override;
    void on_throttle(const codec::perf_throttle_record_t& record) override;
    void on_read(const ds::perf::perf_sample_id_t& sample_id) override;
    void on_sample(ds::perf::perf_sample_t& sample) override;
    void on_aux(const codec::perf_aux_record_t& record) override;
    void on_itrace_start(const codec::perf_itrace_start_record_t& record) override;
    void on_switch(const codec::perf_switch_record_t& record) override;

    // A record placed by its trailer: the CPU's cache entry updated from the
    // trailer's time.
    perf_record_place_t place_by_trailer(const ds::perf::perf_sample_id_t& sample_id);
    // A record placed by the time word of its body.
    perf_record_place_t place_by_time_word(const ds::perf::perf_event_attr_t* attribute, std::uint32_t sampled_cpu,
                                           const ds::perf::perf_sample_id_t* sample_id, std::uint64_t time);
    std::int64_t map_time(const capture::timestamp_tuple_t& tuple) const;

    // The attribute key of an SPE attribute's id, or none for other ids.
    std::optional<std::uint32_t> spe_attribute_key(const ds::perf::perf_sample_id_t& sample_id) const;
    void append_spe_context(std::uint32_t cpu, std::int64_t time, std::optional<task_id_t> task);
    void switch_to(const perf_record_place_t& place, const task_id_t& incoming, bool preempted);
    // A sample's call chain completed with a context marker; empty when the
    // sample has no address to show.
    void complete_callchain(ds::perf::perf_sample_t& sample) const;

    vm_event_enqueuer_t* enqueuer_;
    const state::per_vm_state_trackers_t* vm_;
    // The VM's attributes and ids, complete after pass one.
    ds::perf::last_id_attribute_lookup_t attributes_;
    codec::perf_ring_buffer_data_frame_parser_t frame_parser_;
    std::uint32_t block_device_ = 0;

    ds::perf::sample_id_cache_t timestamp_cache_;
    input_set_t<std::uint32_t> cpus_with_known_task_;
    input_map_t<std::uint32_t, std::int64_t> data_loss_marks_;
    // Per CPU, the task a CPU-wide switch-out named as coming next.
    input_map_t<std::uint32_t, task_id_t> next_tasks_;
    input_map_t<std::uint32_t, task_id_t> spe_next_tasks_;

    std::unique_ptr<perf_counter_steps_t> counter_steps_;
    tracepoint_sample_processor_t* tracepoints_ = nullptr;
    spe_context_sink_t* spe_context_ = nullptr;
};

} // namespace vantor::ozqformat::pass_two
