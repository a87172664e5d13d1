#pragma once

#include <cstdint>
#include <map>

#include "data-source/perf/perf_event_attr.hpp"
#include "data-source/perf/timestamp_tuple.hpp"

namespace vantor::ds::perf {

// The last timestamp seen on each CPU of a VM, so that a record without a
// time of its own inherits the last time seen on its CPU. One per VM and
// pass, never cleared: the order of the records read decides the times.
class sample_id_cache_t {
public:
    using timestamp_tuple_t = ozqformat::capture::timestamp_tuple_t;

    // A record with its own time (a trailer's or the time word of FORK, EXIT
    // and throttling records): time 0 is no time and stores nothing; with an
    // attribute the time is placed on its clock and stored for the CPU;
    // without one it cannot be placed and the CPU's last time stands in.
    timestamp_tuple_t lookup_or_update(std::uint32_t cpu, const perf_event_attr_t* attribute, std::uint64_t time);

    // A sample's (or a trailer's) time, which the attribute carries only when
    // its sample_type has TIME: then time 0 is no time and any other is
    // stored; otherwise the CPU's last time stands in.
    timestamp_tuple_t lookup_or_update_sample(std::uint32_t cpu, std::uint64_t time,
                                              const perf_event_attr_t* attribute);

    // The CPU's last stored time, or none.
    timestamp_tuple_t last_time(std::uint32_t cpu) const;

private:
    timestamp_tuple_t store(std::uint32_t cpu, const perf_event_attr_t& attribute, std::uint64_t time);

    std::map<std::uint32_t, timestamp_tuple_t> last_time_by_cpu_;
};

// The clock of an attribute's record times: the monotonic clock when it sets
// use_clockid, perf's own clock otherwise.
ozqformat::capture::clock_source_t record_clock_source(const perf_event_attr_t& attribute) noexcept;

} // namespace vantor::ds::perf
