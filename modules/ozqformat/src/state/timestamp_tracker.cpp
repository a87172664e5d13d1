/*
 * Folds clock readings from several sources into bounds per source, and at the end into one
 * description of how those clocks relate. Readings enter through observe_timestamp, which widens
 * the bounds and returns the value with the clock it now counts in. set_summary, accepted once,
 * supplies the monotonic base that turns later monotonic readings into deltas. Two side trackers
 * derive the perf clock's offset from thread names and collect pairs of vcount and raw monotonic
 * time. make_timesync_info combines it all and throws while there is no summary.
 */
#include "ozqformat/state/timestamp_tracker.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"

namespace vantor::ozqformat::state {
namespace {

// The capture daemon names its sync thread "qvk-<n>-" (n in microseconds
// after the VM's monotonic base, optionally after a '+'), or "dovek-sync-0".
constexpr std::string_view announcement_prefix = "qvk-";
constexpr std::string_view announcement_suffix = "-";
constexpr std::string_view fixed_sync_thread_name = "dovek-sync-0";
// Prefix and suffix take five characters, so six leaves at least one between them and keeps the
// length subtraction in observe_comm from wrapping.
constexpr std::size_t shortest_sync_thread_name = 6;
constexpr std::uint64_t ns_per_us = 1000;
constexpr std::uint64_t ns_per_s = 1'000'000'000;

// The announced microseconds; 0 when the text is empty, holds a non-digit or
// does not fit in 64 bits.
std::uint64_t announced_delta_us(std::string_view digits)
{
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return 0;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the product cannot wrap: after 1844674407370955161 a digit
        // 5 still fits, a 6 does not.
        if (value > (~std::uint64_t{0} - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t saturating_sub(std::uint64_t value, std::uint64_t base) noexcept
{
    return value < base ? 0 : value - base;
}

} // namespace

// A first announcement with a nonzero delta makes a thread the candidate; a later one from it with
// a larger delta makes it the sync thread, and other threads are ignored from then on. An
// announcement from a second thread clears the candidate without replacing it, so the search
// starts over.
void dovekd_modern_sync_thread_tracker_t::observe_comm(std::uint32_t tid, std::string_view comm, std::uint64_t time)
{
    if (disabled != 0 || (sync_tid != 0 && sync_tid != tid) || comm.size() < shortest_sync_thread_name) {
        return;
    }
    if (comm.starts_with(announcement_prefix) && comm.ends_with(announcement_suffix)) {
        const std::uint64_t n = announced_delta_us(comm.substr(
            announcement_prefix.size(), comm.size() - announcement_prefix.size() - announcement_suffix.size()));
        if (sync_tid == 0 && n == 0) {
            return;
        }
        const std::uint64_t delta = n * ns_per_us;
        // An announced 250 at time 1,000,000 is a delta of 250,000 ns, which puts the monotonic
        // base at 750,000 on the clock of time.
        const std::uint64_t estimate = time - delta;
        if (sync_tid == tid) {
            // A delay between the announced instant and time makes the estimate larger, so the
            // minimum keeps the least delayed one.
            perf_clock_offset = std::min(perf_clock_offset, estimate);
        } else if (candidate_tid == tid) {
            if (delta > candidate_delta) {
                sync_tid = tid;
                perf_clock_offset = estimate;
            }
        } else if (candidate_tid != 0) {
            // Two threads announced: neither can be trusted yet.
            candidate_tid = 0;
            candidate_delta = 0;
        } else {
            candidate_tid = tid;
            candidate_delta = delta;
        }
        return;
    }
    if (comm == fixed_sync_thread_name) {
        // The fixed name carries no delta: the thread is accepted at once and perf_clock_offset
        // stays as it was.
        sync_tid = tid;
    }
}

void dovekd_spe_sync_thread_tracker_t::add_sync_point(std::uint64_t point_freq, std::uint64_t vcount,
                                                      std::uint64_t clock_monotonic_raw)
{
    // No point is stored without a nonzero freq, which make_timesync_info relies on when it builds
    // the tick ratio.
    if (point_freq == 0) {
        return;
    }
    if (freq == 0) {
        freq = point_freq;
    } else if (freq != point_freq) {
        throw std::invalid_argument("mismatched freq value in dovekd_spe_sync_thread_tracker_t");
    }
    // A repeated vcount replaces the earlier clock reading.
    sync_points.insert_or_assign(vcount, clock_monotonic_raw);
}

timestamp_tuple_t timestamp_tracker_t::observe_timestamp(clock_source_t source, std::uint64_t value)
{
    // Needs a summary, so callers test for it first. With a base of 1000, 1300 becomes delta 300,
    // while 900 yields an empty tuple and leaves the bounds alone.
    const auto as_delta = [&](std::uint64_t monotonic) -> timestamp_tuple_t {
        if (monotonic < summary_data_->monotonic_time) {
            return {};
        }
        const std::uint64_t delta = monotonic - summary_data_->monotonic_time;
        delta_bounds_.widen(delta);
        return {clock_source_t::delta, delta};
    };
    switch (source) {
    case clock_source_t::none:
        return {};
    case clock_source_t::perf:
        perf_bounds_.widen(value);
        return {clock_source_t::perf, value};
    case clock_source_t::daemon:
        // Under nosync, daemon readings are treated as monotonic ones. Those seen before the
        // summary are already in daemon_bounds_, and make_timesync_info subtracts the monotonic
        // base from them instead.
        if (summary_data_ && summary_data_->nosync) {
            return as_delta(value);
        }
        daemon_bounds_.widen(value);
        return {clock_source_t::daemon, value};
    case clock_source_t::delta:
        // A value with the top bit set is a negative delta and is dropped before it can stretch
        // the bounds.
        if (static_cast<std::int64_t>(value) < 0) {
            return {};
        }
        delta_bounds_.widen(value);
        return {clock_source_t::delta, value};
    case clock_source_t::monotonic:
        if (summary_data_) {
            return as_delta(value);
        }
        monotonic_bounds_.widen(value);
        return {clock_source_t::monotonic, value};
    }
    VANTOR_FAIL("unexpected clock_source_t");
}

void timestamp_tracker_t::set_summary(std::uint64_t monotonic_time, std::optional<std::uint64_t> clock_monotonic_start,
                                      bool nosync)
{
    VANTOR_ASSERT_MSG(!summary_data_, "!summary_data");
    summary_data_ = summary_data_t{monotonic_time, clock_monotonic_start, nosync};
    if (nosync) {
        // From here on observe_comm returns at once.
        modern_sync_thread.disabled = 1;
    }
}

const clock_bounds_t& timestamp_tracker_t::bounds(clock_source_t source) const
{
    switch (source) {
    case clock_source_t::perf:
        return perf_bounds_;
    case clock_source_t::daemon:
        return daemon_bounds_;
    case clock_source_t::delta:
        return delta_bounds_;
    case clock_source_t::monotonic:
        return monotonic_bounds_;
    case clock_source_t::none:
        break;
    }
    VANTOR_FAIL("unexpected clock_source_t");
}

capture::timesync_info_t timestamp_tracker_t::make_timesync_info() const
{
    if (!summary_data_) {
        throw codec_exception_t(codec_error_t::missing_summary_frame);
    }
    const summary_data_t& summary = *summary_data_;

    std::uint64_t perf_clock_base = 0;
    // The sync thread's estimate comes first, then the earliest daemon or perf reading, then perf
    // alone; with none of them the base stays 0.
    if (modern_sync_thread.usable()) {
        perf_clock_base = modern_sync_thread.perf_clock_offset;
    } else if (!summary.nosync && !daemon_bounds_.empty()) {
        perf_clock_base = perf_bounds_.empty() ? daemon_bounds_.min : std::min(daemon_bounds_.min, perf_bounds_.min);
    } else if (!perf_bounds_.empty()) {
        perf_clock_base = perf_bounds_.min;
    }

    // The test below adds 1 s first, so one unsigned comparison covers both directions: 0.5 s
    // below gives 0.5 s, 1.5 s above gives 2.5 s, and 1.5 s below wraps to a huge value.
    const std::uint64_t monotonic_base = summary.monotonic_time;
    // More than 1 s apart, either way: perf's clock is not the monotonic one.
    const bool clocks_differ = perf_clock_base - monotonic_base + ns_per_s > 2 * ns_per_s;

    // Starting inverted marks "nothing observed": if no bounds are included, earliest stays above
    // latest and the info keeps its default delta and duration.
    std::uint64_t earliest = ~std::uint64_t{0};
    std::uint64_t latest = 0;
    const auto include = [&](const clock_bounds_t& from_bounds, std::uint64_t base) {
        if (from_bounds.empty()) {
            return;
        }
        // Readings before the base count as 0: bounds 900 to 1500 over base 1000 give 0 to 500.
        const std::uint64_t lo = saturating_sub(from_bounds.min, base);
        const std::uint64_t hi = saturating_sub(from_bounds.max, base);
        VANTOR_ASSERT_MSG(lo <= hi, "is_bounds_valid(from_bounds)");
        earliest = std::min(earliest, lo);
        latest = std::max({latest, lo, hi});
    };
    include(daemon_bounds_, summary.nosync || !clocks_differ ? monotonic_base : perf_clock_base);
    include(perf_bounds_, clocks_differ ? perf_clock_base : monotonic_base);
    include(monotonic_bounds_, monotonic_base);
    include(delta_bounds_, 0);

    capture::timesync_info_t info;
    if (earliest <= latest) {
        info.earliest_monotonic_delta = static_cast<std::int64_t>(earliest);
        info.duration = static_cast<std::int64_t>(latest - earliest);
    }
    if (!spe_sync_thread.sync_points.empty()) {
        capture::spe_sync_mapping_t mapping;
        mapping.sync_points.reserve(spe_sync_thread.sync_points.size());
        for (const auto& [vcount, raw] : spe_sync_thread.sync_points) {
            mapping.sync_points.push_back({vcount, raw});
        }
        // Reduces the ratio to lowest terms: at 24,000,000 ticks per second the divisor is
        // 8,000,000, giving 125/3 ns per tick.
        const std::uint64_t divisor = std::gcd(ns_per_s, spe_sync_thread.freq);
        mapping.ns_per_tick_num = ns_per_s / divisor;
        mapping.ns_per_tick_den = spe_sync_thread.freq / divisor;
        info.spe_timestamp_mapper = std::move(mapping);
    }
    info.monotonic_base = monotonic_base;
    info.clock_monotonic_start = summary.clock_monotonic_start;
    info.nosync = summary.nosync;
    info.perf_clock_base = perf_clock_base;
    info.perf_clock_is_monotonic = !clocks_differ;
    return info;
}

} // namespace vantor::ozqformat::state
