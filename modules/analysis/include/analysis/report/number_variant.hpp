#pragma once

#include <concepts>
#include <cstdint>

namespace vantor::analysis::report {

namespace detail {
// Out of line so that this header stays free of the exception machinery;
// the location passed in is that of the failed check in this header.
[[noreturn]] void throw_invalid_number_type(const char* file, std::uint32_t line);
} // namespace detail

// The value of one arithmetic step of a derived metric: empty, a signed
// 64-bit integer or a double. An empty operand makes every result empty, and
// a quotient stays an integer only while the division is exact, so a metric
// shows an integer exactly when no rounding happened.
struct number_variant_t {
    enum class type_t : std::uint32_t { empty = 0, integer = 1, floating = 2 };

    union payload_t {
        std::int64_t integer;
        double floating;
    };

    payload_t value{.integer = 0};
    type_t type = type_t::empty;

    constexpr number_variant_t() noexcept = default;

    // Integer constants of the formulas (1, 100, 1000) convert implicitly;
    // a double must be spelled number_variant_t::of_double, so that a stray
    // floating literal never enters a formula as a truncated integer.
    // A counter value of 2^63 or more becomes a negative integer.
    template <std::integral integer_t>
    requires(!std::same_as<integer_t, bool>) constexpr number_variant_t(integer_t integer) noexcept
        : value{.integer = static_cast<std::int64_t>(integer)}, type{type_t::integer}
    {}
    template <std::floating_point floating_t>
    number_variant_t(floating_t) = delete;

    static constexpr number_variant_t of_double(double floating) noexcept
    {
        number_variant_t result;
        result.value.floating = floating;
        result.type = type_t::floating;
        return result;
    }

    constexpr bool is_empty() const noexcept { return type == type_t::empty; }

    // Both operands in their common type. When either is empty the type is
    // empty and the values are meaningless.
    struct promoted_t {
        type_t type;
        payload_t first;
        payload_t second;
    };

    // The first operand decides: an empty first operand gives empty whatever
    // the second holds; otherwise an unknown type on either side is a broken
    // invariant.
    static constexpr promoted_t promote(const number_variant_t& a, const number_variant_t& b)
    {
        switch (a.type) {
        case type_t::empty:
            return {type_t::empty, {}, {}};
        case type_t::integer:
            switch (b.type) {
            case type_t::empty:
                return {type_t::empty, {}, {}};
            case type_t::integer:
                return {type_t::integer, a.value, b.value};
            case type_t::floating:
                return {type_t::floating, {.floating = static_cast<double>(a.value.integer)}, b.value};
            }
            break;
        case type_t::floating:
            switch (b.type) {
            case type_t::empty:
                return {type_t::empty, {}, {}};
            case type_t::integer:
                return {type_t::floating, a.value, {.floating = static_cast<double>(b.value.integer)}};
            case type_t::floating:
                return {type_t::floating, a.value, b.value};
            }
            break;
        }
        detail::throw_invalid_number_type(__FILE__, __LINE__);
    }

    // Integers: a zero divisor gives empty, an exact quotient an integer and
    // any other the double quotient. Doubles: a divisor of 0.0 or -0.0 gives
    // empty (a NaN divisor is not zero and gives NaN).
    static constexpr number_variant_t divide(const number_variant_t& dividend, const number_variant_t& divisor)
    {
        const promoted_t p = promote(dividend, divisor);
        switch (p.type) {
        case type_t::empty:
            return {};
        case type_t::integer: {
            const std::int64_t a = p.first.integer;
            const std::int64_t b = p.second.integer;
            if (b == 0) {
                return {};
            }
            // Counter values come from the capture; a divisor of -1 must not
            // reach the hardware division, which traps on INT64_MIN / -1.
            // The quotient is exact and wraps like every other operation.
            if (b == -1) {
                return static_cast<std::int64_t>(0u - static_cast<std::uint64_t>(a));
            }
            if (a % b == 0) {
                return a / b;
            }
            return of_double(static_cast<double>(a) / static_cast<double>(b));
        }
        case type_t::floating:
            if (p.second.floating == 0.0) {
                return {};
            }
            return of_double(p.first.floating / p.second.floating);
        }
        detail::throw_invalid_number_type(__FILE__, __LINE__);
    }

    // Integer sums, differences and products wrap in two's complement.
    friend constexpr number_variant_t operator+(const number_variant_t& a, const number_variant_t& b)
    {
        const promoted_t p = promote(a, b);
        switch (p.type) {
        case type_t::empty:
            return {};
        case type_t::integer:
            return wrap(static_cast<std::uint64_t>(p.first.integer) + static_cast<std::uint64_t>(p.second.integer));
        case type_t::floating:
            return of_double(p.first.floating + p.second.floating);
        }
        detail::throw_invalid_number_type(__FILE__, __LINE__);
    }

    friend constexpr number_variant_t operator-(const number_variant_t& a, const number_variant_t& b)
    {
        const promoted_t p = promote(a, b);
        switch (p.type) {
        case type_t::empty:
            return {};
        case type_t::integer:
            return wrap(static_cast<std::uint64_t>(p.first.integer) - static_cast<std::uint64_t>(p.second.integer));
        case type_t::floating:
            return of_double(p.first.floating - p.second.floating);
        }
        detail::throw_invalid_number_type(__FILE__, __LINE__);
    }

    friend constexpr number_variant_t operator*(const number_variant_t& a, const number_variant_t& b)
    {
        const promoted_t p = promote(a, b);
        switch (p.type) {
        case type_t::empty:
            return {};
        case type_t::integer:
            return wrap(static_cast<std::uint64_t>(p.first.integer) * static_cast<std::uint64_t>(p.second.integer));
        case type_t::floating:
            return of_double(p.first.floating * p.second.floating);
        }
        detail::throw_invalid_number_type(__FILE__, __LINE__);
    }

    friend constexpr number_variant_t operator/(const number_variant_t& a, const number_variant_t& b)
    {
        return divide(a, b);
    }

private:
    static constexpr number_variant_t wrap(std::uint64_t bits) noexcept { return static_cast<std::int64_t>(bits); }
};

} // namespace vantor::analysis::report
