#pragma once

// Readers of counter definitions from the attributes of an XML element. Every
// invalid value raises codec error 7 with a message naming the attribute.

#include <string_view>

#include "core/xml/counter_attributes.hpp"

namespace tinyxml2 {
class XMLElement;
}

namespace vantor::xml {

// per_core_default is the default of the "per_core" attribute: the enclosing
// category's "per_cpu" flag for events.xml, false for every other document.
counter_attributes_t parse_counter_attributes(const tinyxml2::XMLElement& element, bool per_core_default);

// "absolute", "activity", "constant", "delta", "incident" in any case; empty
// gives delta.
counter_class_t parse_counter_class(std::string_view text);

// A counter element of captured.xml or of a database's counters.xml.
capture_counter_attributes_t parse_energy_attributes(const tinyxml2::XMLElement& element);

} // namespace vantor::xml
