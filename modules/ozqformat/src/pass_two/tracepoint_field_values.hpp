#pragma once

// How the kernel tracepoint processor reads the fields of a raw tracepoint
// record: each conversion takes the decoded value of a field and gives
// nothing for a missing field or one of another type.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "data-source/ftrace/tracepoint_format.hpp"

namespace vantor::ozqformat::pass_two::detail {

using ds::ftrace::tracepoint_value_t;

template <class value_t>
constexpr bool is_integer_v = std::is_integral_v<value_t> && !std::is_same_v<value_t, bool>;

// The field's value; monostate when the format has no such field.
inline tracepoint_value_t field_value(const ds::ftrace::tracepoint_format_t& format, std::string_view name,
                                      std::span<const std::uint8_t> raw)
{
    const ds::ftrace::tracepoint_field_t* field = ds::ftrace::find_field(format, name);
    return field == nullptr ? tracepoint_value_t() : ds::ftrace::read_tracepoint_field(*field, raw);
}

// 8- and 16-bit integers zero-extended, 32-bit ones as they are.
inline std::optional<std::uint32_t> small_value(const tracepoint_value_t& value)
{
    return std::visit(
        [](const auto& v) -> std::optional<std::uint32_t> {
            using v_t = std::decay_t<decltype(v)>;
            if constexpr (is_integer_v<v_t> && sizeof(v_t) <= 4) {
                return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<v_t>>(v));
            } else {
                return std::nullopt;
            }
        },
        value);
}

// Integers of every width, zero-extended.
inline std::optional<std::uint64_t> unsigned_value(const tracepoint_value_t& value)
{
    return std::visit(
        [](const auto& v) -> std::optional<std::uint64_t> {
            using v_t = std::decay_t<decltype(v)>;
            if constexpr (is_integer_v<v_t>) {
                return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<v_t>>(v));
            } else {
                return std::nullopt;
            }
        },
        value);
}

// Integers of every width, signed ones sign-extended.
inline std::optional<std::int64_t> signed_value(const tracepoint_value_t& value)
{
    return std::visit(
        [](const auto& v) -> std::optional<std::int64_t> {
            using v_t = std::decay_t<decltype(v)>;
            if constexpr (is_integer_v<v_t>) {
                return static_cast<std::int64_t>(v);
            } else {
                return std::nullopt;
            }
        },
        value);
}

inline std::optional<std::uint16_t> low_16_value(const tracepoint_value_t& value)
{
    const auto v = unsigned_value(value);
    return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
}

} // namespace vantor::ozqformat::pass_two::detail
