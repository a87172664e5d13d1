/*
 * Checks the arithmetic of number_variant_t, which holds an integer, a double or nothing, and how
 * its results end up in a cell_value_t. Each result is turned into a cell and then into an
 * expected_cell_t, so type and exact bits are compared together. Later tests force an impossible
 * type to see which operations reject it, and overwrite a filled cell with a number.
 */
#include "analysis/report/cell_value.hpp"
#include "analysis/report/number_variant.hpp"
#include "core/assertion_failure.hpp"

#include "metric_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vantor::analysis::report {
namespace {

using metrics::testing::expected_cell_t;

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

number_variant_t dbl(double v)
{
    return number_variant_t::of_double(v);
}

// Goes through from_number, so every arithmetic case also tests the conversion to a cell. An
// integer 2 and a double 2.0 come out different here, because the type is part of the comparison.
expected_cell_t cell_of(const number_variant_t& n)
{
    return expected_cell_t::of(cell_value_t::from_number(n));
}

const auto empty = expected_cell_t::empty();
expected_cell_t integer(std::int64_t v)
{
    return expected_cell_t::integer(v);
}
// Keeps the bit pattern of the double: a NaN can equal an expected NaN, which a comparison of
// doubles would refuse, and 0.0 differs from -0.0.
expected_cell_t floating(double v)
{
    return expected_cell_t::floating(v);
}

// The result is computed while the table is built, so an operation that throws ends the test
// before any case is compared.
struct arithmetic_case_t {
    const char* what;
    number_variant_t result;
    expected_cell_t expected;
};

// Operand order matters as much as value: 7 / 2 is inexact and becomes 3.5, so times 100 it stays
// the double 350.0, while 1 * 100 is still an integer and halves exactly to the integer 50.
TEST(number_variant, arithmetic_follows_the_promotion_and_exactness_rules)
{
    // Default construction gives the empty variant, which is not zero: none + 1 is empty, not 1.
    const number_variant_t none;
    const arithmetic_case_t cases[] = {
        // Division stays an integer only when exact.
        {"6 / 3", number_variant_t{6} / 3, integer(2)},
        {"7 / 2", number_variant_t{7} / 2, floating(3.5)},
        {"-7 / 2", number_variant_t{-7} / 2, floating(-3.5)},
        {"(7 / 2) * 100", (number_variant_t{7} / 2) * 100, floating(350.0)},
        {"(1 / 2) * 100 differs from (1 * 100) / 2", (number_variant_t{1} * 100) / 2, integer(50)},
        {"0 / 5", number_variant_t{0} / 5, integer(0)},
        // Zero and empty divisors, and empty anywhere.
        {"5 / 0", number_variant_t{5} / 0, empty},
        {"5.0 / integer 0", dbl(5.0) / 0, empty},
        {"5.0 / -0.0", dbl(5.0) / dbl(-0.0), empty},
        {"5 / empty", number_variant_t{5} / none, empty},
        {"empty / 5", none / 5, empty},
        {"empty + 1", none + 1, empty},
        {"1 - empty", 1 - none, empty},
        {"empty * 2.0", none * dbl(2.0), empty},
        // Mixed operands promote to double.
        {"integer * 100.0", number_variant_t{3} * dbl(100.0), floating(300.0)},
        {"1.5 + 1", dbl(1.5) + 1, floating(2.5)},
        {"1 - 0.25", 1 - dbl(0.25), floating(0.75)},
        {"6.0 / 3 stays double", dbl(6.0) / 3, floating(2.0)},
        {"NaN divisor is not zero", dbl(1.0) / dbl(std::nan("")), floating(std::nan(""))},
        // Integers wrap in two's complement.
        {"max + 1", number_variant_t{int64_max} + 1, integer(int64_min)},
        {"min - 1", number_variant_t{int64_min} - 1, integer(int64_max)},
        {"max * 2", number_variant_t{int64_max} * 2, integer(-2)},
        // Divisor -1 never reaches the hardware division.
        {"INT64_MIN / -1", number_variant_t{int64_min} / -1, integer(int64_min)},
        {"5 / -1", number_variant_t{5} / -1, integer(-5)},
        {"INT64_MIN / 2", number_variant_t{int64_min} / 2, integer(int64_min / 2)},
        {"INT64_MIN / 3 is inexact", number_variant_t{int64_min} / 3, floating(-9223372036854775808.0 / 3.0)},
        // A counter value of 2^63 or more reads as negative.
        {"2^63 as an operand", number_variant_t{std::uint64_t{1} << 63} / 1, integer(int64_min)},
        {"2^64 - 1 as an operand", number_variant_t{~std::uint64_t{0}} * 1, integer(-1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cell_of(c.result), c.expected) << c.what;
    }
}

// Starts from a valid integer 1 and overwrites only the type, since a value with a type outside
// the enumerators cannot come from the normal constructors used here.
number_variant_t with_type(std::uint32_t type)
{
    number_variant_t n{1};
    n.type = static_cast<number_variant_t::type_t>(type);
    return n;
}

TEST(number_variant, an_impossible_type_is_an_assertion_failure)
{
    const number_variant_t bad = with_type(7);
    const number_variant_t one{1};
    // Fails if the operation returns normally. The message and the reported header are both
    // checked, so a failure raised elsewhere does not pass; the path has to follow the header if
    // it moves.
    const auto expect_invalid = [](auto&& operation) {
        try {
            operation();
            ADD_FAILURE() << "no exception";
        } catch (const assertion_failure_t& e) {
            EXPECT_STREQ(e.what(), "Invalid type_t");
            EXPECT_EQ(std::string_view(e.location.file, e.location.file_length),
                      "modules/analysis/include/analysis/report/number_variant.hpp");
        }
    };
    // The bad value stands on the right of + and *, and on the left of - and /, with an integer or
    // a double beside it, so both operand positions are covered.
    expect_invalid([&] { (void)(one + bad); });
    expect_invalid([&] { (void)(bad - one); });
    expect_invalid([&] { (void)(dbl(1.0) * bad); });
    expect_invalid([&] { (void)(bad / one); });

    // The first operand decides: an empty one makes the result empty before
    // the second is looked at.
    EXPECT_TRUE((number_variant_t{} / bad).is_empty());
    // Calls promote directly to show that the early exit for an empty first operand happens there
    // too, with no exception for the bad second one.
    EXPECT_EQ(number_variant_t::promote(number_variant_t{}, bad).type, number_variant_t::type_t::empty);

    // Written out instead of using expect_invalid because from_number makes its own check, with
    // another message and another header.
    try {
        (void)cell_value_t::from_number(bad);
        ADD_FAILURE() << "no exception";
    } catch (const assertion_failure_t& e) {
        EXPECT_STREQ(e.what(), "Unexpected number_variant_t::type_t");
        EXPECT_EQ(std::string_view(e.location.file, e.location.file_length),
                  "modules/analysis/include/analysis/report/cell_value.hpp");
    }
}

TEST(cell_value, a_number_replaces_whatever_the_cell_held)
{
    cell_value_t cell{histogram_t{{1, 5, 2}, 5}};
    // Taken before the cell is overwritten, to show that the copy keeps its histogram when the
    // original changes to an integer.
    const cell_value_t copy = cell;
    cell.set_number(number_variant_t{42});
    EXPECT_EQ(cell.type(), cell_value_t::type_t::integer);
    EXPECT_EQ(cell.integer(), 42);
    EXPECT_EQ(copy.histogram().buckets, (std::vector<std::int64_t>{1, 5, 2}));

    // Setting an empty number clears the cell; the earlier 42 does not survive.
    cell.set_number(number_variant_t{});
    EXPECT_TRUE(cell.is_empty());
}

} // namespace
} // namespace vantor::analysis::report
