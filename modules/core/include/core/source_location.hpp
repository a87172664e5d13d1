#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vantor {

// Shipped builds compile from a fixed root of this shape: drive, colon, a
// one-letter folder, a three-letter folder, each followed by a separator.
#ifndef VANTOR_BUILD_ROOT
#define VANTOR_BUILD_ROOT "C:\\b\\src\\"
#endif
inline constexpr std::string_view build_root = VANTOR_BUILD_ROOT;

// Number of leading characters of a compiled file name that belong to the
// build root: the whole root when it matches (case-sensitively, either
// separator at the root's separator positions), a leading "../" or "..\" for
// trees compiled from a relative directory, else 0.
constexpr std::size_t build_root_prefix_length(std::string_view name, std::string_view root = build_root) noexcept
{
    const auto is_separator = [](char c) { return c == '\\' || c == '/'; };
    if (!root.empty() && name.size() >= root.size()) {
        bool matches = true;
        for (std::size_t i = 0; i < root.size() && matches; ++i) {
            matches = is_separator(root[i]) ? is_separator(name[i]) : name[i] == root[i];
        }
        if (matches) {
            return root.size();
        }
    }
    if (name.size() >= 3 && name[0] == '.' && name[1] == '.' && is_separator(name[2])) {
        return 3;
    }
    return 0;
}

// A place in the sources: points into the static text of the compiled file
// name, so it is cheap to copy and never owns anything.
struct source_location_t {
    const char* file = "";
    std::uint64_t file_length = 0;
    std::int32_t line = 0;

    constexpr source_location_t() noexcept = default;

    constexpr source_location_t(const char* file_name, std::uint64_t length, std::int32_t line_number) noexcept
        : file(file_name), file_length(length), line(line_number)
    {
        const auto prefix = build_root_prefix_length(std::string_view(file_name, length));
        file += prefix;
        file_length -= prefix;
    }

    // The caller's own location, for defaulted parameters.
    static constexpr source_location_t current(const char* file_name = __builtin_FILE(),
                                               int line_number = __builtin_LINE()) noexcept
    {
        return source_location_t(file_name, std::char_traits<char>::length(file_name), line_number);
    }

    constexpr std::string_view file_name() const noexcept { return {file, file_length}; }
};

// "file:line", the form in which logs and assertion reports show a location.
std::ostream& operator<<(std::ostream& out, const source_location_t& location);

} // namespace vantor

#define VANTOR_CURRENT_LOCATION() ::vantor::source_location_t(__FILE__, sizeof(__FILE__) - 1, __LINE__)
