#pragma once

// The file-system commands of the image locator, as a policy so that tests
// can make them fail where a real file system (run as root) will not. Every
// failure is a boost::filesystem::filesystem_error.

#include <functional>

#include <boost/filesystem/path.hpp>

namespace vantor::filesystem {

struct simple_fs_commands_api_t {
    enum class file_kind_t { not_found, regular, directory, other };

    // Follows symbolic links.
    file_kind_t status(const boost::filesystem::path& path) const;
    // The file's size is 0.
    bool is_empty(const boost::filesystem::path& path) const;
    // Creates a directory and its missing parents; whether it created any
    // (false, without trying, when something is at the path already).
    bool create_directories(const boost::filesystem::path& path) const;
    // Calls `visit` with each entry directly inside the directory until it
    // returns false.
    void list_directory(const boost::filesystem::path& directory,
                        const std::function<bool(const boost::filesystem::path&)>& visit) const;
    // Symbolic links resolved against the current directory; a part that
    // does not exist stays as written.
    boost::filesystem::path weakly_canonical(const boost::filesystem::path& path) const;
    // Never over an existing file.
    bool copy_file_logged(const boost::filesystem::path& source, const boost::filesystem::path& destination) const;
};

} // namespace vantor::filesystem
