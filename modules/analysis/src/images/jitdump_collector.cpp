/*
 * Creates the jitdump collector on top of the Boost-based file system calls and takes a process id
 * out of a file name.
 */
#include "analysis/images/jitdump_collector.hpp"

#include <algorithm>
#include <charconv>

#include "analysis/images/jitdump_collector_impl.hpp"

namespace vantor::analysis::images {

template class jitdump_collector_impl_t<filesystem::simple_fs_commands_api_t>;

// Null for an empty directory list, so the caller must test the pointer before use.
std::unique_ptr<jitdump_collector_t> make_jitdump_collector(std::vector<std::filesystem::path> directories)
{
    if (directories.empty()) {
        return nullptr;
    }
    return std::make_unique<jitdump_collector_impl_t<filesystem::simple_fs_commands_api_t>>(std::move(directories));
}

// The name must hold exactly one run of digits: "jit-1234.dump" gives 1234, while "jit.dump" and
// "jit-12-3.dump" give nothing.
std::optional<std::int32_t> jitdump_process_id(std::string_view file_name)
{
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto first = std::find_if(file_name.begin(), file_name.end(), is_digit);
    const auto last = std::find_if_not(first, file_name.end(), is_digit);
    // A name without digits must leave here, since the code below dereferences first.
    if (first == file_name.end() || std::find_if(last, file_name.end(), is_digit) != file_name.end()) {
        return std::nullopt;
    }
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(&*first, &*first + (last - first), pid);
    // A run too long for a process id names no process.
    if (error != std::errc() || end != &*first + (last - first)) {
        return std::nullopt;
    }
    return pid;
}

} // namespace vantor::analysis::images
