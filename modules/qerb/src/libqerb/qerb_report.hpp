#pragma once

// How libqerb tells its caller and the user about a failure: the code and
// the formatted message go into the state, the message to standard error by
// the state's error level.

#include <cstdint>

#include "qerb/libqerb/qerb_trace.hpp"

namespace vantor::qerb::detail {

// Stores code and message (cut to 255 characters) and prints it; returns code.
std::int32_t report_error(qerb_trace_t* trace, std::int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Prints "libqerb (Warning): ..." at error level 2 and above; the state's
// last error and message stay.
void report_warning(const qerb_trace_t* trace, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints a note at verbose level 1.
void report_verbose(const qerb_trace_t* trace, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The end of the trace: code 1 and no message.
void set_end_of_trace(qerb_trace_t* trace) noexcept;

} // namespace vantor::qerb::detail
