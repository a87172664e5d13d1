#pragma once

// The one walk over the entries of index.db, for the parser and for the
// check that a database is whole: each entry decoded field by field, in file
// order, and handed to the visitor by kind.

#include <cstdint>
#include <span>

#include "core/codec/packed_int.hpp"
#include "core/codec_error.hpp"
#include "db/db_format.hpp"

namespace vantor::db::read::detail {

class entry_reader_t {
public:
    explicit entry_reader_t(std::span<const std::uint8_t> body) : rest_(body) {}

    bool empty() const noexcept { return rest_.empty(); }

    template <class T>
    T next()
    {
        const auto [value, consumed] = ::vantor::codec::unpack_packed_int<T>(rest_);
        rest_ = rest_.subspan(consumed);
        return value;
    }

private:
    std::span<const std::uint8_t> rest_;
};

// The entries after the header. The visitor has
//   void hierarchy(std::uint64_t parent, std::uint64_t key, std::uint32_t kind, std::uint64_t id);
//   void l0_index(std::uint64_t stream, const l0_index_entry_t&);
//   void keyed_record(std::uint64_t owner, const keyed_record_t&);
// An entry cut short fails the packed-integer decoder's assertion ("chunk
// too short"); a tag of no kind is a codec error (invalid db metadata file).
template <class visitor_t>
void walk_metadata_entries(std::span<const std::uint8_t> body, visitor_t& visitor)
{
    entry_reader_t entries(body);
    while (!entries.empty()) {
        // Only the low 8 bits of the packed tag name the entry type.
        const auto tag = static_cast<std::uint8_t>(entries.next<std::uint64_t>());
        switch (static_cast<metadata_entry_type_t>(tag)) {
        case metadata_entry_type_t::empty:
            break;
        case metadata_entry_type_t::hierarchy: {
            const auto parent = entries.next<std::uint64_t>();
            const auto key = entries.next<std::uint64_t>();
            const auto kind = entries.next<std::uint32_t>();
            const auto id = entries.next<std::uint64_t>();
            visitor.hierarchy(parent, key, kind, id);
            break;
        }
        case metadata_entry_type_t::l0_index: {
            const auto stream = entries.next<std::uint64_t>();
            l0_index_entry_t entry;
            entry.first_key = entries.next<std::int64_t>();
            entry.first_sequence = entries.next<std::uint64_t>();
            entry.last_key = entries.next<std::int64_t>();
            entry.last_sequence = entries.next<std::uint64_t>();
            entry.l1_offset.offset = entries.next<std::uint64_t>();
            entry.l1_offset.size = entries.next<std::uint64_t>();
            visitor.l0_index(stream, entry);
            break;
        }
        case metadata_entry_type_t::keyed_record: {
            const auto owner = entries.next<std::uint64_t>();
            keyed_record_t record;
            record.key = entries.next<std::uint64_t>();
            record.offset = entries.next<std::uint64_t>();
            record.size = entries.next<std::uint64_t>();
            visitor.keyed_record(owner, record);
            break;
        }
        default:
            throw codec_exception_t(codec_error_t::invalid_db_metadata_file);
        }
    }
}

} // namespace vantor::db::read::detail
