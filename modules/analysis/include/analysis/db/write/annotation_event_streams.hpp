#pragma once

// The annotation stream of one VM in a capture database (root key 4, keyed
// by the VM): bookmarks, channel texts, channel and group names and visual
// annotations, in the record format of annotation_record.hpp. Each record
// reserves its largest encoding, so a record always fits what it reserved.
//
// One thread makes every call; nothing is locked.

#include <cstdint>
#include <memory>

#include "analysis/db/codec/annotation_record.hpp"
#include "core/types/ids.hpp"
#include "db/db_format.hpp"

namespace vantor::analysis::db::write {

using ::vantor::db::codec::annotation_record_t;

template <class root_t>
class db_annotation_event_streams_t {
public:
    using stream_type = typename root_t::stream_writer_type;

    db_annotation_event_streams_t(root_t& root, vm_uid_t vm)
        : stream_(root.open_root_key_stream(::vantor::db::db_root_type_key_t::annotations, vm))
    {}

    db_annotation_event_streams_t(const db_annotation_event_streams_t&) = delete;
    db_annotation_event_streams_t& operator=(const db_annotation_event_streams_t&) = delete;

    // The sequence of the next record, counted over every kind.
    std::uint64_t take_sequence() noexcept { return sequence_++; }

    // One record indexed under (timestamp, sequence).
    void write_annotation_record(std::int64_t timestamp, std::uint64_t sequence, const annotation_record_t& record)
    {
        stream_->write_record(timestamp, sequence, record);
    }

    // One record with the next sequence.
    void write(std::int64_t timestamp, const annotation_record_t& record)
    {
        write_annotation_record(timestamp, take_sequence(), record);
    }

    // Completes the stream; its write failures reach the caller.
    void close() { stream_->close(); }

    std::uint64_t record_count() const noexcept { return sequence_; }

private:
    std::unique_ptr<stream_type> stream_;
    std::uint64_t sequence_ = 0;
};

} // namespace vantor::analysis::db::write
