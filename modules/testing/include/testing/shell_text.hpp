#pragma once

#include <filesystem>
#include <string>

namespace vantor::testing {

// Text as one shell word for the commands tests and benchmarks run; a
// single quote inside it is closed, escaped and reopened.
inline std::string shell_quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

inline std::string shell_quoted(const std::filesystem::path& path)
{
    return shell_quoted(path.string());
}

} // namespace vantor::testing
