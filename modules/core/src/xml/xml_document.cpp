#include "core/xml/xml_document.hpp"

#include <cstdio>
#include <memory>
#include <sstream>
#include <system_error>

#include <tinyxml2.h>

#include "core/assertion_failure.hpp"
#include "core/xml/print_xml_error.hpp"

namespace vantor::xml {
namespace {

struct file_closer_t {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

} // namespace

bool is_document_present(const std::filesystem::path& path)
{
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

int try_load_xml_document(tinyxml2::XMLDocument& document, const std::filesystem::path& path)
{
    VANTOR_ASSERT(document.ProcessEntities());
    VANTOR_ASSERT(document.WhitespaceMode() == tinyxml2::PRESERVE_WHITESPACE);

    tinyxml2::XMLError result = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    // Only regular files: a directory opens on some systems but has no length.
    if (is_document_present(path)) {
        const std::unique_ptr<std::FILE, file_closer_t> file(std::fopen(path.c_str(), "rb"));
        if (file) {
            result = document.LoadFile(file.get());
        }
    }
    return result;
}

void load_xml_document(tinyxml2::XMLDocument& document, const std::filesystem::path& path, codec_error_t error)
{
    const int result = try_load_xml_document(document, path);
    if (result != tinyxml2::XML_SUCCESS) {
        std::ostringstream message;
        message << path.filename().string() << " could not be parsed. XMLError=";
        print_xml_error(message, result);
        throw codec_exception_t(error, message.str());
    }
}

} // namespace vantor::xml
