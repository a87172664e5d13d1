/*
 * Holds an XML document in memory while derived writers fill it, then prints it to a file. Both
 * save functions go through write_to, which lets the derived class finish the tree, makes sure
 * there is a declaration, and prints with a printer that calls back just before the root closes.
 * That callback lets a writer stream children straight to the file without building them as nodes.
 * Failures end in a codec_exception_t that names the file.
 */
#include "analysis/db/write/metadata/metadata_document_writer.hpp"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>

#include <tinyxml2.h>

#include "core/codec_error.hpp"

namespace vantor::analysis::db::write {
namespace {

// tinyxml2 reports no error of its own when writing to an open file fails; its
// file I/O error stands in, so that a full disk is not taken for success.
constexpr int write_failed_error = tinyxml2::XML_ERROR_FILE_READ_ERROR;

// Prints the document as the XML library does, and hands the printer to
// `print_root_children` just before the root element closes.
class document_printer_t final : public tinyxml2::XMLPrinter {
public:
    document_printer_t(std::FILE* file, const tinyxml2::XMLElement& root,
                       const std::function<void(tinyxml2::XMLPrinter&)>& print_root_children)
        : XMLPrinter(file, /*compact=*/true), root_(&root), print_root_children_(print_root_children)
    {}

    // The root is recognised by address, so a nested element of the same name does not trigger the
    // callback. The base call writes the closing tag, so it has to come last.
    bool VisitExit(const tinyxml2::XMLElement& element) override
    {
        if (&element == root_) {
            print_root_children_(*this);
        }
        return XMLPrinter::VisitExit(element);
    }

private:
    const tinyxml2::XMLElement* root_;
    // Held by reference: the function must outlive the printer.
    const std::function<void(tinyxml2::XMLPrinter&)>& print_root_children_;
};

// Reports failures as tinyxml2 codes instead of throwing; write_to turns them into exceptions.
int write_document(const tinyxml2::XMLDocument& document, const tinyxml2::XMLElement& root,
                   const std::function<void(tinyxml2::XMLPrinter&)>& print_root_children,
                   const std::filesystem::path& path)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    }
    document_printer_t printer(file, root, print_root_children);
    document.Print(&printer);
    // Has to be read before fclose, which ends the stream's life. Closing flushes the remaining
    // buffer, so a full disk may show up only there, and both results count.
    const bool write_failed = std::ferror(file) != 0;
    const bool close_failed = std::fclose(file) != 0;
    return write_failed || close_failed ? write_failed_error : tinyxml2::XML_SUCCESS;
}

} // namespace

// The root is allocated by the document, so document_ must be initialised before root_, and it
// frees the root with the rest of the tree.
metadata_document_writer_t::metadata_document_writer_t(std::string file_name, const char* root_name)
    : file_name_(std::move(file_name)),
      document_(std::make_unique<tinyxml2::XMLDocument>(/*processEntities=*/true, tinyxml2::PRESERVE_WHITESPACE)),
      root_(document_->NewElement(root_name))
{
    document_->InsertFirstChild(root_);
}

metadata_document_writer_t::~metadata_document_writer_t() = default;

// The new element goes after the existing children and belongs to the document; the reference is
// valid as long as the document keeps it.
tinyxml2::XMLElement& metadata_document_writer_t::append_element(tinyxml2::XMLElement& parent, const char* name)
{
    return *parent.InsertNewChildElement(name);
}

void metadata_document_writer_t::save(const std::filesystem::path& directory)
{
    write_to(directory / file_name_);
}

// Writes to a ".tmp" file beside the target and renames it over the target, so that a failed write
// leaves the previous file intact. Being in the same directory keeps both on one file system,
// which rename needs.
void metadata_document_writer_t::save_replacing(const std::filesystem::path& directory)
{
    const std::filesystem::path target = directory / file_name_;
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    std::error_code error;
    try {
        write_to(temporary);
    } catch (...) {
        // The overload with an error code does not throw for a failed removal, so the original
        // exception is the one that propagates.
        std::filesystem::remove(temporary, error);
        throw;
    }
    std::filesystem::rename(temporary, target, error);
    if (error) {
        // A second code, so that cleaning up does not overwrite the reason the rename failed.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw codec_exception_t(codec_error_t::could_not_write_db_metadata,
                                file_name_ + " could not be written due to " + error.message());
    }
}

void metadata_document_writer_t::write_to(const std::filesystem::path& path)
{
    // Runs first, so that whatever it adds to the tree is printed too. It runs again on each
    // further save.
    finish_document();
    const tinyxml2::XMLNode* first = document_->FirstChild();
    // XML wants the declaration at the very start. The check keeps a second save from adding
    // another one.
    if (first == nullptr || first->ToDeclaration() == nullptr) {
        document_->InsertFirstChild(document_->NewDeclaration());
    }
    const int result = write_document(
        *document_, *root_, [this](tinyxml2::XMLPrinter& printer) { print_root_children(printer); }, path);
    if (result != tinyxml2::XML_SUCCESS) {
        throw codec_exception_t(codec_error_t::could_not_write_db_metadata,
                                file_name_ + " could not be written due to " +
                                    std::to_string(static_cast<unsigned>(result)));
    }
}

// The overload is chosen by the argument's type, which is why callers cast identifiers to a
// fixed-width integer first.
void set_number_attribute(tinyxml2::XMLElement& element, const char* name, std::uint64_t value)
{
    element.SetAttribute(name, value);
}

void set_number_attribute(tinyxml2::XMLElement& element, const char* name, std::int64_t value)
{
    element.SetAttribute(name, value);
}

void set_number_attribute(tinyxml2::XMLElement& element, const char* name, std::uint32_t value)
{
    element.SetAttribute(name, static_cast<unsigned>(value));
}

void set_number_attribute(tinyxml2::XMLElement& element, const char* name, std::int32_t value)
{
    element.SetAttribute(name, static_cast<int>(value));
}

void set_address_attribute(tinyxml2::XMLElement& element, const char* name, std::uint64_t address)
{
    // Room for the prefix with its NUL (3 bytes) and the 16 digits of a full 64-bit address.
    // Digits are not padded: 4096 gives "0x1000".
    char text[sizeof("0x") + 16];
    std::snprintf(text, sizeof(text), "0x%" PRIx64, address);
    element.SetAttribute(name, text);
}

void set_text_attribute(tinyxml2::XMLElement& element, const char* name, std::string_view text)
{
    // Cuts at the first NUL; without one, find returns npos and the whole text is kept. The copy
    // supplies the terminator that a string_view may lack.
    element.SetAttribute(name, std::string(text.substr(0, text.find('\0'))).c_str());
}

void set_nonempty_text_attribute(tinyxml2::XMLElement& element, const char* name, std::string_view text)
{
    // Cutting comes before the empty check, so a text that begins with a NUL writes no attribute.
    text = text.substr(0, text.find('\0'));
    if (!text.empty()) {
        element.SetAttribute(name, std::string(text).c_str());
    }
}

} // namespace vantor::analysis::db::write
