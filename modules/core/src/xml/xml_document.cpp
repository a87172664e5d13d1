#include "core/xml/xml_document.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <tinyxml2.h>

#include "core/assertion_failure.hpp"
#include "core/xml/print_xml_error.hpp"

namespace vantor::xml {
namespace {

struct file_closer_t {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Whether no start tag of the text carries more than `limit` attributes,
// counted as tinyxml2 reads them: one quoted value each, markup that is not
// a start tag skipped to its end. A count past the first zero byte, which
// tinyxml2 never reads, can only refuse more.
bool attributes_within(std::string_view text, std::size_t limit)
{
    std::size_t at = 0;
    const auto skip_past = [&](std::string_view end) {
        const std::size_t found = text.find(end, at);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            at += 4;
            skip_past("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            at += 9;
            skip_past("]]>");
        } else if (rest.starts_with("<?")) {
            at += 2;
            skip_past("?>");
        } else if (rest.starts_with("<!") || rest.starts_with("</")) {
            at += 2;
            skip_past(">");
        } else {
            // A '>' inside a quoted value does not end the tag.
            std::size_t values = 0;
            for (++at; at < text.size() && text[at] != '>';) {
                const char c = text[at++];
                if (c == '"' || c == '\'') {
                    if (++values > limit) {
                        return false;
                    }
                    skip_past(std::string_view(&c, 1));
                }
            }
        }
    }
    return true;
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_all(std::FILE* file)
{
    std::string bytes;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) != 0) {
        bytes.append(buffer, got);
    }
    if (std::ferror(file) != 0) {
        return std::nullopt;
    }
    return bytes;
}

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
            const std::optional<std::string> bytes = read_all(file.get());
            if (!bytes) {
                result = tinyxml2::XML_ERROR_FILE_READ_ERROR;
            } else if (!attributes_within(*bytes, max_element_attributes)) {
                document.Clear();
                result = tinyxml2::XML_ERROR_PARSING_ATTRIBUTE;
            } else {
                result = document.Parse(bytes->data(), bytes->size());
            }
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
