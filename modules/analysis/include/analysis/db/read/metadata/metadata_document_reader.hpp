#pragma once

// How every metadata document of a database is loaded: the file of the
// document's name in the database directory, read as bytes and parsed whole
// with entities processed and whitespace preserved. The root is the first
// top-level element of the expected name; other top-level elements are
// ignored.
//
// Lenient readers take a document that cannot be loaded, or that lacks its
// root, as empty (load_root gives null); strict readers look at load's result
// and raise their own errors.

#include <filesystem>
#include <memory>
#include <string_view>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace vantor::analysis::db::read {

class metadata_document_t {
public:
    metadata_document_t();
    metadata_document_t(const metadata_document_t&) = delete;
    metadata_document_t& operator=(const metadata_document_t&) = delete;
    ~metadata_document_t();

    // Loads directory / file_name. Returns the XML library's result: 0 on
    // success, 4 when the file is missing, not a regular file or cannot be
    // opened, 13 when it is empty, another value when it is malformed.
    int load(const std::filesystem::path& directory, std::string_view file_name);

    // The first top-level element named name; null when there is none.
    [[nodiscard]] const tinyxml2::XMLElement* root(const char* name) const;

    // load, then root: null when either fails.
    const tinyxml2::XMLElement* load_root(const std::filesystem::path& directory, std::string_view file_name,
                                          const char* root_name);

    [[nodiscard]] const tinyxml2::XMLDocument& document() const noexcept { return *document_; }

private:
    std::unique_ptr<tinyxml2::XMLDocument> document_;
};

} // namespace vantor::analysis::db::read
