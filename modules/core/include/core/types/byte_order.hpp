#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/assertion_failure.hpp"

namespace vantor {

// Byte order of a data stream as stored in it.
enum class byte_order_t : std::uint8_t {
    little_endian = 0,
    big_endian = 1,
    this_byte_order = little_endian, // every target we build for
};

static_assert(std::endian::native == std::endian::little, "readers assume a little-endian machine");

// Readers of unsigned values at a byte position, for one byte order. They do
// no bounds checks: callers check lengths first.
struct byte_order_accessors_t {
    std::uint8_t (*read_u8)(const std::uint8_t* at) noexcept;
    std::uint16_t (*read_u16)(const std::uint8_t* at) noexcept;
    std::uint32_t (*read_u32)(const std::uint8_t* at) noexcept;
    std::uint64_t (*read_u64)(const std::uint8_t* at) noexcept;
};

namespace detail {

template <typename value_t, bool swap>
value_t read_unaligned(const std::uint8_t* at) noexcept
{
    value_t value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (swap && sizeof(value_t) == 2) {
        return __builtin_bswap16(value);
    } else if constexpr (swap && sizeof(value_t) == 4) {
        return __builtin_bswap32(value);
    } else if constexpr (swap && sizeof(value_t) == 8) {
        return __builtin_bswap64(value);
    } else {
        return value;
    }
}

template <bool swap>
inline constexpr byte_order_accessors_t byte_order_accessors_table = {
    &read_unaligned<std::uint8_t, swap>,
    &read_unaligned<std::uint16_t, swap>,
    &read_unaligned<std::uint32_t, swap>,
    &read_unaligned<std::uint64_t, swap>,
};

} // namespace detail

// The reader table of a byte order; any value but 0 and 1 is refused.
inline const byte_order_accessors_t& byte_order_accessors(byte_order_t order)
{
    switch (order) {
    case byte_order_t::little_endian:
        return detail::byte_order_accessors_table<false>;
    case byte_order_t::big_endian:
        return detail::byte_order_accessors_table<true>;
    }
    VANTOR_FAIL("unexpected byte order");
}

} // namespace vantor
