/*
 * Prints an assertion failure as its message, " @ " and its location, and throws new ones.
 * describe() goes through the stream operator, so printed and described text stay the same.
 */
#include "core/assertion_failure.hpp"

#include <ostream>
#include <sstream>

namespace vantor {

std::ostream& operator<<(std::ostream& out, const assertion_failure_t& failure)
{
    return out << failure.what() << " @ " << failure.location;
}

std::string describe(const assertion_failure_t& failure)
{
    std::ostringstream text;
    text << failure;
    return std::move(text).str();
}

void throw_assertion_failure(const char* message, const source_location_t& where)
{
    throw assertion_failure_t(message, where);
}

void throw_assertion_failure(const std::string& message, const source_location_t& where)
{
    throw assertion_failure_t(message, where);
}

} // namespace vantor
