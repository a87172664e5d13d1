/*
 * Formats libqerb's messages printf-style and sends them to standard error, gated by the levels
 * held in the trace state. Errors are also kept in the state for later queries, while warnings and
 * notes leave it alone. The printing functions restore the errno they found, so reporting does not
 * disturb the caller's own error handling.
 */
#include "qerb_report.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vantor::qerb::detail {

std::int32_t report_error(qerb_trace_t* trace, std::int32_t code, const char* format, ...)
{
    // Taken before any formatting or printing, since those library calls may change errno and the
    // text printed below must describe the caller's failure.
    const int saved_errno = errno;
    trace->last_error = code;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(trace->message_buffer, sizeof trace->message_buffer, format, arguments);
    va_end(arguments);
    // Points into the state itself, so the next error overwrites the text a caller still holds.
    trace->last_message = trace->message_buffer;

    if (trace->error_level > 0) {
        if (saved_errno != 0) {
            std::fprintf(stderr, "libqerb: Encountered error on last libc call: %s\n", std::strerror(saved_errno));
        }
        std::fprintf(stderr, "libqerb: %s\n", trace->message_buffer);
    }
    errno = saved_errno;
    return code;
}

void report_warning(const qerb_trace_t* trace, const char* format, ...)
{
    if (trace->error_level < 2) {
        return;
    }
    const int saved_errno = errno;
    char text[qerb_message_buffer_size];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "libqerb (Warning): %s\n", text);
    errno = saved_errno;
}

void report_verbose(const qerb_trace_t* trace, const char* format, ...)
{
    if (trace->verbose_level < 1) {
        return;
    }
    const int saved_errno = errno;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    errno = saved_errno;
}

void set_end_of_trace(qerb_trace_t* trace) noexcept
{
    trace->last_error = QERB_END_OF_TRACE;
    trace->last_message = nullptr;
}

} // namespace vantor::qerb::detail
