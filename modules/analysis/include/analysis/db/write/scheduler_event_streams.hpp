#pragma once

// The scheduler stream of one VM in a capture database: which thread runs on
// which core from when on, and when a thread's life ends. One stream keyed
// by the VM under root key 12; records are tagged by their alternative's
// index and indexed by (time, sequence), one sequence for both kinds.
//
// One thread makes every call; nothing is locked.

#include <cstdint>
#include <memory>
#include <tuple>
#include <variant>

#include "core/types/ids.hpp"
#include "db/db_format.hpp"

namespace vantor::analysis::db::write {

// State: a context_switch_reason_t (0 the thread runs, 6 the core is idle
// and the thread is 0).
struct scheduler_context_switch_record_t {
    std::uint32_t cpu = 0;
    std::uint64_t thread = 0; // utid
    std::uint32_t state = 0;

    auto fields() const { return std::tie(cpu, thread, state); }
    auto fields() { return std::tie(cpu, thread, state); }
    friend bool operator==(const scheduler_context_switch_record_t&,
                           const scheduler_context_switch_record_t&) = default;
};

struct scheduler_thread_exit_record_t {
    std::uint64_t thread = 0; // utid

    auto fields() const { return std::tie(thread); }
    auto fields() { return std::tie(thread); }
    friend bool operator==(const scheduler_thread_exit_record_t&, const scheduler_thread_exit_record_t&) = default;
};

using scheduler_record_t = std::variant<scheduler_context_switch_record_t, scheduler_thread_exit_record_t>;

template <class root_t>
class db_scheduler_event_streams_t {
public:
    using stream_type = typename root_t::stream_writer_type;

    db_scheduler_event_streams_t(root_t& root, vm_uid_t vm)
        : stream_(root.open_root_key_stream(::vantor::db::db_root_type_key_t::scheduler, vm))
    {}

    db_scheduler_event_streams_t(const db_scheduler_event_streams_t&) = delete;
    db_scheduler_event_streams_t& operator=(const db_scheduler_event_streams_t&) = delete;

    void write_context_switch(std::int64_t timestamp, device_no_t core, unique_thread_id_t thread, std::uint32_t state)
    {
        write(timestamp, scheduler_context_switch_record_t{static_cast<std::uint32_t>(core),
                                                           static_cast<std::uint64_t>(thread), state});
    }

    void write_thread_exit(std::int64_t timestamp, unique_thread_id_t thread)
    {
        write(timestamp, scheduler_thread_exit_record_t{static_cast<std::uint64_t>(thread)});
    }

    // Completes the stream; its write failures reach the caller.
    void close() { stream_->close(); }

    std::uint64_t record_count() const noexcept { return sequence_; }

private:
    void write(std::int64_t timestamp, const scheduler_record_t& record)
    {
        stream_->write_record(timestamp, sequence_++, record);
    }

    std::unique_ptr<stream_type> stream_;
    std::uint64_t sequence_ = 0;
};

} // namespace vantor::analysis::db::write
