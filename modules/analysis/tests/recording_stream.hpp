#pragma once

// A stream writer for record-format tests: it keeps what a writer reserved,
// the bytes it committed and the index entries it added, so that a test can
// check a record's bytes and its reservation without a database.

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/db/write/stream_record.hpp"
#include "db/db_format.hpp"

namespace vantor::db::test {

class recording_stream_t {
public:
    std::span<std::uint8_t> allocate(std::uint64_t bound)
    {
        bounds.push_back(bound);
        space.assign(bound, 0xEE);
        return space;
    }
    chunk_reservation_t commit(std::uint64_t leftover)
    {
        space.resize(space.size() - leftover);
        return {4096, space.size()};
    }
    void add_l1_entry(std::int64_t key, std::uint64_t sequence, const chunk_reservation_t& place)
    {
        entries.push_back({key, sequence, place.offset, place.size});
    }

    std::vector<std::uint64_t> bounds;
    std::vector<std::uint8_t> space;
    std::vector<l1_index_entry_t> entries;
};

// The bytes a record is stored as, and through bound the length its writer
// reserved for it.
template <class record_t>
std::vector<std::uint8_t> written_record(const record_t& record, std::uint64_t* bound = nullptr)
{
    recording_stream_t stream;
    analysis::db::write::write_stream_record(stream, 0, 0, record);
    if (bound) {
        *bound = stream.bounds.at(0);
    }
    return stream.space;
}

} // namespace vantor::db::test
