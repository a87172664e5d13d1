#pragma once

// The record writer of the backtrace family: a sample's call chain and
// registers are resolved against the mappings of its thread's process (the
// kernel's part of the chain against the kernel image and modules, which
// the idle thread maps), every executable path they hit is marked
// referenced, and the sample goes to the VM's backtrace streams. Context
// switches and thread exits become scheduler records.

#include <cstdint>
#include <vector>

#include "analysis/db/codec/capture_sample_record.hpp"
#include "ozqformat/db/pass_two_stream_families.hpp"

namespace vantor::ozqformat::db {

class db_writer_event_consumer_t;

class backtrace_stream_writer_t final : public backtrace_stream_family_t {
public:
    explicit backtrace_stream_writer_t(db_writer_event_consumer_t& consumer) noexcept : consumer_(&consumer) {}

    void on_thread_backtrace(std::int64_t timestamp, events::thread_backtrace_event_t& event, tracked_thread_t& thread,
                             bool write) override;
    void on_thread_switched_in(std::int64_t timestamp, unique_thread_id_t thread) override;
    void on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread) override;
    void write_context_switch(std::int64_t timestamp, std::uint32_t cpu, unique_thread_id_t thread,
                              std::uint32_t state) override;
    void write_thread_exit(std::int64_t timestamp, unique_thread_id_t thread) override;
    void end_of_capture(std::int64_t last_timestamp) override;

private:
    db_writer_event_consumer_t* consumer_;
    // Reused sample after sample.
    std::vector<::vantor::codec::capture_sample_frame_t> frames_;
    std::vector<::vantor::codec::capture_sample_register_t> registers_;
    std::vector<::vantor::codec::capture_sample_counter_value_t> counter_values_;
    // By path id, whether this writer has put the path into the tracker's
    // referenced set. The set only grows, so a path once put there stays
    // and later frames in it skip the hash lookup.
    std::vector<bool> marked_paths_;
};

} // namespace vantor::ozqformat::db
