/*
 * Remembers the last timestamp seen on each CPU, so that a record without a time of its own can
 * borrow it. A time is stored together with the clock it was taken from, which the event attribute
 * decides. A CPU with no stored time yields a default tuple.
 */
#include "data-source/perf/codec/sample_id_cache.hpp"

#include "data-source/perf/perf_abi.hpp"

namespace vantor::ds::perf {

using ozqformat::capture::clock_source_t;
using ozqformat::capture::timestamp_tuple_t;

clock_source_t record_clock_source(const perf_event_attr_t& attribute) noexcept
{
    return has_perf_attr_flag(attribute.flag_bits, perf_attr_flag::use_clockid) ? clock_source_t::monotonic
                                                                                : clock_source_t::perf;
}

timestamp_tuple_t sample_id_cache_t::store(std::uint32_t cpu, const perf_event_attr_t& attribute, std::uint64_t time)
{
    const timestamp_tuple_t tuple{record_clock_source(attribute), time};
    last_time_by_cpu_.insert_or_assign(cpu, tuple);
    return tuple;
}

timestamp_tuple_t sample_id_cache_t::last_time(std::uint32_t cpu) const
{
    const auto found = last_time_by_cpu_.find(cpu);
    return found == last_time_by_cpu_.end() ? timestamp_tuple_t{} : found->second;
}

// A zero time gives an empty tuple and leaves the cache alone. Without an attribute the clock is
// unknown, so the CPU's last stored tuple is returned instead of the given time.
timestamp_tuple_t sample_id_cache_t::lookup_or_update(std::uint32_t cpu, const perf_event_attr_t* attribute,
                                                      std::uint64_t time)
{
    if (time == 0) {
        return {};
    }
    return attribute != nullptr ? store(cpu, *attribute, time) : last_time(cpu);
}

// Here the attribute is tested first: if samples carry no time field, the time argument is
// ignored, even when it is zero.
timestamp_tuple_t sample_id_cache_t::lookup_or_update_sample(std::uint32_t cpu, std::uint64_t time,
                                                             const perf_event_attr_t* attribute)
{
    if (attribute == nullptr || (attribute->sample_type & perf_sample_time) == 0) {
        return last_time(cpu);
    }
    return time == 0 ? timestamp_tuple_t{} : store(cpu, *attribute, time);
}

} // namespace vantor::ds::perf
