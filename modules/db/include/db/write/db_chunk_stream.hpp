#pragma once

// The byte layer of the database writers: a chunk stream appends aligned
// chunks to a file and hands out reserved ranges, keeping the unused tails
// of reservations as free gaps for reuse; the metadata file is the chunk
// stream of index.db; a buffered chunk stream collects records in memory
// inside a reserved range, so that a record's file offset is known as soon
// as it is committed while the file sees few, large writes.
//
// A chunk stream shared by several threads writes nothing while it holds its
// lock: it places a range under the lock and copies a small one into a
// staging window, and a full window, or a large range, goes to the file as
// positional writes once the lock is released. Offsets are handed out as
// without staging, so one writing thread makes the same file byte for byte,
// and the file sees one write per window instead of one per small chunk.
// Once threads take turns at the end of the file, each writing thread gets a
// lane instead: an extent claimed from the end of the file, placed into
// without the lock, and a window of its own. Threads then meet only to claim
// extents and free gaps; the remainder a lane leaves behind when another
// thread has claimed after it becomes a free gap, or stays a hole of zeros
// (empty entries, in index.db).

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <ios>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/logging/logging.hpp"
#include "core/thread_id.hpp"
#include "db/db_feature_flags.hpp"
#include "db/db_format.hpp"
#include "db/write/staging_window_pool.hpp"

namespace vantor::db::write {

using ::vantor::db::chunk_reservation_t;

// Capture databases: one thread writes the whole database, nothing locks.
struct single_threaded_writer_strategy_t {
    struct mutex_type {
        void lock() noexcept {}
        void unlock() noexcept {}
    };
    static constexpr bool multi_threaded = false;
};

// Report databases: several threads write; each chunk stream has a mutex
// that places chunks, so chunks never share bytes, and stages small ones, so
// that no thread writes to the file while holding it.
struct multi_threaded_writer_strategy_t {
    using mutex_type = std::mutex;
    static constexpr bool multi_threaded = true;
};

// Tails shorter than this are not worth tracking as gaps.
inline constexpr std::uint64_t min_free_gap_size = 1024;
// The gap table is bounded: at the cap, smaller gaps are forgotten until the
// trim level remains.
inline constexpr std::uint64_t max_free_gap_count = 4096;
inline constexpr std::uint64_t free_gap_trim_count = 3685;

inline constexpr std::uint64_t default_buffered_block_size = 0x2000000; // 32 MiB
inline constexpr std::uint64_t stream_buffered_block_size = 0x10000;    // 64 KiB
// A buffered stream's memory before its records ask for more.
inline constexpr std::uint64_t first_buffer_capacity = 0x100;

// Threads taking turns this often at the end of a shared file switch it to
// lanes; one writing thread never does.
inline constexpr std::uint64_t lane_mode_placer_changes = 64;
// The extents lanes claim: data.db's hold a few stream blocks and many L1
// blocks; index.db's entries are small, and an unused remainder there is
// read as empty entries.
inline constexpr std::uint64_t data_lane_extent_size = 0x40000;    // 256 KiB
inline constexpr std::uint64_t metadata_lane_extent_size = 0x4000; // 16 KiB

// Ranges at least this long (a stream's filled 64 KiB buffer) are written
// straight from the caller's memory: one write either way, and no copy.
inline constexpr std::uint64_t direct_write_size = 0x4000; // 16 KiB
static_assert(direct_write_size * 2 <= staging_window_size);

// A sink that writes at an offset, from several threads at once for
// disjoint ranges, without moving its position.
template <class sink_t>
concept positional_sink = requires(sink_t& sink, std::uint64_t offset, const void* bytes, std::size_t count)
{
    sink.write_at(offset, bytes, count);
};

namespace detail {

// The lanes a thread used last, by chunk stream serial: finding one's own
// lane takes no lock. Serials are never reused, so an entry left by a
// destroyed stream never matches.
struct lane_cache_entry_t {
    std::uint64_t serial = 0;
    void* lane = nullptr;
};
struct lane_cache_t {
    std::array<lane_cache_entry_t, 4> entries;
    std::size_t next = 0;
};
inline thread_local lane_cache_t thread_lane_cache;
inline std::atomic<std::uint64_t> last_chunk_stream_serial{0};

} // namespace detail

template <class strategy_t, class sink_t>
class db_chunk_stream_t {
public:
    using strategy_type = strategy_t;
    using sink_type = sink_t;

    static constexpr bool stages_writes = strategy_t::multi_threaded;
    static_assert(!stages_writes || positional_sink<sink_t>, "a chunk stream shared by threads writes positionally");

    db_chunk_stream_t(std::unique_ptr<sink_t> sink, std::uint64_t alignment,
                      std::uint64_t lane_extent = data_lane_extent_size)
        : sink_(std::move(sink)), alignment_(alignment), lane_extent_(lane_extent)
    {
        if constexpr (!strategy_t::multi_threaded) {
            VANTOR_ASSERT_MSG(alignment_ > 0, "alignment_size > 0");
        }
        VANTOR_ASSERT_MSG(alignment_ != 0 && (alignment_ & (alignment_ - 1)) == 0,
                          "alignment_size must be a power of two");
        VANTOR_ASSERT_MSG(sink_->tell() == 0, "this->output.tellp() == 0");
        if constexpr (stages_writes) {
            // One window fills while the other is written: one writing
            // thread never needs a third.
            window_.bytes = take_staging_window();
            spare_windows_.push_back(take_staging_window());
        }
    }

    db_chunk_stream_t(const db_chunk_stream_t&) = delete;
    db_chunk_stream_t& operator=(const db_chunk_stream_t&) = delete;

    // Staged bytes left by a writer that never reached close() still go to
    // the file; a failure can only be logged here.
    ~db_chunk_stream_t()
    {
        if constexpr (stages_writes) {
            if (!closed_.load(std::memory_order_relaxed)) {
                auto batch = std::move(window_);
                write_every_window(batch, [](const std::exception& e) {
                    VANTOR_LOG(error) << "Staged database bytes could not be written: " << e.what();
                });
            }
            give_back_windows();
        }
    }

    std::uint64_t alignment() const noexcept { return alignment_; }

    std::uint64_t align(std::uint64_t x) const noexcept { return (x + alignment_ - 1) & ~(alignment_ - 1); }

    // Appends prefix and payload as one chunk at the end of the file.
    chunk_reservation_t write_chunk(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload)
    {
        const auto size = align(prefix.size() + payload.size());
        if constexpr (stages_writes) {
            if (lanes_on_.load(std::memory_order_acquire)) {
                auto& lane = own_lane();
                const auto offset = place_in_lane(lane, size);
                write_from_lane(lane, offset, size, {prefix, payload});
                return {offset, size};
            }
        }
        std::unique_lock lock(mutex_);
        const auto offset = end_offset_;
        end_offset_ = offset + size;
        if constexpr (stages_writes) {
            note_placer();
            place_and_write(lock, offset, size, {prefix, payload});
        } else {
            seek_and_write(offset, {prefix, payload});
        }
        return {offset, size};
    }

    chunk_reservation_t write_chunk(std::span<const std::uint8_t> payload) { return write_chunk({}, payload); }

    // A free gap of at least the needed length (handed out whole), else a new
    // range of the preferred length at the end of the file.
    chunk_reservation_t reserve(std::uint64_t needed, std::uint64_t preferred)
    {
        if (needed == 0) {
            return {0, 0};
        }
        std::unique_lock lock(mutex_);
        for (auto it = free_gaps_.lower_bound(align(needed)); it != free_gaps_.end();) {
            auto& offsets = it->second;
            if (offsets.empty()) {
                it = free_gaps_.erase(it);
                continue;
            }
            const auto gap_size = it->first;
            const auto node = offsets.begin();
            const auto gap_offset = *node;
            offsets.erase(node);
            if (offsets.empty()) {
                free_gaps_.erase(it);
            }
            --gap_count_;
            return {gap_offset, gap_size};
        }
        const auto size = align(preferred);
        if constexpr (stages_writes) {
            if (lanes_on_.load(std::memory_order_relaxed)) {
                lock.unlock();
                auto& lane = own_lane();
                return {place_in_lane(lane, size), size};
            }
            note_placer();
        }
        const auto offset = end_offset_;
        end_offset_ += size;
        return {offset, size};
    }

    // Writes the ranges back to back at the reservation's offset and gives
    // the unfilled tail back: to the end of the file when the reservation is
    // last, else to the free gaps.
    chunk_reservation_t write_reserved(const chunk_reservation_t& reservation,
                                       std::initializer_list<std::span<const std::uint8_t>> ranges)
    {
        std::uint64_t length = 0;
        for (const auto& range : ranges) {
            length += range.size();
        }
        const auto total = align(length);
        VANTOR_ASSERT_MSG(total <= reservation.size, "total_alignment_size <= reservation.size");
        const auto aligned = align(reservation.size);
        if constexpr (stages_writes) {
            if (lanes_on_.load(std::memory_order_acquire)) {
                auto& lane = own_lane();
                give_back_tail(lane, reservation, total, aligned);
                write_from_lane(lane, reservation.offset, total, ranges);
                return {reservation.offset, total};
            }
        }
        std::unique_lock lock(mutex_);
        check_reservation_end(end_offset_, reservation, aligned);
        if (total < aligned && end_offset_ == reservation.offset + aligned) {
            end_offset_ = reservation.offset + total;
        } else {
            end_offset_ = std::max(end_offset_, reservation.offset + aligned);
            keep_free_gap(aligned - total, reservation.offset + total);
        }
        if constexpr (stages_writes) {
            place_and_write(lock, reservation.offset, total, ranges);
        } else {
            seek_and_write(reservation.offset, ranges);
        }
        return {reservation.offset, total};
    }

    // Keeps the gap table bounded: forgets the smallest gaps below the new
    // one until the trim level remains.
    void trim_free_gaps(std::uint64_t new_gap_size)
    {
        if (gap_count_ <= free_gap_trim_count) {
            return;
        }
        for (auto it = free_gaps_.begin(); it != free_gaps_.end() && it->first < new_gap_size;) {
            if (gap_count_ < free_gap_trim_count + 1) {
                break;
            }
            auto& offsets = it->second;
            if (gap_count_ - offsets.size() >= free_gap_trim_count) {
                gap_count_ -= offsets.size();
                it = free_gaps_.erase(it);
                continue;
            }
            while (gap_count_ > free_gap_trim_count && !offsets.empty()) {
                offsets.erase(offsets.begin());
                --gap_count_;
            }
            if (offsets.empty()) {
                it = free_gaps_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The end of what is placed; with lanes, exact once every write has
    // returned.
    std::uint64_t end_offset() const
    {
        std::lock_guard lock(mutex_);
        if constexpr (stages_writes) {
            for (const auto& [thread, lane] : lanes_) {
                if (lane->limit == end_offset_) {
                    return lane->end;
                }
            }
        }
        return end_offset_;
    }

    // Whether threads taking turns have switched the stream to lanes.
    bool uses_lanes() const noexcept { return lanes_on_.load(std::memory_order_acquire); }

    std::uint64_t free_gap_count() const
    {
        std::lock_guard lock(mutex_);
        return gap_count_;
    }

    // Writes what is staged, then flushes and closes the file; a failure is
    // reported here, not lost in a destructor, even one that another thread
    // met first. Later writes fail as writes to a closed sink. Every write
    // must have returned.
    void close()
    {
        std::unique_lock lock(mutex_);
        if constexpr (stages_writes) {
            if (!closed_.load(std::memory_order_relaxed)) {
                closed_.store(true, std::memory_order_release);
                auto batch = std::move(window_);
                lock.unlock();
                // Failures are noted and reported below, once the file is
                // closed.
                write_every_window(batch, [](const std::exception&) {});
                lock.lock();
            }
            if (!failure_.empty()) {
                const auto failure = std::exchange(failure_, {});
                try {
                    sink_->close();
                } catch (const std::exception&) {
                    // The write failure is the one to report.
                }
                throw std::ios_base::failure(failure, std::io_errc::stream);
            }
        }
        sink_->close();
    }

    sink_t& sink() noexcept { return *sink_; }

private:
    // A staged range: where it lies in the file and in the window, and how
    // many bytes from there are written (the rest of its aligned size is the
    // last chunk's padding, zeros in the window, never written).
    struct staged_range_t {
        std::uint64_t offset;
        std::uint64_t length;
        std::uint64_t position;
    };

    // Ranges copied back to back in the order they were staged, wherever
    // they lie in the file; a range that follows the last one both there and
    // in the window joins it, so appended chunks make a single range.
    struct window_t {
        staging_window_t bytes;
        std::uint64_t used = 0;
        std::vector<staged_range_t> ranges;
    };

    // A writing thread's share of the file once threads interleave, used by
    // that thread alone: [end, limit) of its extent is free to place into.
    struct lane_t {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t limit = 0;
        window_t window;
    };

    // Writes the shared window taken out and every lane's window, all of
    // them even when one fails; every write must have returned.
    template <class failure_t>
    void write_every_window(window_t& taken, const failure_t& on_failure) noexcept
    {
        const auto write = [&](const auto& write_one) {
            try {
                write_one();
            } catch (const std::exception& e) {
                on_failure(e);
            }
        };
        write([&] { write_taken_window(taken); });
        for (auto& [thread, lane] : lanes_) {
            write([&] { write_window(lane->window); });
        }
    }

    static void check_reservation_end(std::uint64_t end, const chunk_reservation_t& reservation,
                                      std::uint64_t aligned)
    {
        VANTOR_ASSERT_MSG((end == reservation.offset) || (end >= reservation.offset + aligned),
                          "(file_offset == reservation.offset) || (file_offset >= "
                          "(reservation.offset + aligned_reservation_size))");
    }

    // Under the lock: a tail worth keeping becomes a free gap, while the
    // table has room.
    void keep_free_gap(std::uint64_t size, std::uint64_t offset)
    {
        if (size >= min_free_gap_size && size >= alignment_) {
            if (gap_count_ >= max_free_gap_count) {
                trim_free_gaps(size);
            }
            if (gap_count_ < max_free_gap_count) {
                add_free_gap(size, offset);
            }
        }
    }

    // Under the lock: counts the turns threads take at the end of the file.
    void note_placer()
    {
        const auto thread = current_thread_id();
        if (thread != last_placer_) {
            last_placer_ = thread;
            if (++placer_changes_ == lane_mode_placer_changes) {
                lanes_on_.store(true, std::memory_order_release);
            }
        }
    }

    lane_t& own_lane()
    {
        auto& cache = detail::thread_lane_cache;
        for (const auto& entry : cache.entries) {
            if (entry.serial == serial_) {
                return *static_cast<lane_t*>(entry.lane);
            }
        }
        auto* lane = find_or_add_lane();
        cache.entries[cache.next] = {serial_, lane};
        cache.next = (cache.next + 1) % cache.entries.size();
        return *lane;
    }

    // A thread that ended leaves its lane to the next thread given its id.
    lane_t* find_or_add_lane()
    {
        const auto thread = current_thread_id();
        {
            std::lock_guard lock(mutex_);
            if (const auto found = lanes_.find(thread); found != lanes_.end()) {
                return found->second.get();
            }
        }
        // The window comes from the pool before this stream's lock is taken.
        auto lane = std::make_unique<lane_t>();
        lane->window.bytes = take_staging_window();
        std::lock_guard lock(mutex_);
        return lanes_.try_emplace(thread, std::move(lane)).first->second.get();
    }

    std::uint64_t place_in_lane(lane_t& lane, std::uint64_t size)
    {
        if (lane.limit - lane.end < size) {
            claim_extent(lane, size);
        }
        const auto offset = lane.end;
        lane.end += size;
        return offset;
    }

    // A lane that still ends the file grows in place, so a thread that has
    // the file to itself keeps placing back to back; otherwise it moves to
    // the end, and what it leaves becomes a free gap.
    void claim_extent(lane_t& lane, std::uint64_t size)
    {
        const auto length = std::max(size, lane_extent_);
        std::lock_guard lock(mutex_);
        if (lane.limit == end_offset_) {
            lane.limit = lane.end + length;
        } else {
            keep_free_gap(lane.limit - lane.end, lane.end);
            lane.start = end_offset_;
            lane.end = end_offset_;
            lane.limit = end_offset_ + length;
        }
        end_offset_ = lane.limit;
    }

    // The unfilled tail of a reservation inside the lane's extent goes back
    // to the lane when nothing was placed after it; any other tail becomes a
    // free gap.
    void give_back_tail(lane_t& lane, const chunk_reservation_t& reservation, std::uint64_t total,
                        std::uint64_t aligned)
    {
        const auto reservation_end = reservation.offset + aligned;
        if (lane.start <= reservation.offset && reservation_end <= lane.limit) {
            check_reservation_end(lane.end, reservation, aligned);
            if (total < aligned && lane.end == reservation_end) {
                lane.end = reservation.offset + total;
                return;
            }
            lane.end = std::max(lane.end, reservation_end);
        }
        // Checked before the lock is taken: most tails are too short to keep.
        if (aligned - total >= min_free_gap_size) {
            std::lock_guard lock(mutex_);
            keep_free_gap(aligned - total, reservation.offset + total);
        }
    }

    void write_from_lane(lane_t& lane, std::uint64_t offset, std::uint64_t size,
                         std::initializer_list<std::span<const std::uint8_t>> ranges)
    {
        if (closed_.load(std::memory_order_acquire) || size >= direct_write_size) {
            write_positionally(offset, ranges);
            return;
        }
        if (lane.window.used + size > staging_window_size) {
            write_window(lane.window);
        }
        stage(lane.window, offset, size, ranges);
    }

    // Under the lock, with the range placed at offset (size bytes once
    // aligned): a small range is copied into the window; a window too full
    // to take it is taken out and a spare put in its place. The lock is then
    // released and whatever was taken out, or a large range, is written.
    void place_and_write(std::unique_lock<typename strategy_t::mutex_type>& lock, std::uint64_t offset,
                         std::uint64_t size, std::initializer_list<std::span<const std::uint8_t>> ranges)
    {
        window_t full;
        const bool staged = !closed_.load(std::memory_order_relaxed) && size < direct_write_size;
        if (staged) {
            if (window_.used + size > staging_window_size) {
                full = std::exchange(window_, window_t{});
                window_.bytes = spare_window();
            }
            stage(window_, offset, size, ranges);
        }
        lock.unlock();
        if (full.bytes) {
            write_taken_window(full);
        }
        if (!staged) {
            write_positionally(offset, ranges);
        }
    }

    staging_window_t spare_window()
    {
        if (spare_windows_.empty()) {
            // Several windows are being written at once. Not from the pool:
            // its lock is never taken under this one.
            return new_staging_window();
        }
        auto bytes = std::move(spare_windows_.back());
        spare_windows_.pop_back();
        return bytes;
    }

    // Copies a range placed at offset into the window, its padding zeroed.
    void stage(window_t& window, std::uint64_t offset, std::uint64_t size,
               std::initializer_list<std::span<const std::uint8_t>> ranges)
    {
        auto* out = window.bytes.get() + window.used;
        std::uint64_t length = 0;
        for (const auto& range : ranges) {
            if (!range.empty()) {
                std::memcpy(out + length, range.data(), range.size());
                length += range.size();
            }
        }
        if (length == 0) {
            return;
        }
        std::memset(out + length, 0, size - length);
        if (!window.ranges.empty() && follows(window.ranges.back(), {offset, length, window.used})) {
            // The usual case: the next chunk at the end of the file.
            auto& last = window.ranges.back();
            last.length = offset + length - last.offset;
        } else {
            window.ranges.push_back({offset, length, window.used});
        }
        window.used += size;
    }

    // Whether b lies right after a (and its padding) both in the file and in
    // the window, so that the two go out as one write.
    bool follows(const staged_range_t& a, const staged_range_t& b) const noexcept
    {
        const auto size = align(a.length);
        return b.offset == a.offset + size && b.position == a.position + size;
    }

    // Writes a taken-out window and keeps its memory for reuse.
    void write_taken_window(window_t& window)
    {
        try {
            write_window(window);
        } catch (const std::exception&) {
            keep_spare(std::move(window.bytes));
            throw;
        }
        keep_spare(std::move(window.bytes));
    }

    // Writes a window as runs of ranges that follow each other both in the
    // file and in the window: padding between them is written, the unfilled
    // ranges between runs and the padding after a run's last range are not,
    // as without staging. The window is empty afterwards, even when a write
    // failed: the failure is noted for close().
    void write_window(window_t& window)
    {
        auto& ranges = window.ranges;
        const auto before = [](const staged_range_t& a, const staged_range_t& b) { return a.offset < b.offset; };
        if (!std::is_sorted(ranges.begin(), ranges.end(), before)) {
            std::sort(ranges.begin(), ranges.end(), before);
        }
        try {
            for (std::size_t first = 0; first < ranges.size();) {
                std::size_t last = first;
                while (last + 1 < ranges.size() && follows(ranges[last], ranges[last + 1])) {
                    ++last;
                }
                const auto start = ranges[first].offset;
                const auto end = ranges[last].offset + ranges[last].length;
                sink_->write_at(start, window.bytes.get() + ranges[first].position, end - start);
                first = last + 1;
            }
        } catch (const std::exception& e) {
            note_failure(e);
            window.used = 0;
            ranges.clear();
            throw;
        }
        window.used = 0;
        ranges.clear();
    }

    void keep_spare(staging_window_t bytes)
    {
        if (!bytes) {
            return;
        }
        std::lock_guard lock(mutex_);
        spare_windows_.push_back(std::move(bytes));
    }

    void give_back_windows() noexcept
    {
        give_back_staging_window(std::move(window_.bytes));
        for (auto& bytes : spare_windows_) {
            give_back_staging_window(std::move(bytes));
        }
        spare_windows_.clear();
        for (auto& [thread, lane] : lanes_) {
            give_back_staging_window(std::move(lane->window.bytes));
        }
    }

    // A direct write of a large range, or of one after close, which fails.
    void write_positionally(std::uint64_t offset, std::initializer_list<std::span<const std::uint8_t>> ranges)
    {
        try {
            for (const auto& range : ranges) {
                if (!range.empty()) {
                    sink_->write_at(offset, range.data(), range.size());
                    offset += range.size();
                }
            }
        } catch (const std::exception& e) {
            note_failure(e);
            throw;
        }
    }

    // A write failure may reach a thread other than the one closing the
    // file; close() reports it once more, so it is never lost.
    void note_failure(const std::exception& e)
    {
        std::lock_guard lock(mutex_);
        if (failure_.empty()) {
            failure_ = e.what();
        }
    }

    void add_free_gap(std::uint64_t size, std::uint64_t offset)
    {
        if (free_gaps_[size].insert(offset).second) {
            ++gap_count_;
        }
    }

    // A seek flushes the sink's buffer, so appends skip it: an index.db entry
    // continues where the last write ended, and a data.db chunk that follows
    // the previous one is reached by writing its padding. Padding reads as
    // zeros either way, and a later chunk always covers it, so the files are
    // the same.
    void seek_and_write(std::uint64_t offset, std::initializer_list<std::span<const std::uint8_t>> ranges)
    {
        static constexpr std::array<std::uint8_t, 64> zeros{};
        if (offset > sink_position_ && offset - sink_position_ < std::min<std::uint64_t>(alignment_, zeros.size())) {
            const auto padding = offset - sink_position_;
            sink_position_ = ~std::uint64_t{0};
            sink_->write(zeros.data(), padding);
            sink_position_ = offset;
        }
        if (offset != sink_position_) {
            sink_position_ = ~std::uint64_t{0}; // unknown until the seek succeeds
            sink_->seek(static_cast<std::int64_t>(offset), std::ios_base::beg);
            sink_position_ = offset;
        }
        for (const auto& range : ranges) {
            if (!range.empty()) {
                sink_position_ = ~std::uint64_t{0};
                sink_->write(range.data(), range.size());
                offset += range.size();
                sink_position_ = offset;
            }
        }
    }

    mutable typename strategy_t::mutex_type mutex_;
    std::unique_ptr<sink_t> sink_;
    std::map<std::uint64_t, std::unordered_set<std::uint64_t>> free_gaps_;
    std::uint64_t gap_count_ = 0;
    std::uint64_t alignment_;
    std::uint64_t end_offset_ = 0;
    std::uint64_t sink_position_ = 0;
    // Staging, for streams shared by threads.
    window_t window_;
    std::vector<staging_window_t> spare_windows_;
    std::string failure_;
    std::atomic<bool> closed_{false};
    // Lanes, once threads interleave.
    std::uint64_t lane_extent_;
    const std::uint64_t serial_ = ++detail::last_chunk_stream_serial;
    std::uint32_t last_placer_ = 0;
    std::uint64_t placer_changes_ = 0;
    std::atomic<bool> lanes_on_{false};
    std::unordered_map<std::uint32_t, std::unique_ptr<lane_t>> lanes_;
};

// index.db: a chunk stream of alignment 1 that starts with the 24-byte header
// and then takes one chunk per entry.
template <class strategy_t, class chunk_stream_t>
class db_metadata_file_t {
public:
    db_metadata_file_t(const db_feature_flags_t& flags, std::unique_ptr<typename chunk_stream_t::sink_type> sink)
        : chunks_(std::move(sink), 1, metadata_lane_extent_size)
    {
        const auto block = encode_header_block(flags);
        chunks_.write_chunk(std::span<const std::uint8_t>(db_metadata_magic), std::span<const std::uint8_t>(block));
    }

    chunk_reservation_t append_entry(std::span<const std::uint8_t> entry) { return chunks_.write_chunk(entry); }

    void close() { chunks_.close(); }

    chunk_stream_t& chunk_stream() noexcept { return chunks_; }

private:
    chunk_stream_t chunks_;
};

// Records in memory inside a reserved range of data.db. Used by one thread at
// a time; the chunk stream underneath does the locking.
template <class strategy_t, class chunk_stream_t>
class db_buffered_chunk_stream_t {
public:
    db_buffered_chunk_stream_t(std::shared_ptr<chunk_stream_t> chunks, std::uint64_t block_size)
        : chunks_(std::move(chunks))
    {
        const auto alignment = chunks_->alignment();
        VANTOR_ASSERT_MSG(alignment > 0, "alignment_size > 0");
        VANTOR_ASSERT_MSG((alignment & (alignment - 1)) == 0, "alignment_size must be a power of two");
        block_size_ = std::max(chunks_->align(block_size == 0 ? default_buffered_block_size : block_size), alignment);
    }

    db_buffered_chunk_stream_t(const db_buffered_chunk_stream_t&) = delete;
    db_buffered_chunk_stream_t& operator=(const db_buffered_chunk_stream_t&) = delete;

    ~db_buffered_chunk_stream_t()
    {
        if (!chunks_) {
            return;
        }
        try {
            close();
        } catch (const std::exception& e) {
            VANTOR_LOG(error) << "Buffered database records could not be written: " << e.what();
        }
    }

    // A span of n writable bytes for one record, after copying the prefix in.
    std::span<std::uint8_t> allocate(std::span<const std::uint8_t> prefix, std::uint64_t n)
    {
        VANTOR_ASSERT_MSG(pending_ == 0, "allocate_length == 0");
        const auto wanted = prefix.size() + n;
        if (wanted == 0) {
            return {};
        }
        if (has_reservation_ && reservation_.size < size_ + wanted) {
            flush_into_reservation();
        }
        if (capacity_ < size_ + wanted) {
            // The buffer grows up to the block size rather than taking it at
            // once: a capture may open a stream per thread and write a record
            // or two to most of them, and a block each would cost kilobytes
            // per record. It grows eightfold, so that a stream that fills its
            // block copies its records about once more, not twice.
            grow(std::max(std::min(std::max(capacity_ * 8, first_buffer_capacity), block_size_), size_ + wanted));
        }
        if (!prefix.empty()) {
            std::memcpy(buffer_.get() + size_, prefix.data(), prefix.size());
        }
        const auto start = size_ + prefix.size();
        size_ += wanted;
        pending_ = wanted;
        return {buffer_.get() + start, static_cast<std::size_t>(n)};
    }

    std::span<std::uint8_t> allocate(std::uint64_t n) { return allocate({}, n); }

    // Keeps what the record used of its allocation (all but the leftover
    // bytes) and returns where the record lies in data.db.
    chunk_reservation_t commit(std::uint64_t leftover)
    {
        VANTOR_ASSERT_MSG(pending_ > 0, "allocate_length > 0");
        VANTOR_ASSERT_MSG(pending_ >= leftover, "allocate_length >= n");
        const auto kept = pending_ - leftover;
        size_ -= leftover;
        const auto start = size_ - kept;
        pending_ = 0;
        if (size_ == 0) {
            return {0, 0};
        }
        if (!has_reservation_) {
            reservation_ = chunks_->reserve(size_, std::max(block_size_, size_));
            has_reservation_ = true;
        }
        const auto record_offset = reservation_.offset + start;
        if (size_ >= reservation_.size) {
            flush_into_reservation();
        }
        return {record_offset, kept};
    }

    // Drops a pending allocation, writes what is buffered and lets go of the
    // chunk stream. Write failures propagate.
    void close()
    {
        if (!chunks_) {
            return;
        }
        if (pending_ != 0) {
            commit(pending_);
        }
        if (size_ != 0) {
            flush_into_reservation();
        }
        chunks_.reset();
        has_reservation_ = false;
    }

    bool is_open() const noexcept { return chunks_ != nullptr; }
    std::uint64_t block_size() const noexcept { return block_size_; }
    // The bytes held in memory for records, written or not.
    std::uint64_t buffer_capacity() const noexcept { return capacity_; }
    std::uint64_t buffered_size() const noexcept { return size_; }
    const chunk_reservation_t* reservation() const noexcept { return has_reservation_ ? &reservation_ : nullptr; }

private:
    void grow(std::uint64_t capacity)
    {
        // Uninitialised storage: records are written once, straight into it.
        auto bigger = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity]);
        if (size_ != 0) {
            std::memcpy(bigger.get(), buffer_.get(), size_);
        }
        buffer_ = std::move(bigger);
        capacity_ = capacity;
    }

    void flush_into_reservation()
    {
        const auto bytes = std::span<const std::uint8_t>(buffer_.get(), size_);
        const auto reservation = reservation_;
        size_ = 0;
        has_reservation_ = false;
        chunks_->write_reserved(reservation, {bytes});
    }

    std::shared_ptr<chunk_stream_t> chunks_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t size_ = 0;
    std::uint64_t capacity_ = 0;
    chunk_reservation_t reservation_;
    bool has_reservation_ = false;
    std::uint64_t pending_ = 0;
    std::uint64_t block_size_ = 0;
};

} // namespace vantor::db::write
