#pragma once

// Loading the XML documents of a capture in the one mode their readers expect:
// entities processed, all whitespace preserved (a line break can separate
// fields), the file read as bytes.

#include <cstddef>
#include <filesystem>

#include "core/codec_error.hpp"

namespace tinyxml2 {
class XMLDocument;
}

namespace vantor::xml {

// The most attributes one element of a document may carry. tinyxml2 checks
// each attribute it reads against every earlier one of its element, so an
// element of n attributes costs n^2 / 2 name comparisons (60,000 attributes
// in 650 KB: over a minute); no document of a capture or a database carries
// more than a few dozen on one element.
inline constexpr std::size_t max_element_attributes = 256;

// Whether path names a regular file: documents that are missing (or are
// anything else) are read as empty models.
bool is_document_present(const std::filesystem::path& path);

// Parses the file at path into document, which must process entities and
// preserve whitespace (asserted). Returns tinyxml2's result: 0 on success, 4
// when path is not a regular file or cannot be opened, 7 (an attribute that
// does not parse) when an element carries more than max_element_attributes,
// which is refused before tinyxml2 reads any of it. For readers that take a
// bad document as an empty one.
int try_load_xml_document(tinyxml2::XMLDocument& document, const std::filesystem::path& path);

// The same, but a file that cannot be opened or parsed
// raises error with the file name, " could not be parsed. XMLError=" and
// tinyxml2's number (4 when it cannot be opened).
void load_xml_document(tinyxml2::XMLDocument& document, const std::filesystem::path& path, codec_error_t error);

} // namespace vantor::xml
