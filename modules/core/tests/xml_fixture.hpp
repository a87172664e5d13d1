#pragma once

// Parses XML text the way the readers' documents are loaded: entities
// processed, whitespace preserved.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tinyxml2.h>

namespace vantor::testing {

inline std::unique_ptr<tinyxml2::XMLDocument> parse_xml(const std::string& text)
{
    auto document = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    EXPECT_EQ(document->Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS) << text;
    return document;
}

// What tinyxml2 says of text that the readers' documents would load.
inline int parse_error_of(const std::string& text)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    return document.Parse(text.c_str(), text.size());
}

// The first element of a one-element document.
struct xml_element_t {
    explicit xml_element_t(const std::string& text) : document(parse_xml(text)) {}

    const tinyxml2::XMLElement& operator*() const { return *document->RootElement(); }

    std::unique_ptr<tinyxml2::XMLDocument> document;
};

// what() of the codec exception that calling f raises, or a note that it
// raised none.
template <typename F>
std::string codec_failure_text(F&& f)
{
    try {
        f();
    } catch (const std::system_error& error) {
        return error.what();
    }
    return "<no exception>";
}

// Runs xmllint --noout on the file; nullopt when xmllint is not installed.
inline std::optional<int> xmllint(const std::filesystem::path& path)
{
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    return std::system(("xmllint --noout '" + path.string() + "' 2>/dev/null").c_str());
}

} // namespace vantor::testing
