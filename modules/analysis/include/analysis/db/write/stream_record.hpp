#pragma once

// One record appended to a capture stream by the writer that encodes it:
// reserve the record's upper bound in the stream's buffer, encode straight
// into it, commit what was used and index the record under (key,
// sequence). Over any stream writer with allocate, commit and add_l1_entry.

#include <cstdint>

#include "core/assertion_failure.hpp"
#include "db/codec/codec.hpp"

namespace vantor::analysis::db::write {

template <class stream_writer_t, class record_t>
void write_stream_record(stream_writer_t& stream, std::int64_t key, std::uint64_t sequence, const record_t& record)
{
    const auto bound = ::vantor::db::codec::field_bound(record);
    const auto space = stream.allocate(bound);
    if (space.size() < bound) {
        throw assertion_failure_t("unexpected short write", VANTOR_CURRENT_LOCATION());
    }
    const auto rest = ::vantor::db::codec::write_field(space, record);
    stream.add_l1_entry(key, sequence, stream.commit(rest.size()));
}

} // namespace vantor::analysis::db::write
