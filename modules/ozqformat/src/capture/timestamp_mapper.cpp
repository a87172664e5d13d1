/*
 * Converts timestamps from several clocks into deltas counted from the capture start. The tuple
 * mapper picks the origin that belongs to the clock, and delta_after subtracts it and the earliest
 * delta, giving before_start for older values. SPE counts take one step more: map_sync_count turns
 * them into a raw clock value by means of the sync points, and that value goes through the same
 * delta_after.
 */
#include "ozqformat/capture/timestamp_mapper.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::capture {
namespace {

// A value on a clock whose origin is b, as a delta after the capture start e.
delta_timestamp_t delta_after(std::uint64_t value, std::uint64_t origin, std::int64_t earliest)
{
    // An origin of 1000 and an earliest delta of 200 turn 1500 into 300. The test of value against
    // origin is needed as well: 5 with an origin of 10 wraps to -5, which would pass the other
    // test if earliest were -10.
    const auto since_origin = static_cast<std::int64_t>(value - origin);
    if (value < origin || since_origin < earliest) {
        return delta_timestamp_t::before_start;
    }
    return static_cast<delta_timestamp_t>(
        static_cast<std::int64_t>(static_cast<std::uint64_t>(since_origin) - static_cast<std::uint64_t>(earliest)));
}

// t * num / den, the product in 128 bits so that counts of any size keep
// their value, reduced to 64 bits like every other step.
std::uint64_t scaled(std::uint64_t t, std::uint64_t num, std::uint64_t den)
{
    __extension__ using wide_t = unsigned __int128;
    return static_cast<std::uint64_t>(static_cast<wide_t>(t) * num / den);
}

} // namespace

delta_timestamp_t timestamp_mapper_t::map(const timestamp_tuple_t& tuple) const
{
    const timesync_info_t& info = *info_;
    switch (tuple.clock_source) {
    case clock_source_t::none:
        return delta_timestamp_t::before_start;
    case clock_source_t::perf:
        return delta_after(tuple.value, info.perf_clock_is_monotonic ? info.monotonic_base : info.perf_clock_base,
                           info.earliest_monotonic_delta);
    case clock_source_t::daemon:
        return delta_after(tuple.value,
                           info.perf_clock_is_monotonic || info.nosync ? info.monotonic_base : info.perf_clock_base,
                           info.earliest_monotonic_delta);
    case clock_source_t::monotonic:
        return delta_after(tuple.value, info.monotonic_base, info.earliest_monotonic_delta);
    // The value is already relative to an origin, so only the earliest delta is taken off, and it
    // is compared as a signed number.
    case clock_source_t::delta: {
        const auto value = static_cast<std::int64_t>(tuple.value);
        if (value < info.earliest_monotonic_delta) {
            return delta_timestamp_t::before_start;
        }
        return static_cast<delta_timestamp_t>(
            static_cast<std::int64_t>(tuple.value - static_cast<std::uint64_t>(info.earliest_monotonic_delta)));
    }
    }
    VANTOR_FAIL("unexpected clock source");
}

// Picks the last sync point at or before the count, or the first point if the count precedes them
// all. The points must be in ascending vcount order: with 100, 200 and 300, a count of 250 uses
// 200, 50 uses 100 and 400 uses 300.
std::uint64_t spe_sync_mapping_t::map_sync_count(std::uint64_t count)
{
    VANTOR_ASSERT(!sync_points.empty());
    const std::size_t n = sync_points.size();
    const auto by_vcount = [](const spe_sync_point_t& point, std::uint64_t value) { return point.vcount < value; };
    std::size_t search_from = 0;
    std::size_t anchor = n;
    // The previous anchor and its successor are tried first, so slowly rising counts avoid the
    // search; otherwise it can start behind the anchor.
    if (cursor < n && sync_points[cursor].vcount <= count) {
        const auto c = static_cast<std::size_t>(cursor);
        if (c + 1 == n || sync_points[c + 1].vcount > count) {
            anchor = c;
        } else if (sync_points[c + 1].vcount == count) {
            anchor = c + 1;
        } else {
            search_from = c + 1;
        }
    }
    if (anchor == n) {
        const auto first = sync_points.begin() + static_cast<std::ptrdiff_t>(search_from);
        const auto found = std::lower_bound(first, sync_points.end(), count, by_vcount);
        if (found == sync_points.end()) {
            anchor = n - 1;
        } else if (found->vcount == count || found == sync_points.begin()) {
            anchor = static_cast<std::size_t>(found - sync_points.begin());
        } else {
            anchor = static_cast<std::size_t>(found - sync_points.begin()) - 1;
        }
    }
    cursor = anchor;
    const spe_sync_point_t& point = sync_points[anchor];
    // Unsigned wrap-around makes a count before the anchor work too: at one nanosecond per tick, a
    // count of 50 with an anchor of 100 at clock 1000 gives 950.
    return scaled(count, ns_per_tick_num, ns_per_tick_den) - scaled(point.vcount, ns_per_tick_num, ns_per_tick_den) +
           point.clock_monotonic_raw;
}

delta_timestamp_t spe_timestamp_mapper_t::map(std::uint64_t count) const
{
    VANTOR_ASSERT_MSG(info_->spe_timestamp_mapper.has_value(), "timesync_info.spe_timestamp_mapper");
    const std::uint64_t raw = info_->spe_timestamp_mapper->map_sync_count(count);
    return delta_after(raw, info_->monotonic_base, info_->earliest_monotonic_delta);
}

} // namespace vantor::ozqformat::capture
