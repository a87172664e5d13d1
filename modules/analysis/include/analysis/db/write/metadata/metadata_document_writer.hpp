#pragma once

// What every metadata document writer of a database shares: it owns one XML
// document with its root element, appends items to it, and saves it as one
// named file of a directory. Writers derive from this class; the XML library
// stays out of this header.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
class XMLPrinter;
} // namespace tinyxml2

namespace vantor::analysis::db::write {

class metadata_document_writer_t {
public:
    metadata_document_writer_t(const metadata_document_writer_t&) = delete;
    metadata_document_writer_t& operator=(const metadata_document_writer_t&) = delete;

    // Writes the document, compact and behind one XML declaration, to
    // directory / the document's file name. A file that cannot be opened or
    // written throws codec_exception_t code 0 with "<file name> could not be
    // written due to <n>" (n is the XML library's error value: 4 when the file
    // cannot be opened, 5 when writing or closing it fails). The document
    // stays in memory, so a writer can be saved again.
    void save(const std::filesystem::path& directory);
    // As save, but written as "<file name>.tmp" and renamed into place once
    // complete: the file is either the whole new document or what was there
    // before, never a part, and a failed save leaves no temporary file. A
    // failed rename throws the same error with the system's text in place of
    // the number.
    void save_replacing(const std::filesystem::path& directory);

    [[nodiscard]] const std::string& file_name() const noexcept { return file_name_; }

protected:
    // Creates the document (entities processed, whitespace preserved) and its
    // root element as the document's first child.
    metadata_document_writer_t(std::string file_name, const char* root_name);
    virtual ~metadata_document_writer_t();

    // Called by save before the document is written, for writers that add
    // their last elements only then.
    virtual void finish_document() {}
    // Called while the document is written, after the root's own children:
    // prints further children of the root straight into the file, compact,
    // for writers whose elements would cost more to hold than to print.
    virtual void print_root_children(tinyxml2::XMLPrinter&) const {}

    [[nodiscard]] tinyxml2::XMLDocument& document() noexcept { return *document_; }
    [[nodiscard]] tinyxml2::XMLElement& root() noexcept { return *root_; }

    // A new child element named name at the end of parent's children.
    tinyxml2::XMLElement& append_element(tinyxml2::XMLElement& parent, const char* name);

private:
    void write_to(const std::filesystem::path& path);

    std::string file_name_;
    std::unique_ptr<tinyxml2::XMLDocument> document_;
    tinyxml2::XMLElement* root_;
};

// The value forms of attributes: decimal numbers ("-" only for negative
// signed values), and addresses as "0x" with lower-case hexadecimal digits
// and no leading zeros ("0x0" for zero).
void set_number_attribute(tinyxml2::XMLElement& element, const char* name, std::uint64_t value);
void set_number_attribute(tinyxml2::XMLElement& element, const char* name, std::int64_t value);
void set_number_attribute(tinyxml2::XMLElement& element, const char* name, std::uint32_t value);
void set_number_attribute(tinyxml2::XMLElement& element, const char* name, std::int32_t value);
void set_address_attribute(tinyxml2::XMLElement& element, const char* name, std::uint64_t address);
// Text is stored up to its first zero byte, otherwise unchanged; the XML
// library escapes what it must.
void set_text_attribute(tinyxml2::XMLElement& element, const char* name, std::string_view text);
// The same, but nothing is written when that text is empty.
void set_nonempty_text_attribute(tinyxml2::XMLElement& element, const char* name, std::string_view text);

} // namespace vantor::analysis::db::write
