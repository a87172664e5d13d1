#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace vantor {

// A short text formatted into fixed storage: at most N - 1 characters, always
// followed by a zero.
template <std::size_t N = 32>
struct fixed_string_t {
    static_assert(N >= 1);
    char storage[N] = {};
    std::uint64_t length = 0;

    const char* c_str() const noexcept { return storage; }
    const char* data() const noexcept { return storage; }
    std::uint64_t size() const noexcept { return length; }
    std::string_view view() const noexcept { return {storage, length}; }
};

// Formats into a fixed_string_t, cutting the text to N - 1 characters; a
// failing format gives the empty text.
template <std::size_t N = 32>
__attribute__((format(printf, 1, 2))) fixed_string_t<N> format_fixed_string(const char* format, ...)
{
    fixed_string_t<N> result;
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(result.storage, N, format, args);
    va_end(args);
    if (written < 0) {
        std::memset(result.storage, 0, N);
        return result;
    }
    result.length = static_cast<std::uint64_t>(written) < N - 1 ? static_cast<std::uint64_t>(written) : N - 1;
    result.storage[result.length] = '\0';
    return result;
}

// printf into a std::string; a failing format gives the empty string.
std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string string_vprintf(const char* format, va_list args);

} // namespace vantor
