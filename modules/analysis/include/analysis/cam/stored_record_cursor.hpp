#pragma once

// The records of one capture database stream in index order, each with its
// bytes, as the render-stage processing and the tessly tracker walk them.
// Every record must come strictly after the one before it (key signed, then
// sequence and offset): a damaged index that goes back fails
// "(!last_entry) || (*last_entry < l1_entry)".

#include <memory>
#include <optional>

#include "core/span_utils.hpp"
#include "db/db_format.hpp"
#include "db/read/db_l1_index_iterator.hpp"
#include "db/read/db_page_file.hpp"

namespace vantor::analysis::cam {

struct stored_record_t {
    ::vantor::db::l1_index_entry_t entry;
    byte_span_t bytes;
};

class stored_record_cursor_t {
public:
    virtual ~stored_record_cursor_t() = default;

    virtual bool has_current() const = 0;
    // The current record, checked against the one taken before it.
    virtual stored_record_t take_current() = 0;
    virtual void advance() = 0;
};

// Over a database stream's merged cursor set and its data file.
class db_stored_record_cursor_t final : public stored_record_cursor_t {
public:
    using cursor_set_t = ::vantor::db::read::stream_cursor_set_t<>;

    db_stored_record_cursor_t(cursor_set_t& cursors,
                              std::shared_ptr<const ::vantor::db::read::db_page_mmap_file_t> data) noexcept
        : cursors_(&cursors), data_(std::move(data))
    {}

    bool has_current() const override { return cursors_->has_current(); }
    stored_record_t take_current() override;
    void advance() override { cursors_->advance(); }

private:
    cursor_set_t* cursors_;
    std::shared_ptr<const ::vantor::db::read::db_page_mmap_file_t> data_;
    std::optional<::vantor::db::l1_index_entry_t> last_entry_;
};

} // namespace vantor::analysis::cam
