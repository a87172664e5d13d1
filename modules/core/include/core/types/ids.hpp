#pragma once

// Strongly typed numbers shared across the library. They compare and hash as
// their integers and print as unsigned decimals.

#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantor {

enum class vm_uid_t : std::uint64_t {};
enum class unique_process_id_t : std::uint64_t {};
enum class unique_thread_id_t : std::uint64_t {
    idle = 0,
    // Also written where a value belongs to no thread.
    system_wide = ~std::uint64_t{0},
};
// The number of a core or device instance.
using device_no_t = std::uint32_t;
// Identifies a counter within a capture.
enum class counter_key_t : std::uint32_t {};
// A hardware event code.
enum class event_code_t : std::uint64_t {};
// Numbers the CPU clusters of a target.
enum class cluster_no_t : std::uint32_t {};

inline std::ostream& operator<<(std::ostream& out, vm_uid_t id)
{
    return out << static_cast<std::uint64_t>(id);
}
inline std::ostream& operator<<(std::ostream& out, unique_process_id_t id)
{
    return out << static_cast<std::uint64_t>(id);
}
inline std::ostream& operator<<(std::ostream& out, unique_thread_id_t id)
{
    return out << static_cast<std::uint64_t>(id);
}
inline std::ostream& operator<<(std::ostream& out, counter_key_t key)
{
    return out << static_cast<std::uint32_t>(key);
}
inline std::ostream& operator<<(std::ostream& out, event_code_t code)
{
    return out << static_cast<std::uint64_t>(code);
}
inline std::ostream& operator<<(std::ostream& out, cluster_no_t cluster)
{
    return out << static_cast<std::uint32_t>(cluster);
}

// A counter's value: signed 64-bit whose sums wrap modulo 2^64 rather than
// overflow.
struct counter_value_t {
    std::int64_t value = 0;

    friend constexpr counter_value_t operator+(counter_value_t a, counter_value_t b) noexcept
    {
        return {static_cast<std::int64_t>(static_cast<std::uint64_t>(a.value) + static_cast<std::uint64_t>(b.value))};
    }
    friend constexpr counter_value_t operator-(counter_value_t a, counter_value_t b) noexcept
    {
        return {static_cast<std::int64_t>(static_cast<std::uint64_t>(a.value) - static_cast<std::uint64_t>(b.value))};
    }
    constexpr counter_value_t& operator+=(counter_value_t other) noexcept { return *this = *this + other; }
    constexpr counter_value_t& operator-=(counter_value_t other) noexcept { return *this = *this - other; }
    friend constexpr auto operator<=>(counter_value_t, counter_value_t) = default;
};

// Tag selecting a constructor that builds an object in place.
struct construct_in_place_t {
    explicit construct_in_place_t() = default;
};
inline constexpr construct_in_place_t construct_in_place{};

// Transparent less-than over strings and string views of one character type,
// so ordered sets of paths can be searched with a view.
struct basic_str_less_t {
    using is_transparent = void;

    template <typename CharT, typename Traits, typename Alloc>
    bool operator()(const std::basic_string<CharT, Traits, Alloc>& a,
                    const std::basic_string<CharT, Traits, Alloc>& b) const noexcept
    {
        return std::basic_string_view<CharT, Traits>(a) < std::basic_string_view<CharT, Traits>(b);
    }
    template <typename CharT, typename Traits, typename Alloc>
    bool operator()(const std::basic_string<CharT, Traits, Alloc>& a,
                    std::basic_string_view<CharT, Traits> b) const noexcept
    {
        return std::basic_string_view<CharT, Traits>(a) < b;
    }
    template <typename CharT, typename Traits, typename Alloc>
    bool operator()(std::basic_string_view<CharT, Traits> a,
                    const std::basic_string<CharT, Traits, Alloc>& b) const noexcept
    {
        return a < std::basic_string_view<CharT, Traits>(b);
    }
    template <typename CharT, typename Traits>
    bool operator()(std::basic_string_view<CharT, Traits> a, std::basic_string_view<CharT, Traits> b) const noexcept
    {
        return a < b;
    }
};

} // namespace vantor
