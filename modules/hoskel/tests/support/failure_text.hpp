#pragma once

#include <stdexcept>
#include <string>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"

namespace vantor::hoskel::testing {

// How a call failed, as one comparable text: "assertion: <what>",
// "codec <code>: <what>", "out_of_range: <what>", or "" when it did not.
template <typename function_t>
std::string failure_of(function_t&& call)
{
    try {
        call();
    } catch (const assertion_failure_t& failure) {
        return std::string("assertion: ") + failure.what();
    } catch (const codec_exception_t& error) {
        return "codec " + std::to_string(error.code().value()) + ": " + error.what();
    } catch (const std::out_of_range& error) {
        return std::string("out_of_range: ") + error.what();
    }
    return "";
}

} // namespace vantor::hoskel::testing
