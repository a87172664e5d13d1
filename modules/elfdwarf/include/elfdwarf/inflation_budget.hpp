#pragma once

// What one input file may inflate to, all told. An archive's members are
// written out, and the compressed sections of each image read from it are
// held decompressed while its DWARF is read; without one account for all of
// it, each allowance applies again to what the last one inflated, and a
// megabyte of archive writes a gigabyte. A file read from disk as it is (a
// plain image, a debug file, a substitution file) has an account of its own
// bytes: none of them is inflated out of another, so each file's sections
// stay within 64 times that file, and an image and its debug file within 64
// times the two together.

#include <cstdint>
#include <limits>

namespace vantor::elfdwarf {

class inflation_budget_t {
public:
    // Real debug sections compress 3 to 10 times, libraries in archives 2 to
    // 4 times: 64 leaves room for both, and keeps what a file may cost in
    // proportion to its bytes.
    static constexpr std::uint64_t bytes_per_input_byte = 64;

    explicit inflation_budget_t(std::uint64_t input_bytes) noexcept
        : input_bytes_(input_bytes),
          left_(input_bytes > std::numeric_limits<std::uint64_t>::max() / bytes_per_input_byte
                    ? std::numeric_limits<std::uint64_t>::max()
                    : input_bytes * bytes_per_input_byte)
    {}

    // The bytes of the input file the account was opened for.
    [[nodiscard]] std::uint64_t input_bytes() const noexcept { return input_bytes_; }
    [[nodiscard]] std::uint64_t left() const noexcept { return left_; }

    // Counts `bytes` when the account still holds them; takes nothing
    // otherwise.
    bool take(std::uint64_t bytes) noexcept
    {
        if (bytes > left_) {
            return false;
        }
        left_ -= bytes;
        return true;
    }

private:
    std::uint64_t input_bytes_;
    std::uint64_t left_;
};

} // namespace vantor::elfdwarf
