#pragma once

#include <cstddef>

namespace vantor::hoskel::testing {

// Records the largest single allocation made while it lives, through the
// sanitizer runtime's allocation hooks, so a damaged-input test can show that
// no count or length read from the file sized an allocation. Without a
// sanitizer runtime nothing is recorded: check available().
class allocation_guard_t {
public:
    allocation_guard_t();
    allocation_guard_t(const allocation_guard_t&) = delete;
    allocation_guard_t& operator=(const allocation_guard_t&) = delete;
    ~allocation_guard_t();

    static bool available() noexcept;
    std::size_t largest_allocation() const noexcept;
};

inline constexpr std::size_t allocation_bound = std::size_t{64} << 20;

} // namespace vantor::hoskel::testing
