#pragma once

// The SPE streams of one VM (root key 13, the VM's directory, one stream
// per thread life). One sequence counts the records of all of them. A
// thread whose life ended keeps no stream: its late records are dropped,
// and a new life of the same tid has a utid, and a stream, of its own.

#include <cstdint>
#include <optional>

#include "analysis/db/write/spe/spe_thread_record.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "ozqformat/db/vm_stream_sets.hpp"

namespace vantor::ozqformat::db {

class db_spe_event_streams_t : public per_thread_stream_set_t {
public:
    db_spe_event_streams_t(capture_root_t& root, vm_uid_t vm)
        : per_thread_stream_set_t(root, db_root_type_key_t::spe, vm)
    {}

    // Appends the record to the thread's stream, opened on first use, under
    // the next sequence; nothing for a thread whose life ended.
    void write_record(std::int64_t timestamp, unique_thread_id_t thread,
                      const analysis::db::write::spe_thread_record_header_t& header,
                      const ::vantor::codec::spe_sample_payload_t& payload, std::optional<std::int64_t> delta)
    {
        if (exited_.contains(thread)) {
            return;
        }
        analysis::db::write::write_spe_thread_record(get_or_open_thread_stream(thread), timestamp, sequence++, header,
                                                     payload, delta);
    }

    // The thread's life ended: its stream is completed and dropped.
    void end_thread(unique_thread_id_t thread)
    {
        exited_.insert(thread);
        complete_thread_stream(thread);
    }

    bool has_exited(unique_thread_id_t thread) const { return exited_.contains(thread); }

private:
    input_set_t<unique_thread_id_t> exited_;
};

} // namespace vantor::ozqformat::db
