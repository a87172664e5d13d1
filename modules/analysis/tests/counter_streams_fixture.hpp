/*
 * Lets counter stream tests run without touching the disk, in two ways. memory_capture_db_t gives
 * the capture root two sinks over shared byte vectors, and close() then opens the same vectors for
 * reading, so the record getters work only after it. recording_root_t skips the encoding
 * altogether: its streams store the records passed to them as rows, which a test reads straight
 * from the public members. Both ways yield counter_row_t and activity_row_t, whose equality and
 * printing serve the test assertions.
 */
#pragma once

// Capture databases in memory for the counter stream tests: written through
// the real capture root, read back through the real reader, and a recording
// root whose streams keep the records that a consumer wrote, in order.

#include "analysis/db/write/counters/activity_event_stream.hpp"
#include "analysis/db/write/counters/counter_value_stream_encoder.hpp"

#include "db/codec/codec.hpp"
#include "db/db_feature_flags.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_structure_base.hpp"

#include "core/assertion_failure.hpp"
#include "core/types/ids.hpp"
#include "core/types/ids.hpp"

#include <cstdint>
#include <cstring>
#include <ios>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vantor::analysis::db::write::test {

using bytes_t = std::vector<std::uint8_t>;
using ::vantor::db::db_root_type_key_t;

// A sink over a byte vector that outlives it.
class memory_sink_t {
public:
    explicit memory_sink_t(std::shared_ptr<bytes_t> bytes) : bytes_(std::move(bytes)) {}

    std::size_t write(const void* data, std::size_t count)
    {
        // Grows only when the write passes the end, so a write after a seek back replaces bytes in
        // place. With 10 bytes held and position 4, a write of 3 keeps the size at 10, and a write
        // of 8 grows it to 12.
        if (bytes_->size() < position_ + count) {
            bytes_->resize(position_ + count);
        }
        std::memcpy(bytes_->data() + position_, data, count);
        position_ += count;
        return count;
    }
    // The offset counts from the start of the bytes, whatever direction is passed. A position past
    // the end is allowed: the next write fills the gap with zeros.
    std::int64_t seek(std::int64_t offset, std::ios_base::seekdir)
    {
        position_ = static_cast<std::size_t>(offset);
        return offset;
    }
    std::int64_t tell() const { return static_cast<std::int64_t>(position_); }
    bool is_open() const noexcept { return open_; }
    void close() { open_ = false; }

private:
    std::shared_ptr<bytes_t> bytes_;
    std::size_t position_ = 0;
    bool open_ = true;
};

// data.db read in place from memory.
class memory_page_file_t {
public:
    explicit memory_page_file_t(std::shared_ptr<const bytes_t> bytes) : bytes_(std::move(bytes)) {}

    // The span points into the shared vector without a copy, so it holds only while that vector is
    // neither resized nor destroyed.
    std::span<const std::uint8_t> read(std::uint64_t offset, std::uint64_t length) const
    {
        // Compares against the rest of the file instead of adding offset and length, a sum that
        // could wrap. With 100 bytes, offset 90 admits a length of 10 but not 11.
        VANTOR_ASSERT(offset <= bytes_->size() && length <= bytes_->size() - offset);
        return std::span<const std::uint8_t>(*bytes_).subspan(offset, length);
    }
    std::uint64_t size() const noexcept { return bytes_->size(); }

private:
    std::shared_ptr<const bytes_t> bytes_;
};

// One counter value record with its index key.
struct counter_row_t {
    std::int64_t start = 0;
    std::uint64_t sequence = 0;
    device_no_t device = 0;
    unique_thread_id_t thread = unique_thread_id_t::system_wide;
    std::int64_t duration = 0;
    std::int64_t value = 0;

    friend bool operator==(const counter_row_t&, const counter_row_t&) = default;
    friend std::ostream& operator<<(std::ostream& out, const counter_row_t& row)
    {
        out << "(" << row.start << ", " << row.sequence << "; " << row.device << ", ";
        if (row.thread == unique_thread_id_t::system_wide) {
            out << "none";
        } else {
            out << static_cast<std::uint64_t>(row.thread);
        }
        return out << ", " << row.duration << ", " << row.value << ")";
    }
};

// One activity record with its index key; stop records have no argument.
struct activity_row_t {
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    activity_record_t record;

    friend bool operator==(const activity_row_t&, const activity_row_t&) = default;
    friend std::ostream& operator<<(std::ostream& out, const activity_row_t& row)
    {
        // Shows only which alternative the record holds, so two unequal rows that differ in the
        // rest of the record print alike.
        out << "(" << row.timestamp << ", " << row.sequence << "; tag " << row.record.index() << ")";
        return out;
    }
};

inline constexpr auto no_thread = unique_thread_id_t::system_wide;

constexpr unique_thread_id_t utid(std::uint64_t id) noexcept
{
    return static_cast<unique_thread_id_t>(id);
}

// Runs the call; the text of the assertion it raised, "" when none.
template <class function_t>
std::string assertion_text_of(function_t&& call)
{
    try {
        call();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "";
}

// A capture database written into memory through the real root.
class memory_capture_db_t {
public:
    using root_t = ::vantor::db::write::capture_db_root_t<memory_sink_t>;
    using read_root_t = ::vantor::db::read::db_root_base_t<db_root_type_key_t, memory_page_file_t>;

    memory_capture_db_t()
        : root_(std::make_unique<root_t>(::vantor::db::all_features_policy(), std::make_unique<memory_sink_t>(index_),
                                         std::make_unique<memory_sink_t>(data_), 64))
    {}

    // Valid until close(), which destroys the root.
    root_t& root() { return *root_; }

    // Completes the files; every stream writer must be gone by then.
    void close()
    {
        // The order matters: the root is closed and destroyed before either vector is read, so
        // nothing appends to them while the reader hands out spans of data_.
        root_->close();
        root_.reset();
        reader_ = std::make_unique<read_root_t>(
            std::make_shared<const memory_page_file_t>(data_),
            ::vantor::db::read::parse_db_metadata_file(::vantor::db::all_features_policy(), *index_));
    }

    // There is no reader before close(), so the lookups and record getters below must not be
    // called until then.
    const read_root_t& reader() const { return *reader_; }

    // The id of the stream root key / counter key / VM, if it exists.
    std::optional<std::uint64_t> find_stream(db_root_type_key_t root_key, counter_key_t key, vm_uid_t vm) const
    {
        const auto& contents = reader_->contents();
        const auto child = [](const auto& map, std::uint64_t parent, std::uint64_t k) -> std::optional<std::uint64_t> {
            const auto children = map.find(parent);
            if (children == map.end()) {
                return std::nullopt;
            }
            const auto found = children->second.find(k);
            return found == children->second.end() ? std::nullopt : std::optional(found->second);
        };
        // Top-level directories hang below parent 0. The path is root key, then counter key, then
        // the VM as the stream's own key, and a miss at any step ends the search with nullopt.
        const auto top = child(contents.directories, 0, ::vantor::db::db_key_of(root_key));
        const auto counter =
            top ? child(contents.directories, *top, ::vantor::db::db_key_of(static_cast<std::int32_t>(key)))
                : std::nullopt;
        return counter ? child(contents.streams, *counter, ::vantor::db::db_key_of(vm)) : std::nullopt;
    }

    // The records of a counter value stream in index order.
    std::vector<counter_row_t> counter_rows(counter_key_t key, vm_uid_t vm) const
    {
        std::vector<counter_row_t> rows;
        for_each_record(db_root_type_key_t::counter_values, key, vm, [&](const auto& entry, auto bytes) {
            counter_row_t row{entry.key, entry.sequence};
            const auto rest =
                ::vantor::db::codec::read_packed_fields(bytes, row.device, row.thread, row.duration, row.value);
            // The payload is these four fields and no more; leftover bytes mean that the record
            // layout and this reader disagree.
            VANTOR_ASSERT(rest.empty());
            rows.push_back(row);
        });
        return rows;
    }

    std::vector<activity_row_t> activity_rows(counter_key_t key, vm_uid_t vm) const
    {
        std::vector<activity_row_t> rows;
        for_each_record(db_root_type_key_t::activity, key, vm, [&](const auto& entry, auto bytes) {
            rows.push_back({entry.key, entry.sequence, ::vantor::db::codec::read_tag_list<activity_record_t>(bytes)});
        });
        return rows;
    }

    std::size_t directory_count() const
    {
        std::size_t count = 0;
        for (const auto& [parent, children] : reader_->contents().directories) {
            count += children.size();
        }
        return count;
    }

private:
    template <class function_t>
    void for_each_record(db_root_type_key_t root_key, counter_key_t key, vm_uid_t vm, function_t&& function) const
    {
        const auto stream = find_stream(root_key, key, vm);
        // A missing stream fails the test instead of reading as an empty one; find_stream() is the
        // way to ask whether it exists.
        VANTOR_ASSERT_MSG(stream.has_value(), "stream exists");
        for (auto cursor = reader_->read_stream(*stream); cursor.has_current(); cursor.advance()) {
            const auto& entry = cursor.current();
            function(entry, reader_->read(entry.offset, entry.size));
        }
    }

    // Both vectors must stay declared above root_: members are initialised in declaration order,
    // and the constructor passes them to the sinks while it builds root_.
    std::shared_ptr<bytes_t> index_ = std::make_shared<bytes_t>();
    std::shared_ptr<bytes_t> data_ = std::make_shared<bytes_t>();
    std::unique_ptr<root_t> root_;
    std::unique_ptr<read_root_t> reader_;
};

// A stream that keeps its records in write order.
class recording_stream_t {
public:
    // The record's type picks the overload and with it the vector. Order is kept within each
    // vector, not between the two.
    void write_record(std::int64_t key, std::uint64_t sequence, const counter_value_record_t& record)
    {
        rows.push_back({key, sequence, record.device_no, record.thread, record.duration, record.value});
    }
    void write_record(std::int64_t key, std::uint64_t sequence, const activity_record_t& record)
    {
        activities.push_back({key, sequence, record});
    }

    std::vector<counter_row_t> rows;
    std::vector<activity_row_t> activities;
};

// A root whose streams record; it remembers each stream by (directory id,
// key) and the directory tree by (parent id, key).
class recording_root_t {
public:
    using root_key_type = db_root_type_key_t;
    using stream_writer_type = recording_stream_t;

    std::uint64_t get_or_add_directory(db_root_type_key_t key)
    {
        return get_or_add_directory(0, ::vantor::db::db_key_of(key));
    }
    std::uint64_t get_or_add_directory(std::uint64_t parent, std::uint64_t key)
    {
        // next_id++ runs even when the directory exists, so ids are unique but have gaps: the
        // first directory gets 2, asking for it again returns 2 but uses up 3, and the next new
        // one gets 4.
        return directories.try_emplace({parent, key}, next_id++).first->second;
    }
    // The caller owns the stream; the root keeps a plain pointer, which dangles once the caller
    // destroys it. A second stream under the same directory and key trips the assertion.
    std::unique_ptr<recording_stream_t> create_stream(std::uint64_t directory, std::uint64_t key)
    {
        auto stream = std::make_unique<recording_stream_t>();
        const auto inserted = streams.try_emplace({directory, key}, stream.get()).second;
        VANTOR_ASSERT(inserted);
        return stream;
    }

    // The counter value stream of a counter key (the first VM's).
    recording_stream_t* counter_stream(counter_key_t key)
    {
        const auto top = get_or_add_directory(db_root_type_key_t::counter_values);
        // Both lookups add the directory when it is absent, so asking too early changes the tree
        // but still returns nullptr.
        const auto dir = get_or_add_directory(top, ::vantor::db::db_key_of(static_cast<std::int32_t>(key)));
        for (const auto& [where, stream] : streams) {
            if (where.first == dir) {
                return stream;
            }
        }
        return nullptr;
    }

    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> directories;
    std::map<std::pair<std::uint64_t, std::uint64_t>, recording_stream_t*> streams;
    std::uint64_t next_id = 2;
};

} // namespace vantor::analysis::db::write::test
