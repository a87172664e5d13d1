#pragma once

// Arithmetic of counter values and time spans. Timestamps and values come
// from captures, so sums wrap modulo 2^64 instead of overflowing; on honest
// input no sum comes near that.

#include <cstdint>

namespace vantor::analysis::db::write {

constexpr std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

constexpr std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// part * value / total, truncated toward zero, 0 when the total is 0. The
// product is formed in 128 bits: a thread that runs for seconds at GHz rates
// gives part * value beyond 2^63.
inline std::int64_t proportional_share(std::int64_t part, std::int64_t value, std::int64_t total) noexcept
{
    __extension__ typedef __int128 int128_t;
    if (total == 0) {
        return 0;
    }
    const int128_t product = static_cast<int128_t>(part) * value;
    // Only out-of-order input makes the quotient leave 64 bits; it then
    // wraps like every other sum here.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(product / total));
}

} // namespace vantor::analysis::db::write
