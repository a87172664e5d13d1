#pragma once

#include <cstddef>

namespace vantor::testing {

// Records the largest single allocation made while it lives, through the
// sanitizer runtime's allocation hooks, so a corrupt-input test can assert
// that no length read from the input sized an allocation; and the bytes of
// all of them, so that a test can count what many small ones add up to.
// Without a sanitizer runtime (benchmarks) nothing is recorded: check
// available().
class allocation_guard_t {
public:
    allocation_guard_t();
    allocation_guard_t(const allocation_guard_t&) = delete;
    allocation_guard_t& operator=(const allocation_guard_t&) = delete;
    ~allocation_guard_t();

    static bool available() noexcept;
    std::size_t largest_allocation() const noexcept;
    // On every thread, freed or not.
    std::size_t allocated_bytes() const noexcept;
};

// Runs action(context) from inside the allocator, once, at the first
// allocation of exactly `size` bytes made on any thread while it lives, so a
// test can act at a chosen point of a long loop in the code under test (the
// decoding of a record whose list has a length nothing else allocates). The
// action must not allocate. One trigger at a time; like the guard it needs
// the sanitizer runtime's hooks: check allocation_guard_t::available().
class allocation_trigger_t {
public:
    allocation_trigger_t(std::size_t size, void (*action)(void*), void* context);
    allocation_trigger_t(const allocation_trigger_t&) = delete;
    allocation_trigger_t& operator=(const allocation_trigger_t&) = delete;
    ~allocation_trigger_t();

    bool fired() const noexcept;
};

// The bound a corrupt input must keep every allocation under.
inline constexpr std::size_t allocation_guard_default_bound = std::size_t{64} << 20;

} // namespace vantor::testing
