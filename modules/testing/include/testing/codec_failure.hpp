#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "core/codec_error.hpp"

namespace vantor::testing {

// A codec failure as tests compare it: the code and the message the reader
// gave (a field label, a fixed text), without the category's text.
struct codec_failure_t {
    int code = -1; // -1: nothing failed
    std::string message;

    friend bool operator==(const codec_failure_t&, const codec_failure_t&) = default;
    friend std::ostream& operator<<(std::ostream& out, const codec_failure_t& failure)
    {
        return out << "{code " << failure.code << ", \"" << failure.message << "\"}";
    }
};

inline std::string codec_message_of(const codec_exception_t& error)
{
    std::string text = error.what();
    const std::string suffix = error.code().message();
    if (text == suffix) {
        return {};
    }
    if (text.size() >= suffix.size() + 2 && text.ends_with(": " + suffix)) {
        text.resize(text.size() - suffix.size() - 2);
    }
    return text;
}

// Runs the callable and returns the codec failure it raised, or {-1, ""}.
template <typename function_t>
codec_failure_t codec_failure_of(function_t&& function)
{
    try {
        std::forward<function_t>(function)();
    } catch (const codec_exception_t& error) {
        return {error.code().value(), codec_message_of(error)};
    }
    return {};
}

} // namespace vantor::testing
