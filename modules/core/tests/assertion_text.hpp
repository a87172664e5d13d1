#pragma once

#include <string>

#include "core/assertion_failure.hpp"

namespace vantor::testing {

// Runs the call; the text of the assertion it raised, "" when none.
template <typename function_t>
std::string assertion_text_of(function_t&& call)
{
    try {
        call();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "";
}

} // namespace vantor::testing
