#pragma once

// The one walk over the entries of index.db, for the parser and for the
// check that a database is whole: each entry read field by field, in file
// order, and handed to the visitor by kind.

#include <bit>
#include <cstdint>
#include <cstring>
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

    // Moves past `count` values without decoding them: their ends are found
    // eight bytes at a time, as the bytes whose top bit is clear. Bytes that
    // end inside a value fail as the decoder fails ("chunk too short"); a
    // value longer than the decoder takes is not told apart here.
    void skip(unsigned count)
    {
        constexpr std::uint64_t top_bits = 0x8080808080808080;
        const std::uint8_t* at = rest_.data();
        const std::uint8_t* const end = at + rest_.size();
        if constexpr (std::endian::native == std::endian::little) {
            while (end - at >= static_cast<std::ptrdiff_t>(sizeof(std::uint64_t))) {
                std::uint64_t word;
                std::memcpy(&word, at, sizeof word);
                // Each end is taken off as it is counted: the baseline
                // instruction set has no population count.
                for (std::uint64_t ends = ~word & top_bits; ends != 0; ends &= ends - 1) {
                    if (--count == 0) {
                        at += static_cast<unsigned>(std::countr_zero(ends)) / 8 + 1;
                        rest_ = rest_.subspan(static_cast<std::size_t>(at - rest_.data()));
                        return;
                    }
                }
                at += sizeof word;
            }
        }
        for (; at != end; ++at) {
            if ((*at & 0x80) == 0 && --count == 0) {
                rest_ = rest_.subspan(static_cast<std::size_t>(at + 1 - rest_.data()));
                return;
            }
        }
        ::vantor::codec::detail::fail_chunk_too_short();
    }

private:
    std::span<const std::uint8_t> rest_;
};

// The entries after the header. The visitor has
//   void hierarchy(std::uint64_t parent, std::uint64_t key, std::uint32_t kind, std::uint64_t id);
//   void l0_index(std::uint64_t stream, const l0_index_entry_t&);
//   void keyed_record(std::uint64_t owner, const keyed_record_t&);
// and `static constexpr bool reads_names`: false when it looks only at where
// blocks and records lie, so that ids, keys and sequences are skipped (they
// then reach it as 0). An entry cut short fails the packed-integer decoder's
// assertion ("chunk too short"); a tag of no kind is a codec error (invalid
// db metadata file).
template <class visitor_t>
void walk_metadata_entries(std::span<const std::uint8_t> body, visitor_t& visitor)
{
    constexpr bool names = visitor_t::reads_names;
    entry_reader_t entries(body);
    while (!entries.empty()) {
        // Only the low 8 bits of the packed tag name the entry type.
        const auto tag = static_cast<std::uint8_t>(entries.next<std::uint64_t>());
        switch (static_cast<metadata_entry_type_t>(tag)) {
        case metadata_entry_type_t::empty:
            break;
        case metadata_entry_type_t::hierarchy: {
            if constexpr (names) {
                const auto parent = entries.next<std::uint64_t>();
                const auto key = entries.next<std::uint64_t>();
                const auto kind = entries.next<std::uint32_t>();
                const auto id = entries.next<std::uint64_t>();
                visitor.hierarchy(parent, key, kind, id);
            } else {
                entries.skip(4);
            }
            break;
        }
        case metadata_entry_type_t::l0_index: {
            std::uint64_t stream = 0;
            l0_index_entry_t entry;
            if constexpr (names) {
                stream = entries.next<std::uint64_t>();
                entry.first_key = entries.next<std::int64_t>();
                entry.first_sequence = entries.next<std::uint64_t>();
                entry.last_key = entries.next<std::int64_t>();
                entry.last_sequence = entries.next<std::uint64_t>();
            } else {
                entries.skip(5);
            }
            entry.l1_offset.offset = entries.next<std::uint64_t>();
            entry.l1_offset.size = entries.next<std::uint64_t>();
            visitor.l0_index(stream, entry);
            break;
        }
        case metadata_entry_type_t::keyed_record: {
            std::uint64_t owner = 0;
            keyed_record_t record;
            if constexpr (names) {
                owner = entries.next<std::uint64_t>();
                record.key = entries.next<std::uint64_t>();
            } else {
                entries.skip(2);
            }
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
