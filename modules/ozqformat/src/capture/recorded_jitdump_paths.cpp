/*
 * Collects the executable paths in a capture's database that look like JIT dumps. Repeated paths
 * end up as one entry, and the set is empty when no state metadata is returned.
 */
#include "ozqformat/capture/recorded_jitdump_paths.hpp"

#include <string_view>

#include "analysis/db/read/db_metadata_model.hpp"
#include "analysis/db/read/metadata/db_state_metadata_reader.hpp"

namespace vantor::ozqformat::capture {

input_set_t<std::string> collect_recorded_jitdump_paths(const analysis::capture_directory_t& capture_directory)
{
    input_set_t<std::string> paths;
    auto state = analysis::db::read::read_state_metadata(capture_directory.db_directory());
    if (!state) {
        return paths;
    }
    const analysis::db::read::db_metadata_model_t model(capture_directory.db_directory(), std::move(*state));
    // The pool holds no reserved ids: its entries start at the first pooled id.
    for (const analysis::db::executable_path_t& entry : model.executable_paths().entries()) {
        // Both tests must hold: /tmp/jit-12.dump is taken, while /tmp/jit-12.so and /tmp/my.dump
        // are not.
        if (entry.path.ends_with(".dump") && entry.path.find("/jit") != std::string_view::npos) {
            paths.emplace(entry.path);
        }
    }
    return paths;
}

} // namespace vantor::ozqformat::capture
