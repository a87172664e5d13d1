#pragma once

#include <cstdint>

#include "hoskel/codec/v1/header_data.hpp"

namespace vantor::hoskel::codec::v1 {

// Agent ticks to database time (nanoseconds from the header's base
// timestamp). Records and the header's task table both hand absolute ticks
// to this one rule, so they share one time base. Before the base the time
// is 0, and a divisor of 0 makes every time 0. The product is formed in 128
// bits, so that long captures at fine clock ratios do not wrap; the quotient
// is reduced modulo 2^64.
constexpr std::uint64_t database_time(std::uint64_t tick, std::uint64_t base_timestamp, std::uint64_t multiplier,
                                      std::uint64_t divisor) noexcept
{
    if (tick < base_timestamp || divisor == 0) {
        return 0;
    }
    __extension__ using wide_t = unsigned __int128;
    return static_cast<std::uint64_t>(static_cast<wide_t>(tick - base_timestamp) * multiplier / divisor);
}

inline std::uint64_t database_time(const header_data_t& header, std::uint64_t tick) noexcept
{
    return database_time(tick, header.base_timestamp, header.timestamp_multiplier, header.timestamp_divisor);
}

} // namespace vantor::hoskel::codec::v1
