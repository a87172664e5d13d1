/*
 * Wraps Boost.Filesystem for removal with retries, temporary directories, logged copies and path
 * checks. Removals run through remove_retrying, which repeats an attempt as long as it reports a
 * sharing violation; its callers supply the attempt and the pause. The path checks throw no
 * filesystem error: a path that cannot be examined gives false.
 */
#include "core/filesystem_utils.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "core/logging/logging.hpp"
#include "filesystem_retry.hpp"

namespace vantor::filesystem {
namespace {

constexpr int temporary_directory_tries = 65536;

// The only removal failure worth waiting for: on Windows a scanner or
// indexer holding a file open for a moment. POSIX lets open files go.
bool is_sharing_violation([[maybe_unused]] const boost::system::error_code& error)
{
#ifdef _WIN32
    return error == boost::system::error_code(32, boost::system::system_category());
#else
    return false;
#endif
}

} // namespace

// A path that does not exist counts as removed, since remove_all reports no error for it.
removal_attempt_t remove_tree_once(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    boost::filesystem::remove_all(path, error);
    if (!error) {
        return removal_attempt_t::removed;
    }
    return is_sharing_violation(error) ? removal_attempt_t::sharing_violation : removal_attempt_t::failed;
}

bool safe_remove_all(const boost::filesystem::path& path, const tree_remover_t& remover, pause_function_t pause)
{
    // Capturing by reference is enough, because remove_retrying makes its last attempt before it
    // returns.
    return remove_retrying([&] { return remover(path); }, pause);
}

bool remove_retrying(const std::function<removal_attempt_t()>& attempt, pause_function_t pause)
{
    // Ten violations in a row cost ten pauses of 100 ms, about a second, and give false; success
    // on the third attempt follows two pauses.
    for (int count = 1;; ++count) {
        switch (attempt()) {
        case removal_attempt_t::removed:
            return true;
        case removal_attempt_t::failed:
            return false;
        case removal_attempt_t::sharing_violation:
            pause(removal_retry_pause);
            if (count == removal_attempts) {
                return false;
            }
            break;
        }
    }
}

// copy_options::none does not overwrite: an existing destination is an error, which this overload
// throws as filesystem_error.
bool copy_file_logged(const boost::filesystem::path& source, const boost::filesystem::path& destination)
{
    if (!boost::filesystem::copy_file(source, destination, boost::filesystem::copy_options::none)) {
        VANTOR_LOG(warning) << "Failed to copy " << source << " into " << destination;
        return false;
    }
    VANTOR_LOG(info) << "Successfully copied " << source << " into " << destination;
    return true;
}

boost::filesystem::path create_temporary_directory(std::string_view model)
{
    const boost::filesystem::path temporary = boost::filesystem::temp_directory_path();
    const boost::filesystem::path name_model(std::string{model});
    for (int i = 0; i < temporary_directory_tries; ++i) {
        // unique_path replaces each % of the model with a random hex digit, so a model without any
        // yields the same name on every try.
        const boost::filesystem::path candidate = temporary / boost::filesystem::unique_path(name_model);
        boost::system::error_code error;
        // For a directory that already exists, create_directory returns false without an error, so
        // only one made by this call is returned.
        if (boost::filesystem::create_directory(candidate, error) && !error) {
            return candidate;
        }
    }
    throw boost::filesystem::filesystem_error("Failed to create temporary directory", temporary,
                                              boost::system::error_code(36, boost::system::generic_category()));
}

bool remove_with_retry(const boost::filesystem::path& path)
{
    return remove_retrying([&path] { return remove_tree_once(path); }, &sleep_for_pause);
}

// The result is dropped, so a caller that must know about a failed removal needs
// remove_with_retry.
void remove_all_with_retry(boost::filesystem::path path)
{
    remove_with_retry(path);
}

bool make_directories(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    boost::filesystem::create_directories(path, error);
    // What is there afterwards decides: a directory that already existed is success, a file in its
    // place is not.
    return is_directory_path(path);
}

// status() follows links, so a dangling link counts as missing.
bool path_exists(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    const auto type = boost::filesystem::status(path, error).type();
    return type != boost::filesystem::status_error && type != boost::filesystem::file_not_found;
}

bool is_directory_path(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    return boost::filesystem::status(path, error).type() == boost::filesystem::directory_file;
}

bool is_regular_file_path(const boost::filesystem::path& path, bool allow_empty)
{
    boost::system::error_code error;
    if (boost::filesystem::status(path, error).type() != boost::filesystem::regular_file) {
        return false;
    }
    if (allow_empty) {
        return true;
    }
    // Reached only when empty files are refused; a size that cannot be read also gives false.
    const auto size = boost::filesystem::file_size(path, error);
    return !error && size != 0;
}

} // namespace vantor::filesystem
