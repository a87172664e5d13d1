#pragma once

// The clocks of one VM, as pass one meets them: the lowest and highest value
// seen on each clock, the summary's clock readings, the offset of perf's
// clock learned from the capture daemon's sync thread, and the timer counts
// of its perf_sync_thread frames. make_timesync_info turns them into the time
// base every timestamp of the VM is mapped with.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/capture/timestamp_mapper.hpp"

namespace vantor::ozqformat::state {

class frame_index_t;

using capture::clock_source_t;
using capture::timestamp_tuple_t;

// Learns the perf clock's reading at the VM's monotonic base from the names
// the capture daemon gives its sync thread: "qvk-<n>-" says the thread was
// named n microseconds after that base.
class dovekd_modern_sync_thread_tracker_t {
public:
    static constexpr std::uint64_t no_offset = ~std::uint64_t{0};

    // tid: the record's tid, or its pid when the tid is 0; time: the COMM
    // record's time on perf's clock.
    void observe_comm(std::uint32_t tid, std::string_view comm, std::uint64_t time);

    // A confirmed sync thread gave an offset and nosync did not switch it off.
    bool usable() const noexcept { return disabled == 0 && perf_clock_offset != no_offset && sync_tid != 0; }

    std::uint64_t perf_clock_offset = no_offset;
    std::uint64_t candidate_delta = 0;
    std::uint32_t sync_tid = 0;
    std::uint32_t candidate_tid = 0;
    std::uint8_t disabled = 0;
};

// The pairs of architectural timer count and raw monotonic time of the
// daemon's perf_sync_thread frames, which map SPE timestamps.
class dovekd_spe_sync_thread_tracker_t {
public:
    // Points with frequency 0 are ignored; a frequency other than an earlier
    // non-zero one raises std::invalid_argument "mismatched freq value in
    // dovekd_spe_sync_thread_tracker_t". A repeated count takes the later time.
    void add_sync_point(std::uint64_t freq, std::uint64_t vcount, std::uint64_t clock_monotonic_raw);

    std::map<std::uint64_t, std::uint64_t> sync_points;
    std::uint64_t freq = 0;
};

// The lowest and highest value seen on one clock; empty while min > max.
struct clock_bounds_t {
    std::uint64_t min = ~std::uint64_t{0};
    std::uint64_t max = 0;

    bool empty() const noexcept { return min > max; }
    void widen(std::uint64_t value) noexcept
    {
        min = value < min ? value : min;
        max = value > max ? value : max;
    }
};

struct summary_data_t {
    std::uint64_t monotonic_time = 0; // the VM's monotonic base
    std::optional<std::uint64_t> clock_monotonic_start;
    bool nosync = false;
};

class timestamp_tracker_t {
public:
    explicit timestamp_tracker_t(frame_index_t& frame_index) noexcept : frame_index_(&frame_index) {}

    // Widens the clock's bounds and returns the value as it is stored: once
    // the summary is known, monotonic values (and daemon values under
    // nosync) become deltas after the monotonic base; a negative delta, or a
    // monotonic value before the base, is no time. A source outside the
    // enumeration fails "unexpected clock_source_t".
    timestamp_tuple_t observe_timestamp(clock_source_t source, std::uint64_t value);
    timestamp_tuple_t observe_timestamp(const timestamp_tuple_t& tuple)
    {
        return observe_timestamp(tuple.clock_source, tuple.value);
    }

    // Once per VM: a second call fails "!summary_data". Values observed
    // before it keep their daemon and monotonic bounds.
    void set_summary(std::uint64_t monotonic_time, std::optional<std::uint64_t> clock_monotonic_start, bool nosync);

    // The VM's time base; without a summary, codec_exception_t code 27. May be
    // called more than once.
    capture::timesync_info_t make_timesync_info() const;

    frame_index_t& frame_index() const noexcept { return *frame_index_; }
    const std::optional<summary_data_t>& summary_data() const noexcept { return summary_data_; }
    const clock_bounds_t& bounds(clock_source_t source) const;

    dovekd_modern_sync_thread_tracker_t modern_sync_thread;
    dovekd_spe_sync_thread_tracker_t spe_sync_thread;

private:
    frame_index_t* frame_index_;
    std::optional<summary_data_t> summary_data_;
    clock_bounds_t perf_bounds_;
    clock_bounds_t daemon_bounds_;
    clock_bounds_t delta_bounds_;
    clock_bounds_t monotonic_bounds_;
};

} // namespace vantor::ozqformat::state
