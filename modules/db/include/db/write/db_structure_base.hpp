#pragma once

// The tree of a database on top of the chunk streams: the root owns the two
// files and hands out node ids, directories open streams, and a stream writer
// places records into data.db and indexes them with L1 blocks and L0 entries.
//
// Two roots exist. The capture-database root is written by one thread and
// locks nothing. The report-database root is written by several threads: its
// mutex guards the id maps and the next id, the per-thread buffer map has its
// own mutex, every chunk stream has one, and so has the pool of staging
// windows; each is released before another is taken, so no thread ever
// holds two.
//
// Completion: close every stream writer, then close the root. Both report
// write and close failures. Destructors do the same as a fallback but can
// only log a failure.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/binary_file_sink.hpp"
#include "core/codec_error.hpp"
#include "core/logging/logging.hpp"
#include "core/types/input_hash.hpp"
#include "db/codec/codec.hpp"
#include "db/db_feature_flags.hpp"
#include "db/db_format.hpp"
#include "db/write/db_chunk_stream.hpp"
#include "db/write/db_l1_index_writer.hpp"
#include "db/write/db_lock_strategy.hpp"

namespace vantor::db::write {

// An L1 block of a capture stream is written when the stream has this many
// pending entries...
inline constexpr std::size_t l1_block_max_entries = 262144;
// ...or, past this many entries, once their keys span this far: readers that
// select blocks by key range then read few blocks outside their range.
inline constexpr std::size_t l1_block_min_entries_for_span_flush = 129;
inline constexpr std::uint64_t l1_block_flush_key_span = 1000001;
inline constexpr l1_flush_policy_t capture_stream_flush_policy{
    l1_block_max_entries, l1_block_min_entries_for_span_flush, l1_block_flush_key_span};

template <class root_key_t, class strategy_t, class chunk_stream_t = db_chunk_stream_t<strategy_t, binary_file_sink_t>,
          class metadata_file_t = db_metadata_file_t<strategy_t, chunk_stream_t>>
class db_root_base_t;

template <class root_t>
class db_stream_base_t;

template <class root_t, class child_key_t>
class db_directory_base_t;

template <class root_key_t, class strategy_t, class chunk_stream_t, class metadata_file_t>
class db_root_base_t {
public:
    using root_key_type = root_key_t;
    using strategy_type = strategy_t;
    using chunk_stream_type = chunk_stream_t;
    using metadata_file_type = metadata_file_t;
    using sink_type = typename chunk_stream_t::sink_type;
    using buffered_stream_type = db_buffered_chunk_stream_t<strategy_t, chunk_stream_t>;
    using stream_writer_type = db_stream_base_t<db_root_base_t>;
    using lock_strategy_type = db_lock_strategy_t<chunk_stream_t>;

    // Capture database: the header carries the flags' word; records that
    // belong to no stream writer go through the root's own buffer.
    db_root_base_t(const db_feature_flags_t& flags, std::unique_ptr<sink_type> metadata_sink,
                   std::unique_ptr<sink_type> data_sink, std::uint64_t alignment) requires(!strategy_t::multi_threaded)
        : data_chunks_(std::make_shared<chunk_stream_t>(std::move(data_sink), alignment)),
          metadata_(std::make_shared<metadata_file_t>(flags, std::move(metadata_sink))),
          root_buffer_(std::make_shared<buffered_stream_type>(data_chunks_, default_buffered_block_size))
    {}

    // Report database: no features, per-thread buffers.
    db_root_base_t(std::unique_ptr<sink_type> metadata_sink,
                   std::unique_ptr<sink_type> data_sink) requires(strategy_t::multi_threaded)
        : data_chunks_(std::make_shared<chunk_stream_t>(std::move(data_sink), db_data_chunk_alignment)),
          metadata_(std::make_shared<metadata_file_t>(no_features_policy(), std::move(metadata_sink))),
          buffers_and_lock_(std::make_unique<lock_strategy_type>())
    {}

    db_root_base_t(const db_root_base_t&) = delete;
    db_root_base_t& operator=(const db_root_base_t&) = delete;

    ~db_root_base_t()
    {
        if (closed_) {
            return;
        }
        try {
            close_buffers();
        } catch (const std::exception& e) {
            VANTOR_LOG(error) << "Database records could not be written: " << e.what();
        }
        // The files close when their last owner lets go; a stream writer that
        // outlives the root keeps them open.
    }

    // The id of the directory (parent id, key), created on first request.
    // Children of the root are asked for with parent id 0.
    std::uint64_t get_or_add_directory(std::uint64_t parent_id, std::uint64_t key)
    {
        return get_or_add(directories_, parent_id, key, db_node_kind_t::directory, false);
    }

    std::uint64_t get_or_add_directory(root_key_t key) { return get_or_add_directory(db_root_id, db_key_of(key)); }

    // A new stream (parent id, key); the pair must be new.
    std::uint64_t add_stream_entry(std::uint64_t parent_id, std::uint64_t key)
    {
        return get_or_add(streams_, parent_id, key, db_node_kind_t::stream, true);
    }

    // A writer of a new stream under the directory, with a 64 KiB buffer of
    // its own for its records.
    std::unique_ptr<stream_writer_type> create_stream(std::uint64_t directory_id, std::uint64_t key)
    {
        auto buffer = std::make_shared<buffered_stream_type>(data_chunks_, stream_buffered_block_size);
        const auto id = add_stream_entry(directory_id, key);
        return std::unique_ptr<stream_writer_type>(
            new stream_writer_type(metadata_, std::move(buffer), data_chunks_, id));
    }

    // The stream keyed by stream key in the directory of the root key.
    template <class stream_key_t>
    std::unique_ptr<stream_writer_type> open_root_key_stream(root_key_t root_key, stream_key_t stream_key)
    {
        return create_stream(get_or_add_directory(root_key), db_key_of(stream_key));
    }

    template <class child_key_t>
    db_directory_base_t<db_root_base_t, child_key_t> directory(std::uint64_t id)
    {
        return db_directory_base_t<db_root_base_t, child_key_t>(*this, id);
    }

    template <class child_key_t>
    db_directory_base_t<db_root_base_t, child_key_t> root_directory(root_key_t key)
    {
        return directory<child_key_t>(get_or_add_directory(key));
    }

    // A record outside any L1 index, found through its owner (a directory or
    // a stream) and a key. Capture databases place it through the root's
    // buffer, report databases through the calling thread's.
    template <class record_t>
    chunk_reservation_t write_keyed_record(std::uint64_t owner_id, std::uint64_t key, const record_t& record)
    {
        const auto place = write_into(*record_buffer(), record);
        add_keyed_record_entry(owner_id, key, place);
        return place;
    }

    // Appends the keyed record entry of a record already committed.
    void add_keyed_record_entry(std::uint64_t owner_id, std::uint64_t key, const chunk_reservation_t& place)
    {
        std::array<std::uint8_t, keyed_record_entry_capacity> entry;
        const auto used = codec::pack_packed_ints(entry, metadata_entry_type_t::keyed_record, owner_id, key,
                                                  place.offset, place.size);
        metadata_->append_entry(std::span<const std::uint8_t>(entry.data(), used));
    }

    // The calling thread's buffer (report databases).
    std::shared_ptr<buffered_stream_type> buffer_for_current_thread() requires(strategy_t::multi_threaded)
    {
        return lock_strategy_type::buffer_for_current_thread(buffers_and_lock_.get(), data_chunks_);
    }

    // Completes the database: writes the buffered records and closes both
    // files, reporting any failure. Every stream writer must be closed first,
    // else its index would be lost.
    void close()
    {
        if (closed_) {
            return;
        }
        closed_ = true;
        close_buffers();
        VANTOR_ASSERT_MSG(data_chunks_.use_count() == 1 && metadata_.use_count() == 1,
                          "data_chunks.use_count() == 1 && metadata.use_count() == 1");
        metadata_->close();
        data_chunks_->close();
    }

    const std::shared_ptr<chunk_stream_t>& data_chunk_stream() const noexcept { return data_chunks_; }
    const std::shared_ptr<metadata_file_t>& metadata_file() const noexcept { return metadata_; }

private:
    // parent id -> (child key -> child id); the keys are the capture's (thread
    // ids, counter keys, ...).
    using children_map_t = input_map_t<std::uint64_t, input_map_t<std::uint64_t, std::uint64_t>>;

    std::uint64_t get_or_add(children_map_t& map, std::uint64_t parent_id, std::uint64_t key, db_node_kind_t kind,
                             bool must_be_new)
    {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            auto& children = map[parent_id];
            const auto [it, inserted] = children.try_emplace(key, next_id_);
            if (!inserted) {
                if (must_be_new) {
                    throw assertion_failure_t("inserted", VANTOR_CURRENT_LOCATION());
                }
                return it->second;
            }
            id = next_id_++;
        }
        // The root's lock is released first: the metadata file takes its own.
        std::array<std::uint8_t, hierarchy_entry_capacity> entry;
        const auto used = codec::pack_packed_ints(entry, metadata_entry_type_t::hierarchy, parent_id, key, kind, id);
        metadata_->append_entry(std::span<const std::uint8_t>(entry.data(), used));
        return id;
    }

    std::shared_ptr<buffered_stream_type> record_buffer()
    {
        if constexpr (strategy_t::multi_threaded) {
            return buffer_for_current_thread();
        } else {
            return root_buffer_;
        }
    }

    void close_buffers()
    {
        if constexpr (strategy_t::multi_threaded) {
            buffers_and_lock_->close_all();
        } else {
            root_buffer_->close();
        }
    }

    template <class buffer_t, class record_t>
    static chunk_reservation_t write_into(buffer_t& buffer, const record_t& record);

    template <class>
    friend class db_stream_base_t;

    [[no_unique_address]] mutable typename strategy_t::mutex_type mutex_;
    children_map_t directories_;
    children_map_t streams_;
    std::shared_ptr<chunk_stream_t> data_chunks_;
    std::shared_ptr<metadata_file_t> metadata_;
    std::shared_ptr<buffered_stream_type> root_buffer_;
    std::unique_ptr<lock_strategy_type> buffers_and_lock_;
    std::uint64_t next_id_ = db_first_node_id;
    bool closed_ = false;
};

// Encodes one record straight into a buffer: allocate its bound, write the
// fields, commit what was used.
template <class root_key_t, class strategy_t, class chunk_stream_t, class metadata_file_t>
template <class buffer_t, class record_t>
chunk_reservation_t
db_root_base_t<root_key_t, strategy_t, chunk_stream_t, metadata_file_t>::write_into(buffer_t& buffer,
                                                                                    const record_t& record)
{
    const auto bound = codec::field_bound(record);
    const auto span = buffer.allocate(bound);
    if (span.empty()) {
        throw assertion_failure_t("unexpected short write", VANTOR_CURRENT_LOCATION());
    }
    const auto rest = codec::write_field(span, record);
    return buffer.commit(rest.size());
}

// A directory: opens the streams and child directories below it. A directory
// object is used by one thread at a time.
template <class root_t, class child_key_t>
class db_directory_base_t {
public:
    db_directory_base_t(root_t& root, std::uint64_t id) : root_(&root), id_(id) {}

    std::uint64_t id() const noexcept { return id_; }

    std::unique_ptr<typename root_t::stream_writer_type> open_stream(child_key_t key)
    {
        return root_->create_stream(id_, db_key_of(key));
    }

    // A child directory, looked up in the root once and then served from this
    // directory's own cache.
    template <class grandchild_key_t>
    db_directory_base_t<root_t, grandchild_key_t> get_or_add_child_directory(child_key_t key)
    {
        const auto stored = db_key_of(key);
        auto found = child_directories_.find(stored);
        if (found == child_directories_.end()) {
            found = child_directories_.emplace(stored, root_->get_or_add_directory(id_, stored)).first;
        }
        return db_directory_base_t<root_t, grandchild_key_t>(*root_, found->second);
    }

    template <class record_t>
    chunk_reservation_t write_keyed_record(std::uint64_t key, const record_t& record)
    {
        return root_->write_keyed_record(id_, key, record);
    }

private:
    root_t* root_;
    std::uint64_t id_;
    input_map_t<std::uint64_t, std::uint64_t> child_directories_;
};

// A stream writer: places records into data.db and indexes them. Used by one
// thread at a time.
template <class root_t>
class db_stream_base_t {
public:
    using metadata_file_t = typename root_t::metadata_file_type;
    using chunk_stream_t = typename root_t::chunk_stream_type;
    using buffered_stream_t = typename root_t::buffered_stream_type;

    db_stream_base_t(const db_stream_base_t&) = delete;
    db_stream_base_t& operator=(const db_stream_base_t&) = delete;

    ~db_stream_base_t()
    {
        if (!metadata_) {
            return;
        }
        try {
            close();
        } catch (const std::exception& e) {
            VANTOR_LOG(error) << "Database stream " << id_ << " could not be completed: " << e.what();
        }
    }

    std::uint64_t id() const noexcept { return id_; }

    // Writes one record and indexes it under (key, sequence); the sequence is
    // counted by the caller so that records with equal keys keep their order.
    template <class record_t>
    chunk_reservation_t write_record(std::int64_t key, std::uint64_t sequence, const record_t& record)
    {
        const auto place = root_t::write_into(*buffer_, record);
        add_l1_entry(key, sequence, place);
        return place;
    }

    // Raw access for writers that encode their records themselves: allocate
    // the bound, write, commit the leftover, then add the L1 entry.
    std::span<std::uint8_t> allocate(std::uint64_t bound) { return buffer_->allocate(bound); }
    chunk_reservation_t commit(std::uint64_t leftover) { return buffer_->commit(leftover); }

    // Indexes a record already committed.
    void add_l1_entry(std::int64_t key, std::uint64_t sequence, const chunk_reservation_t& place)
    {
        index_.add({key, sequence, place.offset, place.size}, *metadata_, *data_chunks_);
    }

    // A keyed record owned by this stream.
    template <class record_t>
    chunk_reservation_t write_keyed_record(std::uint64_t key, const record_t& record)
    {
        const auto place = root_t::write_into(*buffer_, record);
        add_keyed_record_entry(key, place);
        return place;
    }

    // Makes a record already committed through allocate and commit a keyed
    // record of this stream, outside its index.
    void add_keyed_record_entry(std::uint64_t key, const chunk_reservation_t& place)
    {
        std::array<std::uint8_t, keyed_record_entry_capacity> entry;
        const auto used =
            codec::pack_packed_ints(entry, metadata_entry_type_t::keyed_record, id_, key, place.offset, place.size);
        metadata_->append_entry(std::span<const std::uint8_t>(entry.data(), used));
    }

    // Writes the last L1 block and the buffered records. Failures propagate.
    void close()
    {
        if (!metadata_) {
            return;
        }
        index_.flush(*metadata_, *data_chunks_);
        data_chunks_.reset();
        buffer_->close();
        buffer_.reset();
        metadata_.reset();
    }

    std::size_t pending_entry_count() const noexcept { return index_.pending_count(); }

private:
    friend root_t;

    db_stream_base_t(std::shared_ptr<metadata_file_t> metadata, std::shared_ptr<buffered_stream_t> buffer,
                     std::shared_ptr<chunk_stream_t> data_chunks, std::uint64_t id)
        : metadata_(std::move(metadata)), buffer_(std::move(buffer)), data_chunks_(std::move(data_chunks)), id_(id),
          index_(capture_stream_flush_policy, id)
    {}

    std::shared_ptr<metadata_file_t> metadata_;
    std::shared_ptr<buffered_stream_t> buffer_;
    std::shared_ptr<chunk_stream_t> data_chunks_;
    std::uint64_t id_;
    db_l1_index_writer_t<l1_index_entry_t> index_;
};

template <class sink_t = binary_file_sink_t>
using capture_db_root_t = db_root_base_t<db_root_type_key_t, single_threaded_writer_strategy_t,
                                         db_chunk_stream_t<single_threaded_writer_strategy_t, sink_t>>;

template <class sink_t = binary_file_sink_t>
using report_db_root_t = db_root_base_t<report_root_type_key_t, multi_threaded_writer_strategy_t,
                                        db_chunk_stream_t<multi_threaded_writer_strategy_t, sink_t>>;

} // namespace vantor::db::write
