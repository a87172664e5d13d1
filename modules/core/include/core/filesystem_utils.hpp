#pragma once

#include <boost/filesystem/path.hpp>
#include <functional>
#include <string_view>

#include "core/mapped_file.hpp"

namespace vantor::filesystem {

// Copies a file, never over an existing one. Returns true after a successful
// copy (logged at info level); a failed copy raises the path library's
// filesystem_error.
bool copy_file_logged(const boost::filesystem::path& source, const boost::filesystem::path& destination);

// A new directory in the system's temporary directory, named after `model`
// with every '%' replaced by a random hexadecimal digit.
boost::filesystem::path create_temporary_directory(std::string_view model);

// Removes a tree, retrying for about a second while another process still
// holds one of its files (a Windows sharing violation). remove_with_retry
// tells whether the tree is gone; remove_all_with_retry ignores every failure.
bool remove_with_retry(const boost::filesystem::path& path);
void remove_all_with_retry(boost::filesystem::path path);
inline bool safe_remove_all(const boost::filesystem::path& path)
{
    return remove_with_retry(path);
}

// How one attempt at removing a tree went.
enum class removal_attempt_t { removed, sharing_violation, failed };

// One attempt; a path that does not exist counts as removed.
using tree_remover_t = std::function<removal_attempt_t(const boost::filesystem::path&)>;
removal_attempt_t remove_tree_once(const boost::filesystem::path& path);

// safe_remove_all with the attempt and the pause between attempts given: up
// to ten attempts, 100 ms apart, while the remover reports a sharing
// violation. The report generators remove their directories through it, so
// tests can stand in for an operating system that holds files open.
bool safe_remove_all(const boost::filesystem::path& path, const tree_remover_t& remover, pause_function_t pause);

// Creates a directory and its parents; true when it is a directory afterwards.
bool make_directories(const boost::filesystem::path& path);

// Status queries that never throw.
bool path_exists(const boost::filesystem::path& path);
bool is_directory_path(const boost::filesystem::path& path);
bool is_regular_file_path(const boost::filesystem::path& path, bool allow_empty);

} // namespace vantor::filesystem
