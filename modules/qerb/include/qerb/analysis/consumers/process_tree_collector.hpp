#pragma once

// Reads the scheduling of a trace from its context switch and timestamp
// records: which thread runs on the core and when the core is idle, written
// as scheduler events, and the registry of every thread met, from which the
// generator builds the capture's processes and threads.

#include <cstdint>
#include <optional>
#include <string>

#include "core/types/input_hash.hpp"
#include "qerb/analysis/pid_tid_mapping.hpp"
#include "qerb/analysis/record_consumer.hpp"
#include "qerb/analysis/scheduler_event_writer.hpp"

namespace vantor::qerb::analysis {

struct qerb_thread_record_t {
    std::uint64_t process_identifier = 0;
    std::uint64_t thread_unique_id = 0;
    std::uint64_t thread_identifier = 0;
    std::uint8_t level = 0; // context flags bits 0-1
    std::optional<std::string> name;

    friend bool operator==(const qerb_thread_record_t&, const qerb_thread_record_t&) = default;
};

class process_tree_collector_t final : public record_consumer_t {
public:
    explicit process_tree_collector_t(scheduler_event_writer_t& scheduler);

    void on_timestamp_record(std::uint64_t time, const qerb_record_t& record) override;
    void on_context_switch_record(std::uint64_t time, const qerb_record_t& record) override;
    void on_instruction_record(std::uint64_t time, const qerb_record_t& record) override;
    void end_of_batch() override;
    void set_core(std::uint32_t core) override;

    const input_map_t<std::uint64_t, qerb_thread_record_t>& threads() const noexcept { return threads_; }
    std::uint64_t highest_thread_unique_id() const noexcept { return highest_thread_unique_id_; }
    // Set at the end of each batch: the idle pseudo-thread's process takes
    // the first id above every thread, the trace's processes start above it.
    std::uint64_t idle_unique_id() const noexcept { return idle_unique_id_; }
    std::uint64_t process_unique_id_base() const noexcept { return process_unique_id_base_; }
    bool idle_seen() const noexcept { return idle_seen_; }
    // Filled from the PID/TID mapping file before the first record.
    pid_tid_map_t& thread_id_map() noexcept { return thread_id_map_; }
    const pid_tid_map_t& thread_id_map() const noexcept { return thread_id_map_; }

private:
    void write_running(std::uint64_t time);
    void write_idle(std::uint64_t time);

    // Keyed by the thread identifiers the trace names; read in hash order,
    // so whoever writes from it sorts.
    input_map_t<std::uint64_t, qerb_thread_record_t> threads_;
    std::uint32_t core_ = 0;
    scheduler_event_writer_t* scheduler_;
    std::uint64_t highest_thread_unique_id_ = 0;
    std::uint64_t idle_unique_id_ = 1;
    std::uint64_t process_unique_id_base_ = 2;
    // The time of the last timestamp record of the core, once there is one.
    std::optional<std::uint64_t> pending_time_;
    bool idle_seen_ = false;
    std::uint64_t current_thread_unique_id_ = 0;
    // No instruction ran since the last timestamp: the core may be idle.
    bool idle_candidate_ = false;
    // The last event written for the core was an idle one.
    bool idle_open_ = false;
    pid_tid_map_t thread_id_map_;
};

} // namespace vantor::qerb::analysis
