/*
 * Hands out the current stored record with its bytes and checks that index entries strictly
 * ascend. Moving to the next entry is a separate step.
 */
#include "analysis/cam/stored_record_cursor.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::analysis::cam {

stored_record_t db_stored_record_cursor_t::take_current()
{
    const ::vantor::db::l1_index_entry_t l1_entry = cursors_->current();
    const std::optional<::vantor::db::l1_index_entry_t>& last_entry = last_entry_;
    VANTOR_ASSERT((!last_entry) || (*last_entry < l1_entry));
    last_entry_ = l1_entry;
    return {l1_entry, data_->read(l1_entry.offset, l1_entry.size)};
}

} // namespace vantor::analysis::cam
