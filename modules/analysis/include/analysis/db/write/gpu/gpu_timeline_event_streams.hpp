#pragma once

// The GPU timeline streams of one VM in the capture database, each one
// stream keyed by the VM:
//
// - the GPU layer timeline (root key 14): one record per frame, submission
//   and piece of GPU work of the timeline layer, a tag byte from 0 to 8 then
//   the fields of that kind;
// - the Perfetto trace (root key 15): one record per render stage, tag byte
//   0 then its fields; the channel's hardware definitions are keyed records
//   of the same stream, written by the channel processor itself.
//
// Records are indexed under (event time, the set's running sequence). The
// fields of a record are a tuple of values the database codec encodes.

#include <cstdint>
#include <memory>
#include <tuple>

#include "analysis/db/write/stream_record.hpp"
#include "core/assertion_failure.hpp"
#include "core/types/ids.hpp"
#include "db/db_format.hpp"

namespace vantor::analysis::db::write {

// Frame, submit, render pass, dispatch, trace rays, image transfer, buffer
// transfer, acceleration structure build and transfer.
inline constexpr std::uint8_t gpu_layer_timeline_tag_count = 9;
// The one alternative of the Perfetto trace stream's records.
inline constexpr std::uint8_t timeline_hw_tag = 0;

// A stream keyed by the VM in the directory of a root key, with the
// sequence of its next record.
template <class root_t>
class tagged_vm_stream_t {
public:
    using stream_writer_type = typename root_t::stream_writer_type;

    tagged_vm_stream_t(root_t& root, ::vantor::db::db_root_type_key_t root_key, vm_uid_t vm)
        : stream_(root.open_root_key_stream(root_key, vm))
    {}

    // The tag byte, then the fields.
    template <class fields_t>
    void write(std::int64_t timestamp, std::uint8_t tag, const fields_t& fields)
    {
        write_stream_record(*stream_, timestamp, sequence_++, std::tuple<std::uint8_t, const fields_t&>(tag, fields));
    }

    stream_writer_type& stream() noexcept { return *stream_; }
    std::uint64_t sequence() const noexcept { return sequence_; }

private:
    std::unique_ptr<stream_writer_type> stream_;
    std::uint64_t sequence_ = 0;
};

template <class root_t>
class tessly_timeline_event_streams_t {
public:
    tessly_timeline_event_streams_t(root_t& root, vm_uid_t vm)
        : stream_(root, ::vantor::db::db_root_type_key_t::gpu_layer_timeline, vm)
    {}

    // A tag outside 0 to 8 is a broken invariant.
    template <class fields_t>
    void write(std::int64_t timestamp, std::uint8_t tag, const fields_t& fields)
    {
        VANTOR_ASSERT(tag < gpu_layer_timeline_tag_count);
        stream_.write(timestamp, tag, fields);
    }

    typename root_t::stream_writer_type& stream() noexcept { return stream_.stream(); }
    std::uint64_t sequence() const noexcept { return stream_.sequence(); }

private:
    tagged_vm_stream_t<root_t> stream_;
};

template <class root_t>
class perfetto_trace_event_streams_t {
public:
    perfetto_trace_event_streams_t(root_t& root, vm_uid_t vm)
        : stream_(root, ::vantor::db::db_root_type_key_t::perfetto_trace, vm)
    {}

    // A render stage.
    template <class fields_t>
    void write_timeline_hw(std::int64_t timestamp, const fields_t& fields)
    {
        stream_.write(timestamp, timeline_hw_tag, fields);
    }

    // Where the channel processor reserves, commits and keys its definition
    // records.
    typename root_t::stream_writer_type& stream() noexcept { return stream_.stream(); }
    std::uint64_t sequence() const noexcept { return stream_.sequence(); }

private:
    tagged_vm_stream_t<root_t> stream_;
};

} // namespace vantor::analysis::db::write
