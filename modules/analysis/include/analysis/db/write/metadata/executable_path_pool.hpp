#pragma once

// The pool a database generator fills while it decodes a capture: mapping
// names become executable path entries, and the kernel's build id is kept for
// executable_paths.xml.

#include <string>

#include "analysis/db/executable_path.hpp"

namespace vantor::analysis::db::write {

class executable_path_pool_t : public executable_path_pool_storage_t {
public:
    // The entry of a mapping name, or null for names that denote no
    // executable file:
    // - trailing control bytes (0x00 to 0x1F) are removed first;
    // - an empty name gives <none> when empty_name_is_none is set, else null;
    // - "//anon", names starting with "/memfd:" and names ending in "/" give
    //   null, "[kernel.kallsyms]_text" gives <kernel>;
    // - /data/.../<x>/<pre-initialized> and /data/.../<x>/<x> (at least three
    //   components) are interned as the bare name x;
    // - anything else is interned unchanged.
    const executable_path_t* intern_mapping_name(std::string name, const build_id_t& build_id, bool empty_name_is_none);

    // Records the kernel's build id (never called with an empty one): the
    // first is kept; a later one must be equivalent (assertion
    // "kernel_build_id.empty() || build_id.equals_filtered(kernel_build_id)")
    // and replaces a stored one in note form.
    void set_kernel_build_id(const build_id_t& build_id);
};

} // namespace vantor::analysis::db::write
