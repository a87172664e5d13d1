#pragma once

// executable_paths.xml: the executable path pool of a database. Root
// `executable_paths` with the kernel's build id; one `path` element per pool
// entry, in ascending id.

#include "analysis/db/executable_path.hpp"
#include "analysis/db/write/metadata/metadata_document_writer.hpp"

namespace vantor::analysis::db::write {

class executable_paths_metadata_writer_t final : public metadata_document_writer_t {
public:
    // kernel_build_id is written in lower-case hexadecimal unless empty.
    explicit executable_paths_metadata_writer_t(const build_id_t& kernel_build_id);

    // `id`, `path`, `build_id` ("invalid" for the conflict mark, else
    // hexadecimal; left out when there is none) and `referenced` ("yes" when
    // set, else left out).
    void add_path(const executable_path_t& entry, bool referenced);
};

} // namespace vantor::analysis::db::write
