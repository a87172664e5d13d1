#pragma once

// The timestamp of a capture record: a reading and the clock it was read on.
// The capture's time mapping owns these types (its namespace says so); they
// are declared here, with their lowest user, because the perf record codec
// hands them out.

#include <cstdint>
#include <iosfwd>

namespace vantor::ozqformat::capture {

enum class clock_source_t : std::uint32_t {
    none = 0,      // no time; the value is 0
    perf = 1,      // perf's own clock, ns
    daemon = 2,    // the capture daemon's clock, ns
    delta = 3,     // signed ns after the VM's monotonic base
    monotonic = 4, // the monotonic clock, ns (perf attributes with use_clockid)
};

struct timestamp_tuple_t {
    clock_source_t clock_source = clock_source_t::none;
    std::uint64_t value = 0; // for delta, a signed 64-bit number

    // The same reading on the same clock.
    friend constexpr bool operator==(const timestamp_tuple_t&, const timestamp_tuple_t&) = default;
};

// -1, 0 or 1 as a is below, equal to or above b. No time (none) is below every
// time; delta values compare signed, all others unsigned. Tuples of two
// different clocks, neither none, cannot be ordered: std::invalid_argument
// "cannot compare timestamp_tuple_t with different clock sources".
int compare(const timestamp_tuple_t& a, const timestamp_tuple_t& b);

inline bool operator<(const timestamp_tuple_t& a, const timestamp_tuple_t& b)
{
    return compare(a, b) < 0;
}

// "{source, value}", for test failures and logs.
std::ostream& operator<<(std::ostream& out, const timestamp_tuple_t& tuple);

} // namespace vantor::ozqformat::capture
