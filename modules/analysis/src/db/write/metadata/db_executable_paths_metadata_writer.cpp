/*
 * Builds executable_paths.xml: the constructor puts the kernel's build ID on the root, and each
 * add_path call appends one "path" element, so the calls set the order in the document.
 */
#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"

#include <tinyxml2.h>

namespace vantor::analysis::db::write {

executable_paths_metadata_writer_t::executable_paths_metadata_writer_t(const build_id_t& kernel_build_id)
    : metadata_document_writer_t("executable_paths.xml", "executable_paths")
{
    set_nonempty_text_attribute(root(), "kernel_build_id", kernel_build_id.to_hex_string());
}

void executable_paths_metadata_writer_t::add_path(const executable_path_t& entry, bool referenced)
{
    tinyxml2::XMLElement& element = append_element(root(), "path");
    set_number_attribute(element, "id", static_cast<std::uint64_t>(entry.id));
    set_nonempty_text_attribute(element, "path", entry.path);
    // A null build ID leaves the attribute out, while an invalid one is spelled "invalid", so the
    // two cases stay distinguishable in the output.
    if (entry.build_id != nullptr) {
        set_nonempty_text_attribute(element, "build_id",
                                    entry.build_id->is_invalid() ? "invalid" : entry.build_id->to_hex_string());
    }
    if (referenced) {
        set_text_attribute(element, "referenced", "yes");
    }
}

} // namespace vantor::analysis::db::write
