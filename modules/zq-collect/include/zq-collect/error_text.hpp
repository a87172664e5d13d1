#pragma once

#include <exception>
#include <string>

namespace halprof {

// What the agent tells a user of a failure: the exception's own text, except
// that a Boost system error loses the "[category:value at location]" that
// Boost appends, leaving "<step>: <the system's message>".
std::string error_text(const std::exception& failure);

} // namespace halprof
