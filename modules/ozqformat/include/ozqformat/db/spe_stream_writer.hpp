#pragma once

// The record writer of the SPE family: a record's pc is resolved against
// the mappings of its thread's process, a kernel address that the process
// does not map against the kernel image and modules that the idle thread
// maps; the executable path it hits is marked referenced and the record goes
// to the thread's SPE stream.

#include <cstdint>

#include "ozqformat/db/pass_two_stream_families.hpp"

namespace vantor::ozqformat::db {

class db_writer_event_consumer_t;

class spe_stream_writer_t final : public spe_stream_family_t {
public:
    explicit spe_stream_writer_t(db_writer_event_consumer_t& consumer) noexcept : consumer_(&consumer) {}

    void on_spe_record(std::int64_t timestamp, events::spe_record_event_t& event, tracked_thread_t& thread,
                       bool write) override;
    void on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread) override;

private:
    db_writer_event_consumer_t* consumer_;
};

} // namespace vantor::ozqformat::db
