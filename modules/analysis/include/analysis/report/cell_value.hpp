#pragma once

#include "analysis/report/number_variant.hpp"

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace vantor::analysis::report {

namespace detail {
[[noreturn]] void throw_unexpected_number_type(const char* file, std::uint32_t line);
} // namespace detail

// A value and the quantity it is a share of; the reader derives the percentage.
struct value_with_total_t {
    std::int64_t value = 0;
    std::int64_t total = 0;

    friend bool operator==(const value_with_total_t&, const value_with_total_t&) = default;
};

struct histogram_t {
    std::vector<std::int64_t> buckets;
    std::int64_t max_bucket = 0; // largest bucket count; 0 when no bucket is positive

    friend bool operator==(const histogram_t&, const histogram_t&) = default;
};

// One cell of a report table. The cell owns its histogram, so copies are deep
// and overwriting a histogram cell with a number frees the buckets.
class cell_value_t {
public:
    enum class type_t : std::uint8_t {
        empty = 0,
        integer = 1,
        floating = 2,
        value_with_total = 3,
        histogram = 4,
    };

    cell_value_t() noexcept = default;
    explicit cell_value_t(std::int64_t integer) noexcept : storage_{std::in_place_index<1>, integer} {}
    explicit cell_value_t(double floating) noexcept : storage_{std::in_place_index<2>, floating} {}
    explicit cell_value_t(value_with_total_t value) noexcept : storage_{std::in_place_index<3>, value} {}
    explicit cell_value_t(histogram_t histogram) noexcept : storage_{std::in_place_index<4>, std::move(histogram)} {}

    type_t type() const noexcept { return static_cast<type_t>(storage_.index()); }
    bool is_empty() const noexcept { return storage_.index() == 0; }

    // Checked access: asking for another type than the cell holds throws
    // std::bad_variant_access.
    std::int64_t integer() const { return std::get<1>(storage_); }
    double floating() const { return std::get<2>(storage_); }
    const value_with_total_t& value_with_total() const { return std::get<3>(storage_); }
    const histogram_t& histogram() const { return std::get<4>(storage_); }

    void set_empty() noexcept { storage_.emplace<0>(); }
    void set_integer(std::int64_t integer) noexcept { storage_.emplace<1>(integer); }
    void set_floating(double floating) noexcept { storage_.emplace<2>(floating); }

    // The result of a metric formula: an empty, integer or floating cell.
    void set_number(const number_variant_t& number)
    {
        switch (number.type) {
        case number_variant_t::type_t::empty:
            set_empty();
            return;
        case number_variant_t::type_t::integer:
            set_integer(number.value.integer);
            return;
        case number_variant_t::type_t::floating:
            set_floating(number.value.floating);
            return;
        }
        detail::throw_unexpected_number_type(__FILE__, __LINE__);
    }

    static cell_value_t from_number(const number_variant_t& number)
    {
        cell_value_t cell;
        cell.set_number(number);
        return cell;
    }

    friend bool operator==(const cell_value_t&, const cell_value_t&) = default;

private:
    std::variant<std::monostate, std::int64_t, double, value_with_total_t, histogram_t> storage_;
};

} // namespace vantor::analysis::report
