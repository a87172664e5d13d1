#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <vector>

// The module's committed fixtures and byte streams built from parts. ctest
// sets VANTOR_SOURCE_DIR; run the program by hand from the source tree or
// with it set.
namespace vantor::ds {

inline std::filesystem::path fixture_directory(std::string_view folder)
{
    const char* root = std::getenv("VANTOR_SOURCE_DIR");
    return std::filesystem::path(root != nullptr ? root : ".") / "modules/data-source/tests/fixtures" / folder;
}

// The file's bytes; empty when it cannot be read.
inline std::vector<std::uint8_t> read_fixture_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

} // namespace vantor::ds
