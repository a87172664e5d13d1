#pragma once

// What the CAM passes read one capture stream with: a cursor over every L1
// block of the stream, the data file the records lie in, and the stream's
// keyed records in index.db order. The walk checks that each entry follows
// the one before, as one stream's entries must.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/executors/cancellation_predicate.hpp"
#include "db/db_format.hpp"
#include "db/read/db_l1_index_iterator.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"

namespace vantor::analysis::cam {

using capture_db_reader_t =
    ::vantor::db::read::db_root_base_t<::vantor::db::db_root_type_key_t, ::vantor::db::read::db_page_mmap_file_t>;

class cam_stream_reader_t {
public:
    using cursor_set_t = ::vantor::db::read::stream_cursor_set_t<::vantor::db::l1_index_entry_t,
                                                                 ::vantor::db::read::db_page_mmap_file_t>;

    cam_stream_reader_t(const capture_db_reader_t& root, std::uint64_t stream_id)
        : records_(root.read_stream(stream_id)), page_file_(root.page_file()),
          keyed_records_(root.find_keyed_records(stream_id))
    {}

    bool has_current() const noexcept { return records_.has_current(); }
    const ::vantor::db::l1_index_entry_t& current() const noexcept { return records_.current(); }

    // The bytes of the current record. An entry that does not follow the
    // previous one fails "(!last_entry) || (*last_entry < l1_entry)".
    std::span<const std::uint8_t> current_record()
    {
        const auto& entry = records_.current();
        ::vantor::db::read::check_l1_order(last_entry_, entry);
        last_entry_ = entry;
        return page_file_->read(entry.offset, entry.size);
    }

    bool advance() { return records_.advance(); }

    cursor_set_t& cursors() noexcept { return records_; }
    const std::shared_ptr<const ::vantor::db::read::db_page_mmap_file_t>& page_file() const noexcept
    {
        return page_file_;
    }
    // In index.db order; they live as long as the capture root.
    std::span<const ::vantor::db::keyed_record_t> keyed_records() const noexcept { return keyed_records_; }

    std::span<const std::uint8_t> read(const ::vantor::db::keyed_record_t& record) const
    {
        return page_file_->read(record.offset, record.size);
    }

private:
    cursor_set_t records_;
    std::shared_ptr<const ::vantor::db::read::db_page_mmap_file_t> page_file_;
    std::span<const ::vantor::db::keyed_record_t> keyed_records_;
    std::optional<::vantor::db::l1_index_entry_t> last_entry_;
};

// How a walk over a stream ended.
enum class cam_walk_end_t : std::uint8_t { finished, cancelled };

// Hands every record of the stream to visit(entry, bytes) in index order and
// reads the cancellation flag after each. With cancel_after_last false a
// flag found set after the last record does not end the walk as cancelled.
template <class visit_t>
cam_walk_end_t walk_cam_stream(cam_stream_reader_t& reader, const cancellation_predicate_t& cancellation,
                               bool cancel_after_last, visit_t&& visit)
{
    while (reader.has_current()) {
        const auto entry = reader.current();
        visit(entry, reader.current_record());
        const bool cancelled = cancellation.is_cancelled();
        const bool more = reader.advance();
        if (cancelled && (more || cancel_after_last)) {
            return cam_walk_end_t::cancelled;
        }
    }
    return cam_walk_end_t::finished;
}

} // namespace vantor::analysis::cam
