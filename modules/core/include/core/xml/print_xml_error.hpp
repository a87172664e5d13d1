#pragma once

#include <iosfwd>

namespace vantor::xml {

// Writes an XML library result code as a signed decimal number. Takes the
// code as int so that this header needs no XML library.
std::ostream& print_xml_error(std::ostream& out, int result_code);

} // namespace vantor::xml
