#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "core/assertion_failure.hpp"

namespace vantor {

using byte_span_t = std::span<const std::uint8_t>;

// The first n elements.
template <typename element_t>
constexpr std::span<element_t> take_first(std::span<element_t> s, std::size_t n)
{
    VANTOR_ASSERT(n <= s.size());
    return s.first(n);
}

// Everything after the first n elements.
template <typename element_t>
constexpr std::span<element_t> drop_first(std::span<element_t> s, std::size_t n)
{
    VANTOR_ASSERT(n <= s.size());
    return s.subspan(n);
}

inline constexpr std::size_t rest_of_span = std::numeric_limits<std::size_t>::max();

// count elements from offset on, clipped to what remains; rest_of_span (or
// any count past the end) means the whole rest.
template <typename element_t>
constexpr std::span<element_t> sub_range(std::span<element_t> s, std::size_t offset, std::size_t count = rest_of_span)
{
    const std::span<element_t> rest = drop_first(s, offset);
    return count < rest.size() ? rest.first(count) : rest;
}

// Record streams step past a value this way: a span too short to step over
// becomes the empty span instead of failing.
template <typename element_t>
constexpr std::span<element_t> advance_lenient(std::span<element_t> s, std::size_t n) noexcept
{
    if (s.empty() || s.size() < n) {
        return {};
    }
    return s.subspan(n);
}

} // namespace vantor
