/*
 * Gives tests a scratch directory that lives as long as its object, and helpers that write and
 * read whole files in binary mode.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantor::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
class temporary_directory_t {
public:
    temporary_directory_t()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantor-core-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern must be writable and holds the
        // real name only after the call.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // A copy would remove the same directory again, or while the other object still uses it.
    temporary_directory_t(const temporary_directory_t&) = delete;
    temporary_directory_t& operator=(const temporary_directory_t&) = delete;
    ~temporary_directory_t()
    {
        std::error_code ignored;
        // A test may have taken away the owner's rights to the directory, which would block the
        // removal. The error_code overloads keep a failed cleanup from throwing out of the
        // destructor.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_text_file(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace vantor::testing
