/*
 * Prints a source location as file name, colon and line number.
 */
#include "core/source_location.hpp"

#include <ostream>

namespace vantor {

std::ostream& operator<<(std::ostream& out, const source_location_t& location)
{
    return out << location.file_name() << ':' << location.line;
}

} // namespace vantor
