/*
 * Reads the warning elements of a directory's warnings.xml into an ordered set, and tells whether
 * that file can be read in full. Reading yields an empty set when the document or its root cannot
 * be loaded, whereas the completeness check reports that case as false.
 */
#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"

#include <string>

#include <tinyxml2.h>

#include "analysis/db/read/metadata/metadata_document_reader.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/codec_error.hpp"
#include "core/xml/element_walk.hpp"

namespace vantor::analysis::db::read {

std::set<warning_t> read_warnings_metadata(const std::filesystem::path& directory)
{
    std::set<warning_t> warnings;
    metadata_document_t document;
    const tinyxml2::XMLElement* root = document.load_root(directory, "warnings.xml", "warnings");
    if (root == nullptr) {
        return warnings;
    }
    xml::for_each_child_element(*root, "warning", [&warnings](const tinyxml2::XMLElement& element) {
        warning_t warning;
        warning.title = xml::attribute_text(element, "title");
        warning.category = parse_warning_category(xml::attribute_text(element, "category_id"));
        warning.severity = parse_warning_severity(xml::attribute_text(element, "severity"));
        warning.text = xml::element_text(element);
        warnings.insert(std::move(warning));
    });
    return warnings;
}

bool is_complete_warnings_metadata(const std::filesystem::path& directory)
{
    metadata_document_t document;
    // Loaded here first because read_warnings_metadata returns an empty set both for an unloadable
    // file and for one with no warnings; only the null root tells them apart.
    if (document.load_root(directory, "warnings.xml", "warnings") == nullptr) {
        return false;
    }
    try {
        read_warnings_metadata(directory);
    } catch (const codec_exception_t&) {
        return false;
    }
    return true;
}

} // namespace vantor::analysis::db::read
