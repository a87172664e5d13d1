#pragma once

// The records of one capture database stream in index order, each with its
// bytes, as the render-stage processing and the tessly tracker walk them.
// Every record must come strictly after the one before it (key signed, then
// sequence and offset): a damaged index that goes back fails
// "(!last_entry) || (*last_entry < l1_entry)".

#include "core/span_utils.hpp"
#include "db/db_format.hpp"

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

} // namespace vantor::analysis::cam
