#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantor {

// Every path handed to the operating system goes through here. Windows needs
// the "\\?\" form for paths beyond 260 characters; POSIX systems have no such
// limit, so on them the path is used as it is.
inline std::filesystem::path to_extended_length_path(const std::filesystem::path& path)
{
    return path;
}

// What the Windows conversion asks of its platform.
struct windows_path_environment_t {
    // The C runtime's full-path function with its 260-character buffer: the
    // absolute form of a path (for "X:" alone, that drive's current
    // directory), or nothing when it fails.
    std::function<std::optional<std::wstring>(const std::wstring&)> full_path;
    std::wstring current_directory;
};

// The Windows conversion, kept as a pure function so that it can be checked
// on any platform: forward slashes become backslashes; UNC paths, paths that
// already carry the prefix and paths whose first colon is not a drive colon
// stay as they are; everything else becomes the prefix plus the full path.
std::wstring windows_extended_length_path(std::wstring path, const windows_path_environment_t& environment);

} // namespace vantor
