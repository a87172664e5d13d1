#pragma once

// The cuts a capture database meets from outside (a full disk while copying,
// an interrupted transfer, a file system repaired after a crash): index.db
// or data.db cut to 0 bytes, 1 byte, half its size or one byte short, and
// index.db cut to its header, the end of an entry, which a walk of its
// entries alone cannot tell from a whole file.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vantor::testing {

struct database_cut_t {
    const char* name;
    const char* file;
    std::uintmax_t (*length)(std::uintmax_t whole);
};

inline const std::vector<database_cut_t>& database_cuts()
{
    static const std::vector<database_cut_t> cuts = {
        {"index.db cut to 0 bytes", "index.db", [](std::uintmax_t) -> std::uintmax_t { return 0; }},
        {"index.db cut to 1 byte", "index.db", [](std::uintmax_t) -> std::uintmax_t { return 1; }},
        {"index.db cut to its header", "index.db", [](std::uintmax_t) -> std::uintmax_t { return 24; }},
        {"index.db cut to half", "index.db", [](std::uintmax_t whole) { return whole / 2; }},
        {"index.db one byte short", "index.db", [](std::uintmax_t whole) { return whole - 1; }},
        {"data.db cut to 0 bytes", "data.db", [](std::uintmax_t) -> std::uintmax_t { return 0; }},
        {"data.db cut to 1 byte", "data.db", [](std::uintmax_t) -> std::uintmax_t { return 1; }},
        {"data.db cut to half", "data.db", [](std::uintmax_t whole) { return whole / 2; }},
        {"data.db one byte short", "data.db", [](std::uintmax_t whole) { return whole - 1; }},
    };
    return cuts;
}

// Cuts the file of the database in db_directory.
inline void apply_cut(const database_cut_t& cut, const std::filesystem::path& db_directory)
{
    const std::filesystem::path path = db_directory / cut.file;
    std::filesystem::resize_file(path, cut.length(std::filesystem::file_size(path)));
}

} // namespace vantor::testing
