/*
 * Collects the executables a capture refers to, as a map from path to build id. The state metadata
 * is loaded into a model, whose path pool is then filtered down to the referenced entries. If no
 * state comes back, the result is empty.
 */
#include "analysis/capture_metadata.hpp"

#include "analysis/db/read/db_metadata_model.hpp"
#include "analysis/db/read/metadata/db_state_metadata_reader.hpp"

namespace vantor::analysis {

capture_metadata_t load_capture_metadata(const capture_directory_t& capture_directory)
{
    capture_metadata_t images;
    auto state = db::read::read_state_metadata(capture_directory.db_directory());
    if (!state) {
        return images;
    }
    const db::read::db_metadata_model_t model(capture_directory.db_directory(), std::move(*state));
    const db::executable_path_pool_storage_t& paths = model.executable_paths();
    // The pool holds no reserved ids: its entries start at the first pooled id.
    for (const db::executable_path_t& entry : paths.entries()) {
        if (!paths.referenced.contains(entry.id)) {
            continue;
        }
        const build_id_t build_id = entry.build_id == nullptr ? build_id_t() : *entry.build_id;
        const auto [it, inserted] = images.try_emplace(std::string(entry.path), build_id);
        // A path can come up more than once: the first non-empty build id stays, and a later one
        // only fills an empty place.
        if (!inserted && it->second.empty() && !build_id.empty()) {
            it->second = build_id;
        }
    }
    return images;
}

} // namespace vantor::analysis
