#pragma once

// Loading the XML documents of a capture in the one mode their readers expect:
// entities processed, all whitespace preserved (a line break can separate
// fields), the file read as bytes.

#include <filesystem>

#include "core/codec_error.hpp"

namespace tinyxml2 {
class XMLDocument;
}

namespace vantor::xml {

// Whether path names a regular file: documents that are missing (or are
// anything else) are read as empty models.
bool is_document_present(const std::filesystem::path& path);

// Parses the file at path into document, which must process entities and
// preserve whitespace (asserted). Returns tinyxml2's result: 0 on success, 4
// when path is not a regular file or cannot be opened. For readers that take
// a bad document as an empty one.
int try_load_xml_document(tinyxml2::XMLDocument& document, const std::filesystem::path& path);

// The same, but a file that cannot be opened or parsed
// raises error with the file name, " could not be parsed. XMLError=" and
// tinyxml2's number (4 when it cannot be opened).
void load_xml_document(tinyxml2::XMLDocument& document, const std::filesystem::path& path, codec_error_t error);

} // namespace vantor::xml
