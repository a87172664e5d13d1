#pragma once

// The L1 index of one stream being written: entries collect in memory, are
// sorted only when they arrived out of order, and go out as difference-coded
// blocks in data.db with one L0 entry each in index.db. Capture streams
// (four fields) and report streams (five) differ only in their entries and
// in when a block is written.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/assertion_failure.hpp"
#include "db/codec/codec.hpp"
#include "db/db_format.hpp"

namespace vantor::db::write {

// A block is written once this many entries are pending, or once at least
// min_entries_for_span are whose keys span key_span or more: readers that
// select blocks by key range then read few blocks outside their range.
struct l1_flush_policy_t {
    std::size_t max_entries;
    std::size_t min_entries_for_span;
    std::uint64_t key_span;
};

template <l1_entry_type entry_t>
class db_l1_index_writer_t {
public:
    db_l1_index_writer_t(l1_flush_policy_t policy, std::uint64_t stream_id) : policy_(policy), stream_id_(stream_id) {}

    std::uint64_t stream_id() const noexcept { return stream_id_; }
    std::size_t pending_count() const noexcept { return pending_.size(); }

    // Adds one entry; writes a block when the policy asks for one.
    template <class metadata_file_t, class chunk_stream_t>
    void add(const entry_t& entry, metadata_file_t& metadata, chunk_stream_t& data)
    {
        if (pending_.empty()) {
            smallest_key_ = largest_key_ = entry.key;
        } else {
            const auto& last = pending_.back();
            sorted_ = sorted_ && (last.key < entry.key || (last.key == entry.key && last.sequence <= entry.sequence));
            smallest_key_ = std::min(smallest_key_, entry.key);
            largest_key_ = std::max(largest_key_, entry.key);
        }
        pending_.push_back(entry);
        // Unsigned difference: the span of i64 extremes does not overflow.
        const auto span = static_cast<std::uint64_t>(largest_key_) - static_cast<std::uint64_t>(smallest_key_);
        if (pending_.size() >= policy_.max_entries ||
            (span >= policy_.key_span && pending_.size() >= policy_.min_entries_for_span)) {
            flush(metadata, data);
        }
    }

    // Writes the pending entries, sorted, as one block.
    template <class metadata_file_t, class chunk_stream_t>
    void flush(metadata_file_t& metadata, chunk_stream_t& data)
    {
        if (pending_.empty()) {
            return;
        }
        if (!sorted_) {
            std::sort(pending_.begin(), pending_.end());
            sorted_ = true;
        }
        write_block(pending_, metadata, data);
        pending_.clear();
    }

    // Encodes entries already in entry order as one block (the first entry
    // as it is, every later one as its differences to the one before,
    // wrapping in 64 bits) and appends the block's L0 entry: the first key
    // and sequence, the greatest (key, sequence) pair, and where the block
    // lies.
    template <class metadata_file_t, class chunk_stream_t>
    void write_block(std::span<const entry_t> entries, metadata_file_t& metadata, chunk_stream_t& data)
    {
        if (entries.empty()) {
            return;
        }
        constexpr std::size_t capacity = l1_entry_capacity_of<entry_t>;
        block_.resize(entries.size() * capacity);
        std::size_t used = 0;
        const auto pack = [&](const std::array<std::uint64_t, entry_t::field_count>& fields) {
            const auto size = std::apply(
                [&](auto... values) {
                    return codec::pack_packed_ints(std::span<std::uint8_t>(block_.data() + used, capacity), values...);
                },
                fields);
            VANTOR_ASSERT_MSG(size != 0, "unexpected short write");
            used += size;
        };
        const auto& first = entries.front();
        pack(first.to_fields());
        auto last_key = first.key;
        auto last_sequence = first.sequence;
        for (std::size_t i = 1; i < entries.size(); ++i) {
            auto fields = entries[i].to_fields();
            const auto previous = entries[i - 1].to_fields();
            for (std::size_t k = 0; k < fields.size(); ++k) {
                fields[k] -= previous[k];
            }
            pack(fields);
            if (index_key_less(last_key, last_sequence, entries[i].key, entries[i].sequence)) {
                last_key = entries[i].key;
                last_sequence = entries[i].sequence;
            }
        }
        const auto block = data.write_chunk(std::span<const std::uint8_t>(block_.data(), used));
        std::array<std::uint8_t, l0_index_entry_capacity> entry;
        const auto entry_size =
            codec::pack_packed_ints(entry, metadata_entry_type_t::l0_index, stream_id_, first.key, first.sequence,
                                    last_key, last_sequence, block.offset, static_cast<std::uint64_t>(used));
        VANTOR_ASSERT_MSG(entry_size != 0, "unexpected short write");
        metadata.append_entry(std::span<const std::uint8_t>(entry.data(), entry_size));
    }

private:
    l1_flush_policy_t policy_;
    std::vector<std::uint8_t> block_;
    std::vector<entry_t> pending_;
    std::int64_t smallest_key_ = 0;
    std::int64_t largest_key_ = 0;
    std::uint64_t stream_id_;
    bool sorted_ = true;
};

} // namespace vantor::db::write
