#pragma once

#include <cstddef>

namespace vantor::testing {

// Records the largest single allocation made while it lives, through the
// sanitizer runtime's allocation hooks, so a corrupt-input test can assert
// that no length read from the input sized an allocation. Without a
// sanitizer runtime (benchmarks) nothing is recorded: check available().
class allocation_guard_t {
public:
    allocation_guard_t();
    allocation_guard_t(const allocation_guard_t&) = delete;
    allocation_guard_t& operator=(const allocation_guard_t&) = delete;
    ~allocation_guard_t();

    static bool available() noexcept;
    std::size_t largest_allocation() const noexcept;
};

// The bound a corrupt input must keep every allocation under.
inline constexpr std::size_t allocation_guard_default_bound = std::size_t{64} << 20;

} // namespace vantor::testing
