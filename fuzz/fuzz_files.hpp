#pragma once

// Inputs made of several files. One fuzz input is cut into files by one
// rule: each file is a 32-bit little-endian length and that many bytes; a
// file whose length runs past the input takes what is left, and files the
// input has no bytes for are empty. The files are written into a folder of
// this process (on tmpfs, /dev/shm, where there is one), emptied before each
// input and removed when the process exits, and the reader under test opens
// them from there as it opens a capture's files. libFuzzer may leave without
// running exit handlers (a finding, a timeout): the folders of processes that
// are gone are removed by the next one.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vantor::fuzz {

using bytes_t = std::span<const std::uint8_t>;

// The first `count` files of an input, by the rule above.
inline std::vector<bytes_t> split_files(const std::uint8_t* data, std::size_t size, std::size_t count)
{
    std::vector<bytes_t> files;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (size - at < 4) {
            files.emplace_back();
            at = size;
            continue;
        }
        const std::size_t length = std::size_t{data[at]} | (std::size_t{data[at + 1]} << 8) |
                                   (std::size_t{data[at + 2]} << 16) | (std::size_t{data[at + 3]} << 24);
        at += 4;
        const std::size_t taken = length < size - at ? length : size - at;
        files.emplace_back(data + at, taken);
        at += taken;
    }
    return files;
}

// The inverse, for seed generators: the files joined by the rule above.
inline std::vector<std::uint8_t> join_files(const std::vector<bytes_t>& files)
{
    std::vector<std::uint8_t> out;
    for (const bytes_t file : files) {
        const auto length = static_cast<std::uint32_t>(file.size());
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<std::uint8_t>(length >> shift));
        }
        out.insert(out.end(), file.begin(), file.end());
    }
    return out;
}

// This process's folder, made on first use.
class scratch_directory_t {
public:
    static scratch_directory_t& instance()
    {
        static scratch_directory_t directory;
        return directory;
    }

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    // Empties the folder for the next input.
    void clear()
    {
        for (const auto& item : std::filesystem::directory_iterator(path_)) {
            std::filesystem::remove_all(item.path());
        }
    }

    // Writes a file below the folder, making its parent folders.
    std::filesystem::path write(const std::filesystem::path& relative, bytes_t bytes) const
    {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + file.string());
        }
        return file;
    }

    scratch_directory_t(const scratch_directory_t&) = delete;
    scratch_directory_t& operator=(const scratch_directory_t&) = delete;

    // Runs at exit, as the function-local static is destroyed. A handler
    // registered from the constructor would run after this destructor, on a
    // destroyed path.
    ~scratch_directory_t()
    {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }

private:
    scratch_directory_t()
    {
        std::error_code error;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
        remove_orphans(base);
        std::string pattern = (base / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a folder under " + base.string());
        }
        path_ = pattern;
    }

    static constexpr const char* prefix = "vantor-fuzz-";

    static void remove_orphans(const std::filesystem::path& base)
    {
        std::error_code error;
        for (const auto& item : std::filesystem::directory_iterator(base, error)) {
            const std::string name = item.path().filename().string();
            if (!name.starts_with(prefix)) {
                continue;
            }
            const long pid = std::strtol(name.c_str() + std::string_view(prefix).size(), nullptr, 10);
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                std::filesystem::remove_all(item.path(), error);
            }
        }
    }

    std::filesystem::path path_;
};

} // namespace vantor::fuzz
