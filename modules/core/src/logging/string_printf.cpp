/*
 * Formats printf-style arguments into a std::string in two passes: the first vsnprintf call
 * measures, the second writes.
 */
#include "core/string_printf.hpp"

namespace vantor {

std::string string_vprintf(const char* format, va_list args)
{
    std::string result;
    va_list measure;
    // Measuring uses up a va_list, so it works on a copy and leaves args for the second pass.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) {
        return result;
    }
    result.resize(static_cast<std::size_t>(length));
    // The extra byte is the string's own terminator, which vsnprintf overwrites with another null.
    const int written = std::vsnprintf(result.data(), result.size() + 1, format, args);
    result.resize(written < 0 ? 0 : std::min(static_cast<std::size_t>(written), result.size()));
    return result;
}

std::string string_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string result = string_vprintf(format, args);
    va_end(args);
    return result;
}

} // namespace vantor
