#pragma once

// Every time in the analysis database is a delta: signed nanoseconds since
// the VM's capture start. The mappers turn a capture's timestamps (tuples on
// perf's, the daemon's or the monotonic clock, or deltas) and SPE timer
// counts into deltas, from the VM's time-sync information.

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/db/delta_timestamp.hpp"
#include "data-source/perf/timestamp_tuple.hpp"

namespace vantor::ozqformat::capture {

// A timer count and the raw monotonic time of the same instant.
struct spe_sync_point_t {
    std::uint64_t vcount = 0;
    std::uint64_t clock_monotonic_raw = 0;

    friend bool operator==(const spe_sync_point_t&, const spe_sync_point_t&) = default;
};

// Timer counts to raw monotonic time: piecewise linear through the sync
// points (ascending by vcount), at ns_per_tick_num / ns_per_tick_den
// nanoseconds a tick.
struct spe_sync_mapping_t {
    std::vector<spe_sync_point_t> sync_points; // never empty
    std::uint64_t ns_per_tick_num = 1;
    std::uint64_t ns_per_tick_den = 1; // never 0
    std::uint64_t cursor = 0;          // the last anchor used

    // The raw monotonic ns of a count, from the sync point at or before it (the
    // first point when it precedes them all). Counts mostly move forward, so
    // the cursor makes most lookups constant-time. Moves the cursor.
    std::uint64_t map_sync_count(std::uint64_t count);
};

// What one VM's time base is, as pass one found it.
struct timesync_info_t {
    std::optional<spe_sync_mapping_t> spe_timestamp_mapper;
    std::uint64_t monotonic_base = 0; // origin of monotonic and delta values
    std::optional<std::uint64_t> clock_monotonic_start;
    std::uint64_t perf_clock_base = 0;         // origin of perf (and daemon) values when the clocks differ
    std::int64_t earliest_monotonic_delta = 0; // the capture start, after monotonic_base
    std::int64_t duration = 0;                 // latest minus earliest time of the VM
    bool nosync = false;
    bool perf_clock_is_monotonic = false; // perf_clock_base lies within 1 s of monotonic_base
};

// Maps tuples of one VM. Refers to its timesync_info_t, which must outlive it.
class timestamp_mapper_t {
public:
    explicit timestamp_mapper_t(const timesync_info_t& info) noexcept : info_(&info) {}

    // No time, or a time before the capture start, maps to before_start.
    delta_timestamp_t map(const timestamp_tuple_t& tuple) const;

    const timesync_info_t& info() const noexcept { return *info_; }

private:
    const timesync_info_t* info_;
};

// Maps SPE timer counts of one VM; moves the cursor of its sync mapping, so
// one VM's counts are mapped by one thread at a time.
class spe_timestamp_mapper_t {
public:
    explicit spe_timestamp_mapper_t(timesync_info_t& info) noexcept : info_(&info) {}

    delta_timestamp_t map(std::uint64_t count) const;

private:
    timesync_info_t* info_;
};

} // namespace vantor::ozqformat::capture
