#pragma once

// The record streams of a report database: one stream per (report group, VM,
// thread) under a report's node, written by one task. The task places its
// records through the stream's own buffer; the writer collects their L1
// entries (key, sequence, offset, size and a fifth value for the readers),
// sorts them when they arrived out of order, and writes them as bounded,
// difference-coded L1 blocks with one L0 entry each.
//
// Completion: close() on the success path writes the last block and the
// buffered records and reports any failure. The destructor does the same as
// a fallback but can only log.

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "analysis/profile/profile_ids.hpp"
#include "analysis/profile/stream_cursor_set.hpp"
#include "core/assertion_failure.hpp"
#include "core/binary_file_sink.hpp"
#include "core/logging/logging.hpp"
#include "core/types/ids.hpp"
#include "db/codec/codec.hpp"
#include "db/db_format.hpp"
#include "db/write/db_structure_base.hpp"

namespace vantor::analysis::profile {

// A flush writes the pending entries once there are more than this many...
inline constexpr std::size_t sorted_record_max_pending = 209714;
// ...or once more than this many span more than a millisecond of keys.
inline constexpr std::size_t sorted_record_min_pending_for_span = 102;
inline constexpr std::uint64_t sorted_record_flush_key_span = 1000000;

inline constexpr std::size_t l1_entry_buffer_size = 50;
inline constexpr std::size_t l0_entry_buffer_size = 75;

// Encoders into bounded buffers: the bytes used, or 0 when the values do not
// fit (the buffer sizes above always suffice).
inline std::size_t pack_l1_entry(std::span<std::uint8_t> buffer, std::int64_t key, std::uint64_t sequence,
                                 std::uint64_t offset, std::uint64_t size, std::uint64_t extra) noexcept
{
    return db::codec::pack_packed_ints(buffer, key, sequence, offset, size, extra);
}

inline std::size_t pack_two_signed(std::span<std::uint8_t> buffer, std::int64_t first, std::int64_t second) noexcept
{
    return db::codec::pack_packed_ints(buffer, first, second);
}

// A one-byte kind, then signed values: the form of index.db's L0 entries
// (kind 2, seven values) and keyed-record entries (kind 3, five values).
template <class... values_t>
std::size_t pack_record_u8_prefixed(std::span<std::uint8_t> buffer, std::uint8_t kind, values_t... values) noexcept
{
    return db::codec::pack_packed_ints(buffer, std::int64_t{kind}, static_cast<std::int64_t>(values)...);
}

// The node of one report in a report database (the samples report's, or the
// SPE report's), shared by the tasks that add streams under it.
template <class root_t>
class report_node_writer_t {
public:
    report_node_writer_t(root_t& root, std::uint64_t node_id) : root_(&root), id_(node_id) {}

    root_t& root() const noexcept { return *root_; }
    std::uint64_t id() const noexcept { return id_; }

    // The new stream group / VM / thread, with the group's and the VM's
    // directories made on first use. Node creation is serialised.
    std::uint64_t add_thread_stream(profiling_report_group_t group, vm_uid_t vm, unique_thread_id_t thread)
    {
        std::lock_guard lock(mutex_);
        const auto group_id = root_->get_or_add_directory(id_, db::db_key_of(group));
        const auto vm_id = root_->get_or_add_directory(group_id, db::db_key_of(vm));
        return root_->add_stream_entry(vm_id, db::db_key_of(thread));
    }

private:
    root_t* root_;
    std::uint64_t id_;
    std::mutex mutex_;
};

template <class root_t>
using samples_node_writer_t = report_node_writer_t<root_t>;

template <class root_t>
class basic_sorted_record_writer_t {
public:
    using metadata_file_t = typename root_t::metadata_file_type;
    using chunk_stream_t = typename root_t::chunk_stream_type;
    using buffered_stream_t = typename root_t::buffered_stream_type;

    basic_sorted_record_writer_t(std::shared_ptr<metadata_file_t> metadata, std::shared_ptr<chunk_stream_t> data_chunks,
                                 std::uint64_t stream_id)
        : metadata_(std::move(metadata)), data_chunks_(std::move(data_chunks)),
          records_(std::make_shared<buffered_stream_t>(data_chunks_, db::write::stream_buffered_block_size)),
          stream_id_(stream_id)
    {}

    basic_sorted_record_writer_t(const basic_sorted_record_writer_t&) = delete;
    basic_sorted_record_writer_t& operator=(const basic_sorted_record_writer_t&) = delete;

    ~basic_sorted_record_writer_t()
    {
        if (!metadata_) {
            return;
        }
        try {
            close();
        } catch (const std::exception& e) {
            VANTOR_LOG(error) << "Report stream " << stream_id_ << " could not be completed: " << e.what();
        }
    }

    std::uint64_t stream_id() const noexcept { return stream_id_; }
    std::size_t pending_count() const noexcept { return pending_.size(); }

    // The stream's own buffer: allocate a record's bound, encode it, commit
    // what it did not use, then append its entry.
    buffered_stream_t& records()
    {
        VANTOR_ASSERT_MSG(records_ != nullptr, "stream is closed");
        return *records_;
    }

    // One L1 entry of a record already committed; may write a block.
    void append(std::int64_t key, std::uint64_t sequence, const db::chunk_reservation_t& place, std::uint64_t extra)
    {
        VANTOR_ASSERT_MSG(metadata_ != nullptr, "stream is closed");
        if (pending_.empty()) {
            min_key_ = max_key_ = key;
        } else {
            const auto& last = pending_.back();
            sorted_ = sorted_ && (last.key < key || (last.key == key && last.sequence <= sequence));
            min_key_ = std::min(min_key_, key);
            max_key_ = std::max(max_key_, key);
        }
        pending_.push_back({key, sequence, place.offset, place.size, extra});
        // Unsigned difference: the span of i64 extremes does not overflow.
        const auto span = static_cast<std::uint64_t>(max_key_) - static_cast<std::uint64_t>(min_key_);
        const auto n = pending_.size();
        if (n > sorted_record_max_pending ||
            (span > sorted_record_flush_key_span && n > sorted_record_min_pending_for_span)) {
            flush();
        }
    }

    // Writes the pending entries and the buffered records and lets go of the
    // database's files. Failures propagate; closing twice does nothing.
    void close()
    {
        if (!metadata_) {
            return;
        }
        if (!pending_.empty()) {
            flush();
        }
        records_->close();
        records_.reset();
        data_chunks_.reset();
        metadata_.reset();
    }

    // Encodes and writes one block of entries in entry order, and its L0
    // entry.
    void write_block(std::span<const sorted_record_entry_t> entries)
    {
        if (entries.empty()) {
            return;
        }
        block_.clear();
        std::array<std::uint8_t, l1_entry_buffer_size> packed;
        const auto add = [&](std::size_t used) {
            VANTOR_ASSERT_MSG(used != 0, "unexpected short write");
            if (block_.capacity() < block_.size() + used) {
                block_.reserve(std::max({block_.capacity() * 2, block_.size() + used,
                                         static_cast<std::size_t>(data_chunks_->alignment())}));
            }
            block_.insert(block_.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(used));
        };
        const auto& first = entries.front();
        add(pack_l1_entry(packed, first.key, first.sequence, first.offset, first.size, first.extra));
        auto last_key = first.key;
        auto last_sequence = first.sequence;
        for (std::size_t i = 1; i < entries.size(); ++i) {
            const auto& e = entries[i];
            const auto& p = entries[i - 1];
            // Differences wrap in 64 bits; negative ones are normal.
            add(pack_l1_entry(
                packed,
                static_cast<std::int64_t>(static_cast<std::uint64_t>(e.key) - static_cast<std::uint64_t>(p.key)),
                e.sequence - p.sequence, e.offset - p.offset, e.size - p.size, e.extra - p.extra));
            if (db::index_key_less(last_key, last_sequence, e.key, e.sequence)) {
                last_key = e.key;
                last_sequence = e.sequence;
            }
        }
        const auto block = data_chunks_->write_chunk(std::span<const std::uint8_t>(block_));
        std::array<std::uint8_t, l0_entry_buffer_size> entry;
        const auto used =
            pack_record_u8_prefixed(entry, static_cast<std::uint8_t>(db::metadata_entry_type_t::l0_index), stream_id_,
                                    first.key, first.sequence, last_key, last_sequence, block.offset, block_.size());
        VANTOR_ASSERT_MSG(used != 0, "unexpected short write");
        metadata_->append_entry(std::span<const std::uint8_t>(entry.data(), used));
    }

private:
    void flush()
    {
        if (!sorted_) {
            std::sort(pending_.begin(), pending_.end());
            sorted_ = true;
        }
        write_block(pending_);
        pending_.clear();
    }

    std::shared_ptr<metadata_file_t> metadata_;
    std::shared_ptr<chunk_stream_t> data_chunks_;
    std::shared_ptr<buffered_stream_t> records_;
    std::vector<std::uint8_t> block_;
    std::vector<sorted_record_entry_t> pending_;
    std::int64_t min_key_ = 0;
    std::int64_t max_key_ = 0;
    std::uint64_t stream_id_;
    bool sorted_ = true;
};

// The writer of a new thread stream under the report's node.
template <class root_t>
std::unique_ptr<basic_sorted_record_writer_t<root_t>> open_sorted_record_writer(report_node_writer_t<root_t>& node,
                                                                                profiling_report_group_t group,
                                                                                vm_uid_t vm, unique_thread_id_t thread)
{
    const auto stream_id = node.add_thread_stream(group, vm, thread);
    auto& root = node.root();
    return std::make_unique<basic_sorted_record_writer_t<root_t>>(root.metadata_file(), root.data_chunk_stream(),
                                                                  stream_id);
}

using report_root_t = db::write::report_db_root_t<binary_file_sink_t>;
using sorted_record_writer_t = basic_sorted_record_writer_t<report_root_t>;

} // namespace vantor::analysis::profile
