#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace vantor::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class temporary_directory_t {
public:
    temporary_directory_t()
    {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("vantor-test-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    temporary_directory_t(const temporary_directory_t&) = delete;
    temporary_directory_t& operator=(const temporary_directory_t&) = delete;
    ~temporary_directory_t()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace vantor::testing
