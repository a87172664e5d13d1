#pragma once

// The merged reader of a report stream's L1 blocks: it visits the stream's
// entries in (key, sequence, offset) order, whatever the order in which the
// blocks were written. Report streams read it with five-field entries, whose
// fifth value the writer chose (for sample streams, the leaf's global symbol
// uid).

#include "db/db_format.hpp"
#include "db/read/db_l1_index_iterator.hpp"

namespace vantor::analysis::profile {

using ::vantor::db::read::make_stream_reader_set;
using ::vantor::db::read::stream_cursor_set_t;

using sorted_record_entry_t = ::vantor::db::l1_index_entry_with_extra_t;

} // namespace vantor::analysis::profile
