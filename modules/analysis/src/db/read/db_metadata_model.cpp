/*
 * Loads the metadata of a database directory by running one reader after another while the model
 * is constructed; the state comes in already read. An exception from a reader ends the
 * construction.
 */
#include "analysis/db/read/db_metadata_model.hpp"

#include "analysis/db/read/metadata/db_applications_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_devices_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_executable_paths_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"

namespace vantor::analysis::db::read {

// The readers take the member db_directory_ because the parameter has been moved from, so that
// member must be declared before those they initialise.
db_metadata_model_t::db_metadata_model_t(std::filesystem::path db_directory, state_metadata_t state)
    : db_directory_(std::move(db_directory)), state_(std::move(state)),
      counters_(read_counters_metadata(db_directory_)), devices_(read_device_metadata(db_directory_)),
      executable_paths_(read_executable_paths_metadata(db_directory_)),
      kernel_symbols_(read_kernel_symbols_metadata(db_directory_)),
      virtual_machines_(read_virtual_machines_metadata(db_directory_)),
      applications_(read_applications_metadata(db_directory_)), warnings_(read_warnings_metadata(db_directory_))
{}

} // namespace vantor::analysis::db::read
