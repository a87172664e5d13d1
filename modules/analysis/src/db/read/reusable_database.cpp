/*
 * Gives the stored state of a capture's database when its index and data files pass the damage
 * check, and nullopt otherwise, so that state is read only for files in which no damage was found.
 */
#include "analysis/db/read/reusable_database.hpp"

#include "analysis/db/read/metadata/db_state_metadata_reader.hpp"
#include "core/binary_file_sink.hpp"
#include "core/logging/logging.hpp"
#include "db/read/db_damage.hpp"

namespace vantor::analysis::db::read {

std::optional<state_metadata_t> reusable_database_state(const capture_directory_t& capture,
                                                        const ::vantor::db::db_feature_flags_t& flags)
{
    using ::vantor::db::read::db_damage_t;
    const db_damage_t damage =
        ::vantor::db::read::find_db_files_damage(flags, capture.index_db_path(), capture.data_db_path());
    if (damage != db_damage_t::none) {
        // A missing database gives nullopt without a log line; other damage is logged with its
        // description.
        if (damage != db_damage_t::missing) {
            VANTOR_LOG(info) << "The database in " << quoted_path_text(capture.db_directory().string())
                             << " is not reused: " << ::vantor::db::read::describe(damage);
        }
        return std::nullopt;
    }
    return read_state_metadata(capture.db_directory());
}

} // namespace vantor::analysis::db::read
