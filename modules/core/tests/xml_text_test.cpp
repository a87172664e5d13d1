/*
 * Checks the blank test, the trimming and the reading of boolean attributes. An attribute's text
 * is trimmed and matched without regard to case; text that is absent, blank or not a known word
 * leaves the caller's default.
 */
#include "core/xml/xml_text.hpp"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>
#include <vector>

namespace vantor::xml {
namespace {

TEST(xml_text, blank_bytes_are_controls_and_space_only)
{
    EXPECT_TRUE(is_blank(' '));
    EXPECT_TRUE(is_blank('\0'));
    EXPECT_TRUE(is_blank('\x1f'));
    EXPECT_FALSE(is_blank('!'));
    // Where char is signed these bytes are negative, so a plain comparison with ' ' would take
    // them for blanks and trimming would cut UTF-8 letters apart.
    EXPECT_FALSE(is_blank('\xC3'));
    EXPECT_FALSE(is_blank('\xFF'));
    // UTF-8 at either end survives trimming.
    EXPECT_EQ(trim_blank(" \tZ\xC3\xA4hler\xC3\xBC\r\n"), "Z\xC3\xA4hler\xC3\xBC");
    EXPECT_EQ(trim_blank("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(trim_blank("  "), "");
}

TEST(xml_text, get_bool_attribute)
{
    struct case_t {
        const char* attribute; // nullptr: absent
        bool default_value;
        bool expected;
    };
    // Recognised words are paired with the opposite default, so an answer of true for "true" with
    // default false can only come from the text.
    const std::vector<case_t> cases{
        {nullptr, true, true},          {nullptr, false, false}, {"", true, true},         {"   ", false, false},
        {"true", false, true},          {" YES ", false, true},  {"On", false, true},      {"1", false, true},
        {"FALSE", true, false},         {"no", true, false},     {"\toff\n", true, false}, {"0", true, false},
        {"maybe", true, true},          {"maybe", false, false}, {"2", false, false},      {"truex", false, false},
        {"\xC3\xA9true", false, false},
    };
    for (const auto& c : cases) {
        tinyxml2::XMLDocument document;
        auto* element = document.NewElement("e");
        document.InsertFirstChild(element);
        if (c.attribute != nullptr) {
            element->SetAttribute("flag", c.attribute);
        }
        EXPECT_EQ(get_bool_attribute(*element, "flag", c.default_value), c.expected)
            << (c.attribute ? c.attribute : "<absent>") << " default " << c.default_value;
    }
}

} // namespace
} // namespace vantor::xml
