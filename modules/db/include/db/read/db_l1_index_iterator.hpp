#pragma once

// Reading a stream's records in index order: an iterator decodes the L1
// entries of a chain of blocks, and a stream cursor set merges the chains
// ("lanes") of one stream, whose key ranges do not overlap within a lane.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec/packed_int.hpp"
#include "core/codec_error.hpp"
#include "db/db_format.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/first_fit_lanes.hpp"

namespace vantor::db::read {

template <l1_entry_type entry_t = l1_index_entry_t, class page_file_t = db_page_mmap_file_t>
class db_l1_index_iterator_t {
public:
    // Positioned on the first entry at once; a chain without blocks has none.
    db_l1_index_iterator_t(std::shared_ptr<const page_file_t> page_file, std::vector<chunk_reservation_t> blocks)
        : page_file_(std::move(page_file)), blocks_(std::move(blocks))
    {
        next();
    }

    // The next entry, which becomes the current one; nothing at the end.
    std::optional<entry_t> next()
    {
        while (rest_.empty()) {
            valid_ = false;
            if (next_block_ >= blocks_.size()) {
                has_current_ = false;
                return std::nullopt;
            }
            const auto& block = blocks_[next_block_++];
            rest_ = page_file_->read(block.offset, block.size);
        }
        std::array<std::uint64_t, entry_t::field_count> fields;
        for (auto& field : fields) {
            const auto [value, consumed] = ::vantor::codec::unpack_packed_int<std::uint64_t>(rest_);
            rest_ = rest_.subspan(consumed);
            field = value;
        }
        if (valid_) {
            // Later entries of a block are differences, wrapping in 64 bits.
            const auto previous = current_.to_fields();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                fields[i] += previous[i];
            }
            const auto next_entry = entry_t::from_fields(fields);
            VANTOR_ASSERT_MSG(current_ < next_entry, "*current_index_entry < next_entry");
        }
        current_ = entry_t::from_fields(fields);
        valid_ = true;
        has_current_ = true;
        return current_;
    }

    bool has_current() const noexcept { return has_current_; }
    const entry_t& current() const noexcept { return current_; }

private:
    std::shared_ptr<const page_file_t> page_file_;
    std::vector<chunk_reservation_t> blocks_;
    std::size_t next_block_ = 0;
    std::span<const std::uint8_t> rest_;
    entry_t current_{};
    bool valid_ = false;
    bool has_current_ = false;
};

// The merged reader of one stream: one cursor per lane, kept as a min-heap of
// their current entries, so the cursor at the top holds the stream's next
// entry. Entries that compare equal (never two records of one stream) come
// in lane order.
template <l1_entry_type entry_t = l1_index_entry_t, class page_file_t = db_page_mmap_file_t>
class stream_cursor_set_t {
public:
    using cursor_t = db_l1_index_iterator_t<entry_t, page_file_t>;

    explicit stream_cursor_set_t(std::vector<std::unique_ptr<cursor_t>> cursors) : lane_count_(cursors.size())
    {
        heap_.reserve(cursors.size());
        for (std::size_t lane = 0; lane < cursors.size(); ++lane) {
            if (cursors[lane]->has_current()) {
                heap_.push_back({std::move(cursors[lane]), lane});
            }
        }
        for (std::size_t i = heap_.size() / 2; i-- > 0;) {
            sift_down(i);
        }
    }

    bool has_current() const noexcept { return !heap_.empty(); }
    const entry_t& current() const noexcept { return heap_.front().cursor->current(); }
    std::size_t lane_count() const noexcept { return lane_count_; }
    // The lanes that still have entries.
    std::size_t remaining_lane_count() const noexcept { return heap_.size(); }

    // Moves past the current entry; whether an entry remains.
    bool advance()
    {
        if (heap_.empty()) {
            return false;
        }
        if (!heap_.front().cursor->next()) {
            heap_.front() = std::move(heap_.back());
            heap_.pop_back();
        }
        sift_down(0);
        return !heap_.empty();
    }

private:
    struct lane_cursor_t {
        std::unique_ptr<cursor_t> cursor;
        std::size_t lane;
    };

    bool before(std::size_t a, std::size_t b) const noexcept
    {
        const auto& x = heap_[a].cursor->current();
        const auto& y = heap_[b].cursor->current();
        return x < y || (!(y < x) && heap_[a].lane < heap_[b].lane);
    }

    void sift_down(std::size_t i) noexcept
    {
        const auto n = heap_.size();
        for (;;) {
            auto first = i;
            const auto left = 2 * i + 1;
            if (left < n && before(left, first)) {
                first = left;
            }
            if (left + 1 < n && before(left + 1, first)) {
                first = left + 1;
            }
            if (first == i) {
                return;
            }
            std::swap(heap_[i], heap_[first]);
            i = first;
        }
    }

    std::vector<lane_cursor_t> heap_;
    std::size_t lane_count_;
};

// Splits a stream's sorted L0 entries into lanes whose key ranges do not
// overlap and makes the merged reader over them. The selector (first key,
// last key) chooses the blocks to read.
template <l1_entry_type entry_t = l1_index_entry_t, class page_file_t = db_page_mmap_file_t, class selector_t>
stream_cursor_set_t<entry_t, page_file_t> make_stream_reader_set(std::shared_ptr<const page_file_t> page_file,
                                                                 std::span<const l0_index_entry_t> entries,
                                                                 selector_t&& selector)
{
    std::vector<std::vector<chunk_reservation_t>> lanes;
    first_fit_lanes_t<> fit;
    for (const auto& entry : entries) {
        VANTOR_ASSERT_MSG(entry.l1_offset.size != 0, "entry.l1_offset.size != 0");
        if (!selector(entry.first_key, entry.last_key)) {
            continue;
        }
        const stream_position_t last{entry.last_key, entry.last_sequence};
        std::size_t lane = fit.find({entry.first_key, entry.first_sequence});
        if (lane == fit.size()) {
            lane = fit.add(last);
            lanes.emplace_back();
        } else {
            fit.set_last(lane, last);
        }
        lanes[lane].push_back(entry.l1_offset);
    }
    std::vector<std::unique_ptr<db_l1_index_iterator_t<entry_t, page_file_t>>> cursors;
    cursors.reserve(lanes.size());
    for (auto& lane : lanes) {
        cursors.push_back(std::make_unique<db_l1_index_iterator_t<entry_t, page_file_t>>(page_file, std::move(lane)));
    }
    return stream_cursor_set_t<entry_t, page_file_t>(std::move(cursors));
}

template <l1_entry_type entry_t = l1_index_entry_t, class page_file_t = db_page_mmap_file_t>
stream_cursor_set_t<entry_t, page_file_t> make_stream_reader_set(std::shared_ptr<const page_file_t> page_file,
                                                                 std::span<const l0_index_entry_t> entries)
{
    return make_stream_reader_set<entry_t, page_file_t>(std::move(page_file), entries,
                                                        [](std::int64_t, std::int64_t) { return true; });
}

} // namespace vantor::db::read
