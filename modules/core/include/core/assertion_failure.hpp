#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>

#include "core/source_location.hpp"

namespace vantor {

// A broken internal invariant, or input that breaks one of our own formats:
// the text is the failed condition as written, or a short statement.
class assertion_failure_t : public std::runtime_error {
public:
    assertion_failure_t(const char* message, const source_location_t& where)
        : std::runtime_error(message), location(where)
    {}
    assertion_failure_t(const std::string& message, const source_location_t& where)
        : std::runtime_error(message), location(where)
    {}

    source_location_t location;
};

// The reported form: text, " @ ", file, ":", line.
std::ostream& operator<<(std::ostream& out, const assertion_failure_t& failure);
std::string describe(const assertion_failure_t& failure);

[[noreturn]] void throw_assertion_failure(const char* message, const source_location_t& where);
[[noreturn]] void throw_assertion_failure(const std::string& message, const source_location_t& where);

} // namespace vantor

// VANTOR_ASSERT(n <= s.size()) throws with the text "n <= s.size()".
#define VANTOR_ASSERT(condition)                                                                                       \
    do {                                                                                                               \
        if (!(condition)) [[unlikely]] {                                                                               \
            ::vantor::throw_assertion_failure(#condition, VANTOR_CURRENT_LOCATION());                                  \
        }                                                                                                              \
    } while (false)

// The same with a stated message, for checks whose reported text differs from
// the code that tests it.
#define VANTOR_ASSERT_MSG(condition, message)                                                                          \
    do {                                                                                                               \
        if (!(condition)) [[unlikely]] {                                                                               \
            ::vantor::throw_assertion_failure((message), VANTOR_CURRENT_LOCATION());                                   \
        }                                                                                                              \
    } while (false)

#define VANTOR_FAIL(message) ::vantor::throw_assertion_failure((message), VANTOR_CURRENT_LOCATION())
