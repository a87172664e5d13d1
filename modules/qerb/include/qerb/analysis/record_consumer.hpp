#pragma once

// What a record producer hands timed qerb records to. Every operation does
// nothing unless a consumer overrides it.

#include <cstdint>

#include "qerb/libqerb/qerb_record.hpp"

namespace vantor::qerb::analysis {

class record_consumer_t {
public:
    record_consumer_t() = default;
    record_consumer_t(const record_consumer_t&) = delete;
    record_consumer_t& operator=(const record_consumer_t&) = delete;
    virtual ~record_consumer_t() = default;

    // Times are in the producer's unit: nanoseconds or instruction counts.
    virtual void on_register_record(std::uint64_t, const qerb_record_t&) {}
    virtual void on_timestamp_record(std::uint64_t, const qerb_record_t&) {}
    virtual void on_d_record(std::uint64_t, const qerb_record_t&) {}
    virtual void on_c_record(std::uint64_t, const qerb_record_t&) {}
    virtual void on_context_switch_record(std::uint64_t, const qerb_record_t&) {}
    virtual void on_type7_record(std::uint64_t, const qerb_record_t&) {}
    virtual void on_exception_record(std::uint64_t, const qerb_record_t&) {}
    virtual void on_instruction_record(std::uint64_t, const qerb_record_t&) {}
    // After each batch the producer dispatched.
    virtual void end_of_batch() {}
    // After a core's last record: write what is still held, at time.
    virtual void finish(std::uint64_t) {}
    // Before a core's stream: per-core state starts afresh; shared tables stay.
    virtual void set_core(std::uint32_t) {}
    // Before a core's stream: whether register records carry register 8.
    virtual void set_register_mode(bool) {}
};

// The thread unique id of a thread identifier: 0 stays free for idle.
constexpr std::uint64_t thread_unique_id_of(std::uint64_t thread_identifier) noexcept
{
    return thread_identifier + 1;
}

} // namespace vantor::qerb::analysis
