#pragma once

// Hands out the unique ids of thread lives and, at the end of pass two, of
// processes, from one counter so that the two kinds never collide. Id 0 is
// the idle thread's and is never handed out.

#include <cstdint>

#include "core/types/ids.hpp"

namespace vantor::ozqformat::capture::detail {

class unique_thread_id_allocator_t {
public:
    static constexpr std::uint64_t first_id = 1;

    unique_thread_id_allocator_t() = default;
    unique_thread_id_allocator_t(const unique_thread_id_allocator_t&) = delete;
    unique_thread_id_allocator_t& operator=(const unique_thread_id_allocator_t&) = delete;

    std::uint64_t next() noexcept { return next_++; }
    unique_thread_id_t next_thread_id() noexcept { return static_cast<unique_thread_id_t>(next()); }
    unique_process_id_t next_process_id() noexcept { return static_cast<unique_process_id_t>(next()); }

    // The id the next request gets.
    std::uint64_t peek() const noexcept { return next_; }

private:
    std::uint64_t next_ = first_id;
};

} // namespace vantor::ozqformat::capture::detail
