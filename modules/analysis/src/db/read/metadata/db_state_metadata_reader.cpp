/*
 * Reads the general capture settings from the root attributes of state.xml. The result is empty if
 * there is no root or its version is not the supported one, and callers cannot tell these cases
 * apart.
 */
#include "analysis/db/read/metadata/db_state_metadata_reader.hpp"

#include <tinyxml2.h>

#include "analysis/db/read/metadata/metadata_document_reader.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/xml/xml_text.hpp"

namespace vantor::analysis::db::read {

std::optional<state_metadata_t> read_state_metadata(const std::filesystem::path& directory)
{
    metadata_document_t document;
    const tinyxml2::XMLElement* root = document.load_root(directory, "state.xml", "state");
    // The version is checked before any other attribute is read, so settings of another version
    // are not interpreted.
    if (root == nullptr || xml::unsigned64_attribute(*root, "version", 0) != state_metadata_version) {
        return std::nullopt;
    }
    state_metadata_t state;
    state.name = xml::attribute_text(*root, "name");
    state.edition = xml::attribute_text(*root, "edition");
    state.created = xml::int64_attribute(*root, "created", 0);
    state.stop_time = xml::unsigned64_attribute(*root, "stop_time", 0);
    // Only the exact word: "Cycles" means nanoseconds, as a missing value does.
    state.time_unit_is_cycles = xml::attribute_text(*root, "time_unit") == "cycles";
    state.application_mode = xml::get_bool_attribute(*root, "application_mode", false);
    // Defaults to true, unlike application_mode: a document that lacks the attribute counts as
    // having backtraces.
    state.backtraces_enabled = xml::get_bool_attribute(*root, "backtraces_enabled", true);
    return state;
}

} // namespace vantor::analysis::db::read
