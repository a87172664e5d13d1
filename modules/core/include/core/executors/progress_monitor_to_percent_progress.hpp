#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/executors/percent_progress_monitor.hpp"

namespace vantor {

// Progress of an operation that runs through numbered steps. A step may be
// split into `total` equal parts of which `done` are finished (total 0: no
// split); set_step_progress reports progress inside the current part.
template <typename step_t>
class progress_monitor_t {
public:
    virtual ~progress_monitor_t() = default;
    virtual void set_step(step_t step, std::uint64_t done = 0, std::uint64_t total = 0) = 0;
    virtual void set_step_progress(std::uint64_t done, std::uint64_t total) = 0;
    virtual void complete() = 0;
    virtual void warning(std::string_view text) = 0;
};

// Steps of an operation that has a single working step (report loading and
// report generation).
enum class simple_progress_step_t : std::uint8_t {
    not_started = 0,
    working = 1,
    finished = 2,
};

namespace progress_detail {

inline constexpr std::uint64_t full_percent = 100;

// x * 100 / y for x < y, else 100, without overflowing on large counts.
constexpr std::uint64_t fraction_percent(std::uint64_t done, std::uint64_t total) noexcept
{
    if (done >= total) {
        return full_percent;
    }
    __extension__ using wide_t = unsigned __int128;
    return static_cast<std::uint64_t>(static_cast<wide_t>(done) * full_percent / total);
}

} // namespace progress_detail

// Maps steps first+1 .. last-1 onto one percentage that never goes back:
// step s starts at (s - 1) * 100 / N with N = last - 1, and the split of the
// step and the progress within a part fill the step's share. Only a grown
// integer percentage is sent, so callers may report every unit of work.
//
// `label_helper_t::label(step)` gives the label shown when a step is entered.
// The target is any percent monitor, by default the operation's wrapper.
template <typename step_t, step_t first, step_t last, typename label_helper_t,
          typename target_t = percent_progress_monitor_wrapper_t>
class progress_monitor_to_percent_progress_t final : public progress_monitor_t<step_t> {
    using number_t = std::underlying_type_t<step_t>;
    static constexpr std::uint64_t first_step = static_cast<std::uint64_t>(static_cast<number_t>(first));
    static constexpr std::uint64_t last_step = static_cast<std::uint64_t>(static_cast<number_t>(last));
    static constexpr std::uint64_t step_count = last_step - 1;
    static_assert(first_step == 0 && last_step >= 2, "steps run from 1 to last - 1, before them is step 0");

public:
    explicit progress_monitor_to_percent_progress_t(target_t& target) noexcept : target_(target) {}
    progress_monitor_to_percent_progress_t(const progress_monitor_to_percent_progress_t&) = delete;
    progress_monitor_to_percent_progress_t& operator=(const progress_monitor_to_percent_progress_t&) = delete;

    ~progress_monitor_to_percent_progress_t() override
    {
        // A monitor that fails while completing cannot be reported from here.
        try {
            complete();
        } catch (...) {
        }
    }

    void set_step(step_t step, std::uint64_t done = 0, std::uint64_t total = 0) override
    {
        const std::uint64_t s = number(step);
        if (step_ == last_step || s < 1 || s > last_step || s < step_) {
            return;
        }
        if (s == last_step) {
            complete();
            return;
        }
        std::uint64_t percent = base_percent(s);
        if (total != 0) {
            percent += progress_detail::fraction_percent(done, total) / step_count;
        }
        const std::uint64_t previous = std::exchange(step_, s);
        step_done_ = done;
        step_total_ = total;
        if (s != previous) {
            target_.set_label(std::string_view(label_helper_t::label(step)));
        }
        report(percent);
    }

    void set_step_progress(std::uint64_t done, std::uint64_t total) override
    {
        // Before the first step there is no step share to fill: the base of
        // "no step" is the full 100 %, which would end the report at once.
        if (step_ == last_step || step_ == first_step) {
            return;
        }
        std::uint64_t percent = base_percent(step_);
        if (step_total_ != 0) {
            percent += progress_detail::fraction_percent(step_done_, step_total_) / step_count;
            if (total != 0) {
                percent += progress_detail::fraction_percent(done, total) / part_divisor(step_total_);
            }
        } else if (total != 0) {
            percent += progress_detail::fraction_percent(done, total) / step_count;
        } else {
            return;
        }
        report(percent);
    }

    void complete() override
    {
        if (step_ == last_step) {
            return;
        }
        step_ = last_step;
        step_done_ = 0;
        step_total_ = 0;
        max_percent_ = progress_detail::full_percent;
        target_.complete();
    }

    void warning(std::string_view text) override { target_.warning(text); }

private:
    static constexpr std::uint64_t number(step_t step) noexcept
    {
        return static_cast<std::uint64_t>(static_cast<number_t>(step));
    }

    static constexpr std::uint64_t base_percent(std::uint64_t step) noexcept
    {
        return step >= 1 && step <= step_count ? (step - 1) * progress_detail::full_percent / step_count
                                               : progress_detail::full_percent;
    }

    // step_total * N, saturated: a divisor that large makes the share 0 anyway.
    static constexpr std::uint64_t part_divisor(std::uint64_t step_total) noexcept
    {
        return step_total > UINT64_MAX / step_count ? UINT64_MAX : step_total * step_count;
    }

    void report(std::uint64_t percent)
    {
        // A split whose finished parts already reach the whole step would add
        // the progress inside a part on top of 100 %.
        percent = std::min(percent, progress_detail::full_percent);
        if (percent > max_percent_) {
            max_percent_ = static_cast<std::uint8_t>(percent);
            target_.set_percent(max_percent_);
        }
    }

    target_t& target_;
    std::uint64_t step_done_ = 0;
    std::uint64_t step_total_ = 0;
    std::uint64_t step_ = first_step;
    std::uint8_t max_percent_ = 0;
};

} // namespace vantor
