#pragma once

// How every XML reader of the library walks a document: the children of an
// element by name, and the text an element holds.

#include <string_view>

#include <tinyxml2.h>

namespace vantor::xml {

// Calls visit(const tinyxml2::XMLElement&) for each child element of parent
// named name, in document order; elements with other names are skipped.
template <typename visit_t>
void for_each_child_element(const tinyxml2::XMLNode& parent, const char* name, visit_t&& visit)
{
    for (auto* child = parent.FirstChildElement(name); child != nullptr; child = child->NextSiblingElement(name)) {
        visit(*child);
    }
}

// The element's content: its first child that is not a comment, when that is
// text (CDATA included); empty otherwise.
inline std::string_view element_text(const tinyxml2::XMLElement& element)
{
    for (auto* child = element.FirstChild(); child != nullptr; child = child->NextSibling()) {
        if (child->ToComment() != nullptr) {
            continue;
        }
        if (const auto* text = child->ToText(); text != nullptr && text->Value() != nullptr) {
            return text->Value();
        }
        break;
    }
    return {};
}

} // namespace vantor::xml
