/*
 * Unwraps an enum into its exact underlying integer type, so no bits are lost.
 */
#pragma once

#include <type_traits>

namespace vantor {

template <typename enum_t>
constexpr std::underlying_type_t<enum_t> to_underlying_type(enum_t value) noexcept
{
    return static_cast<std::underlying_type_t<enum_t>>(value);
}

} // namespace vantor
