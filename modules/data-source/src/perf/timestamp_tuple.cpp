/*
 * Orders and prints timestamps that carry their clock source. Values from two different real
 * clocks have no common order, so comparing them throws.
 */
#include "data-source/perf/timestamp_tuple.hpp"

#include <ostream>
#include <stdexcept>

namespace vantor::ozqformat::capture {

int compare(const timestamp_tuple_t& a, const timestamp_tuple_t& b)
{
    // A tuple without a clock sorts before one that has a clock, whatever their values.
    if (a.clock_source != b.clock_source) {
        if (a.clock_source == clock_source_t::none) {
            return -1;
        }
        if (b.clock_source == clock_source_t::none) {
            return 1;
        }
        throw std::invalid_argument("cannot compare timestamp_tuple_t with different clock sources");
    }
    // Deltas are stored as unsigned but mean signed numbers: all bits set is -1 and sorts before
    // 0.
    if (a.clock_source == clock_source_t::delta) {
        const auto x = static_cast<std::int64_t>(a.value);
        const auto y = static_cast<std::int64_t>(b.value);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return a.value < b.value ? -1 : (a.value > b.value ? 1 : 0);
}

std::ostream& operator<<(std::ostream& out, const timestamp_tuple_t& tuple)
{
    out << '{' << static_cast<std::uint32_t>(tuple.clock_source) << ", ";
    // Printed as signed for the same reason as in compare.
    if (tuple.clock_source == clock_source_t::delta) {
        return out << static_cast<std::int64_t>(tuple.value) << '}';
    }
    return out << tuple.value << '}';
}

} // namespace vantor::ozqformat::capture
