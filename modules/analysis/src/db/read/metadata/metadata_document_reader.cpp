/*
 * Loads an XML file from a metadata directory into an owned tinyxml2 document and finds its root
 * element by name; load_root joins the two steps and gives null when either fails.
 */
#include "analysis/db/read/metadata/metadata_document_reader.hpp"

#include <tinyxml2.h>

#include "core/xml/xml_document.hpp"

namespace vantor::analysis::db::read {

metadata_document_t::metadata_document_t()
    : document_(std::make_unique<tinyxml2::XMLDocument>(/*processEntities=*/true, tinyxml2::PRESERVE_WHITESPACE))
{}

metadata_document_t::~metadata_document_t() = default;

int metadata_document_t::load(const std::filesystem::path& directory, std::string_view file_name)
{
    return xml::try_load_xml_document(*document_, directory / file_name);
}

// The element belongs to document_, so the returned pointer must not be used after this reader is
// gone.
const tinyxml2::XMLElement* metadata_document_t::root(const char* name) const
{
    return document_->FirstChildElement(name);
}

const tinyxml2::XMLElement* metadata_document_t::load_root(const std::filesystem::path& directory,
                                                           std::string_view file_name, const char* root_name)
{
    if (load(directory, file_name) != tinyxml2::XML_SUCCESS) {
        return nullptr;
    }
    return root(root_name);
}

} // namespace vantor::analysis::db::read
