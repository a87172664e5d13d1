#pragma once

#include <optional>

#include "analysis/db/state_metadata.hpp"
#include "core/capture_layout.hpp"
#include "db/db_feature_flags.hpp"

namespace vantor::analysis::db::read {

// The state of the capture's database when an open may reuse it rather than
// generate it again: index.db and data.db whole under the policy (nothing
// cut off either file, ::vantor::db::read::find_db_files_damage) and
// state.xml, the marker written last, read back. None otherwise; a database
// that is there but damaged is named in an info record. The check reads
// index.db and state.xml, and of data.db only its size. Every capture kind's
// generator reuses a database through this one test.
std::optional<state_metadata_t> reusable_database_state(const capture_directory_t& capture,
                                                        const ::vantor::db::db_feature_flags_t& flags);

} // namespace vantor::analysis::db::read
