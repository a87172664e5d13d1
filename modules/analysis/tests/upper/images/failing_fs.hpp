#pragma once

// The real file-system commands of the locator and the jitdump collector,
// with a hook before each that a test may make throw (or use to change the
// tree): root ignores file modes, so permissions cannot make them fail.

#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "analysis/images/simple_fs_commands_api.hpp"

namespace vantor::analysis::images::testing {

struct failing_fs_t : filesystem::simple_fs_commands_api_t {
    using base_t = filesystem::simple_fs_commands_api_t;
    using path_t = boost::filesystem::path;
    // Called with "status", "list", "next" (an entry, before it is visited),
    // "create" and "copy" (the destination).
    using hook_t = std::function<void(const std::string& operation, const path_t&)>;

    std::shared_ptr<hook_t> before = std::make_shared<hook_t>([](const std::string&, const path_t&) {});

    file_kind_t status(const path_t& path) const
    {
        (*before)("status", path);
        return base_t::status(path);
    }
    void list_directory(const path_t& directory, const std::function<bool(const path_t&)>& visit) const
    {
        (*before)("list", directory);
        base_t::list_directory(directory, [&](const path_t& entry) {
            (*before)("next", entry);
            return visit(entry);
        });
    }
    bool create_directories(const path_t& path) const
    {
        (*before)("create", path);
        return base_t::create_directories(path);
    }
    bool copy_file_logged(const path_t& source, const path_t& destination) const
    {
        (*before)("copy", destination);
        return base_t::copy_file_logged(source, destination);
    }
};

[[noreturn]] inline void fail_with_io_error(const boost::filesystem::path& path)
{
    throw boost::filesystem::filesystem_error("injected", path,
                                              boost::system::errc::make_error_code(boost::system::errc::io_error));
}

} // namespace vantor::analysis::images::testing
