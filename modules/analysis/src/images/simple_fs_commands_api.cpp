/*
 * Puts boost::filesystem behind a small class that the collector and locator templates take as a
 * parameter. The Boost calls are the throwing overloads, so their failures reach the caller as
 * exceptions.
 */
#include "analysis/images/simple_fs_commands_api.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "core/filesystem_utils.hpp"

namespace vantor::filesystem {

simple_fs_commands_api_t::file_kind_t simple_fs_commands_api_t::status(const boost::filesystem::path& path) const
{
    // Links are followed: a link to a regular file is regular, and a dangling one is not_found.
    switch (boost::filesystem::status(path).type()) {
    case boost::filesystem::file_not_found:
        return file_kind_t::not_found;
    case boost::filesystem::regular_file:
        return file_kind_t::regular;
    case boost::filesystem::directory_file:
        return file_kind_t::directory;
    default:
        return file_kind_t::other;
    }
}

// For regular files only, as file_size fails on a directory.
bool simple_fs_commands_api_t::is_empty(const boost::filesystem::path& path) const
{
    return boost::filesystem::file_size(path) == 0;
}

// True only if this call made the directory; false does not tell that a directory is there.
bool simple_fs_commands_api_t::create_directories(const boost::filesystem::path& path) const
{
    // Something already there, of whatever kind, is for the caller to judge.
    if (boost::filesystem::exists(boost::filesystem::status(path))) {
        return false;
    }
    return boost::filesystem::create_directories(path);
}

// Visits direct entries only, in no set order, until visit returns false.
void simple_fs_commands_api_t::list_directory(const boost::filesystem::path& directory,
                                              const std::function<bool(const boost::filesystem::path&)>& visit) const
{
    for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it) {
        if (!visit(it->path())) {
            return;
        }
    }
}

boost::filesystem::path simple_fs_commands_api_t::weakly_canonical(const boost::filesystem::path& path) const
{
    return boost::filesystem::weakly_canonical(path);
}

bool simple_fs_commands_api_t::copy_file_logged(const boost::filesystem::path& source,
                                                const boost::filesystem::path& destination) const
{
    // The full qualification is needed: the bare name would find this member and recurse without
    // end.
    return vantor::filesystem::copy_file_logged(source, destination);
}

} // namespace vantor::filesystem
