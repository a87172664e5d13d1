#pragma once

// Packed integers: signed base-128 (signed LEB128) of at most 10 bytes, the
// integer encoding of all of our own stored formats.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "core/assertion_failure.hpp"
#include "core/span_utils.hpp"

namespace vantor::codec {

inline constexpr std::size_t max_packed_int_size = 10;

template <typename value_t>
struct unpacked_t {
    value_t value;
    std::size_t size; // bytes consumed
};

namespace detail {

template <typename value_t>
concept packable = std::is_integral_v<value_t> || std::is_enum_v<value_t>;

template <packable value_t>
using integer_of_t = typename std::conditional_t<std::is_enum_v<value_t>, std::underlying_type<value_t>,
                                                 std::type_identity<value_t>>::type;

[[noreturn, gnu::cold, gnu::noinline]] inline void fail_chunk_too_short()
{
    VANTOR_FAIL("failed to unpack value; chunk too short");
}

[[noreturn, gnu::cold, gnu::noinline]] inline void fail_invalid_encoding()
{
    VANTOR_FAIL("failed to unpack value; invalid encoding");
}

} // namespace detail

// Why a decode stopped short of a value.
enum class packed_int_fault_t : std::uint8_t {
    none = 0,
    too_short,        // the bytes end inside the value
    invalid_encoding, // a tenth byte claims a successor that is there
};

// What one pass of the decoding loop found: the value (all 64 bits), the
// bytes consumed (also when it stopped on a fault) and the fault.
struct packed_int_scan_t {
    std::uint64_t value;
    std::size_t size;
    packed_int_fault_t fault;
};

// The one decoding loop of every packed-int reader: never reads past
// `available` bytes. The callers decide what a fault is: our own streams
// treat it as a broken invariant, capture frames as malformed input.
constexpr packed_int_scan_t scan_packed_int(const std::uint8_t* data, std::size_t available) noexcept
{
    if (available == 0) {
        return {0, 0, packed_int_fault_t::too_short};
    }
    std::uint64_t value = 0;
    unsigned end = 7; // the bit just above the group being read
    for (std::size_t i = 0;; ++i) {
        const std::uint8_t byte = data[i];
        // At the tenth byte (end 70) only its lowest bit reaches bit 63.
        value |= static_cast<std::uint64_t>(byte & 0x7Fu) << (end - 7);
        if ((byte & 0x80u) == 0) {
            if (end <= 63 && (byte & 0x40u) != 0) {
                value |= ~std::uint64_t{0} << end;
            }
            return {value, i + 1, packed_int_fault_t::none};
        }
        // The end of the bytes is checked first: ten continued bytes at the
        // very end are short, not overlong.
        if (i + 1 == available) {
            return {value, i + 1, packed_int_fault_t::too_short};
        }
        if (end > 63) {
            return {value, i + 1, packed_int_fault_t::invalid_encoding};
        }
        end += 7;
    }
}

// Decodes one packed integer from the start of `bytes`. Narrower targets keep
// the low bits of the 64-bit value. Nothing is read past the span: a value
// that runs past its end fails "chunk too short", a tenth byte that claims a
// successor fails "invalid encoding" when one follows.
template <detail::packable value_t>
constexpr unpacked_t<value_t> unpack_packed_int(byte_span_t bytes)
{
    using integer_t = detail::integer_of_t<value_t>;
    const packed_int_scan_t scan = scan_packed_int(bytes.data(), bytes.size());
    if (scan.fault == packed_int_fault_t::too_short) [[unlikely]] {
        detail::fail_chunk_too_short();
    }
    if (scan.fault == packed_int_fault_t::invalid_encoding) [[unlikely]] {
        detail::fail_invalid_encoding();
    }
    return {static_cast<value_t>(static_cast<integer_t>(scan.value)), scan.size};
}

template <detail::packable value_t>
constexpr unpacked_t<value_t> unpack_packed_int(const std::uint8_t* data, std::size_t size)
{
    return unpack_packed_int<value_t>(byte_span_t(data, size));
}

// Decodes one value from the front of `rest` and moves `rest` past it.
template <detail::packable value_t>
constexpr value_t consume_packed_int(byte_span_t& rest)
{
    const auto [value, size] = unpack_packed_int<value_t>(rest);
    rest = drop_first(rest, size);
    return value;
}

// The 64-bit pattern that a value is stored as: narrower unsigned types are
// widened with zeros, signed ones with their sign, 64-bit ones taken as they are.
template <detail::packable value_t>
constexpr std::int64_t packed_int_pattern(value_t value) noexcept
{
    using integer_t = detail::integer_of_t<value_t>;
    const auto integer = static_cast<integer_t>(value);
    if constexpr (std::is_signed_v<integer_t>) {
        return static_cast<std::int64_t>(integer);
    } else {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(integer));
    }
}

namespace detail {

// Writes the shortest form into at least max_packed_int_size bytes.
constexpr std::size_t pack_unchecked(std::int64_t rest, std::uint8_t* out) noexcept
{
    std::size_t size = 0;
    for (;;) {
        const auto group = static_cast<std::uint8_t>(rest & 0x7F);
        rest >>= 7; // arithmetic: C++20 defines it for negative values
        const bool done = (rest == 0 && (group & 0x40) == 0) || (rest == -1 && (group & 0x40) != 0);
        if (done) {
            out[size++] = group;
            return size;
        }
        out[size++] = static_cast<std::uint8_t>(group | 0x80);
    }
}

} // namespace detail

// Writes the shortest form of `value` to the front of `out` and returns its
// size, or 0 (writing nothing) when `out` is too small.
template <detail::packable value_t>
constexpr std::size_t pack_packed_int(value_t value, std::span<std::uint8_t> out) noexcept
{
    const std::int64_t pattern = packed_int_pattern(value);
    if (out.size() >= max_packed_int_size) [[likely]] {
        return detail::pack_unchecked(pattern, out.data());
    }
    std::uint8_t scratch[max_packed_int_size] = {};
    const std::size_t size = detail::pack_unchecked(pattern, scratch);
    if (size > out.size()) {
        return 0;
    }
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = scratch[i];
    }
    return size;
}

// Size of the shortest form of `value`.
template <detail::packable value_t>
constexpr std::size_t packed_int_size(value_t value) noexcept
{
    std::uint8_t scratch[max_packed_int_size] = {};
    return pack_packed_int(value, scratch);
}

} // namespace vantor::codec
