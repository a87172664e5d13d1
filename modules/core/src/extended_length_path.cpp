#include "core/extended_length_path.hpp"

#include <algorithm>

namespace vantor {
namespace {

constexpr std::wstring_view extended_length_prefix = L"\\\\?\\";

// `relative` made absolute against `base`, as the path library does: an
// absolute path stays, a rooted path without a drive takes the base's drive.
std::wstring absolute_against(const std::wstring& base, const std::wstring& relative)
{
    if (relative.empty()) {
        return base;
    }
    if (relative.size() >= 3 && relative[1] == L':' && relative[2] == L'\\') {
        return relative;
    }
    if (relative.front() == L'\\') {
        const bool base_has_drive = base.size() >= 2 && base[1] == L':';
        return (base_has_drive ? base.substr(0, 2) : std::wstring()) + relative;
    }
    if (!base.empty() && base.back() == L'\\') {
        return base + relative;
    }
    return base + L'\\' + relative;
}

} // namespace

std::wstring windows_extended_length_path(std::wstring path, const windows_path_environment_t& environment)
{
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (path.starts_with(L"\\\\")) {
        return path;
    }
    const std::size_t colon = path.find(L':');
    if (colon != std::wstring::npos && colon >= 2) {
        return path;
    }
    if (const auto full = environment.full_path(path)) {
        return std::wstring(extended_length_prefix) + *full;
    }
    // Too long for the full-path buffer: resolve it ourselves.
    const bool drive_relative = colon == 1 && (path.size() == 2 || path[2] != L'\\');
    if (drive_relative) {
        const std::wstring drive = path.substr(0, 2);
        const std::wstring drive_directory = environment.full_path(drive).value_or(drive + L'\\');
        return std::wstring(extended_length_prefix) + absolute_against(drive_directory, path.substr(2));
    }
    return std::wstring(extended_length_prefix) + absolute_against(environment.current_directory, path);
}

} // namespace vantor
