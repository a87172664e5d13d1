/*
 * Writes the numeric result code to the stream, without any wording.
 */
#include "core/xml/print_xml_error.hpp"

#include <ostream>

namespace vantor::xml {

std::ostream& print_xml_error(std::ostream& out, int result_code)
{
    return out << result_code;
}

} // namespace vantor::xml
