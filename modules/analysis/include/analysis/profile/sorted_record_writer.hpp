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

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>

#include "analysis/profile/profile_ids.hpp"
#include "analysis/profile/stream_cursor_set.hpp"
#include "core/assertion_failure.hpp"
#include "core/binary_file_sink.hpp"
#include "core/logging/logging.hpp"
#include "core/types/ids.hpp"
#include "db/codec/codec.hpp"
#include "db/db_format.hpp"
#include "db/write/db_l1_index_writer.hpp"
#include "db/write/db_structure_base.hpp"

namespace vantor::analysis::profile {

// A block is written at the 209715th pending entry, or from the 103rd on
// once the entries span more than a millisecond of keys.
inline constexpr ::vantor::db::write::l1_flush_policy_t report_stream_flush_policy{209715, 103, 1000001};

inline constexpr std::size_t l1_entry_buffer_size = 50;
inline constexpr std::size_t l0_entry_buffer_size = 75;

// Encoders into bounded buffers: the bytes used, or 0 when the values do not
// fit (the buffer sizes above always suffice).
inline std::size_t pack_l1_entry(std::span<std::uint8_t> buffer, std::int64_t key, std::uint64_t sequence,
                                 std::uint64_t offset, std::uint64_t size, std::uint64_t extra) noexcept
{
    return ::vantor::db::codec::pack_packed_ints(buffer, key, sequence, offset, size, extra);
}

inline std::size_t pack_two_signed(std::span<std::uint8_t> buffer, std::int64_t first, std::int64_t second) noexcept
{
    return ::vantor::db::codec::pack_packed_ints(buffer, first, second);
}

// A one-byte kind, then signed values: the form of index.db's L0 entries
// (kind 2, seven values) and keyed-record entries (kind 3, five values).
template <class... values_t>
std::size_t pack_record_u8_prefixed(std::span<std::uint8_t> buffer, std::uint8_t kind, values_t... values) noexcept
{
    return ::vantor::db::codec::pack_packed_ints(buffer, std::int64_t{kind}, static_cast<std::int64_t>(values)...);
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
        const auto group_id = root_->get_or_add_directory(id_, ::vantor::db::db_key_of(group));
        const auto vm_id = root_->get_or_add_directory(group_id, ::vantor::db::db_key_of(vm));
        return root_->add_stream_entry(vm_id, ::vantor::db::db_key_of(thread));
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
          records_(std::make_shared<buffered_stream_t>(data_chunks_, ::vantor::db::write::stream_buffered_block_size)),
          index_(report_stream_flush_policy, stream_id)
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
            VANTOR_LOG(error) << "Report stream " << stream_id() << " could not be completed: " << e.what();
        }
    }

    std::uint64_t stream_id() const noexcept { return index_.stream_id(); }
    std::size_t pending_count() const noexcept { return index_.pending_count(); }

    // The stream's own buffer: allocate a record's bound, encode it, commit
    // what it did not use, then append its entry.
    buffered_stream_t& records()
    {
        VANTOR_ASSERT_MSG(records_ != nullptr, "stream is closed");
        return *records_;
    }

    // One L1 entry of a record already committed; may write a block.
    void append(std::int64_t key, std::uint64_t sequence, const ::vantor::db::chunk_reservation_t& place,
                std::uint64_t extra)
    {
        VANTOR_ASSERT_MSG(metadata_ != nullptr, "stream is closed");
        index_.add({key, sequence, place.offset, place.size, extra}, *metadata_, *data_chunks_);
    }

    // Writes the pending entries and the buffered records and lets go of the
    // database's files. Failures propagate; closing twice does nothing.
    void close()
    {
        if (!metadata_) {
            return;
        }
        index_.flush(*metadata_, *data_chunks_);
        records_->close();
        records_.reset();
        data_chunks_.reset();
        metadata_.reset();
    }

    // Encodes and writes one block of entries in entry order, and its L0
    // entry.
    void write_block(std::span<const sorted_record_entry_t> entries)
    {
        VANTOR_ASSERT_MSG(metadata_ != nullptr, "stream is closed");
        index_.write_block(entries, *metadata_, *data_chunks_);
    }

private:
    std::shared_ptr<metadata_file_t> metadata_;
    std::shared_ptr<chunk_stream_t> data_chunks_;
    std::shared_ptr<buffered_stream_t> records_;
    ::vantor::db::write::db_l1_index_writer_t<sorted_record_entry_t> index_;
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

using report_root_t = ::vantor::db::write::report_db_root_t<binary_file_sink_t>;
using sorted_record_writer_t = basic_sorted_record_writer_t<report_root_t>;

} // namespace vantor::analysis::profile
