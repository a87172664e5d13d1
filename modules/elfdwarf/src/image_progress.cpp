/*
 * Folds the steps done within one image into a percentage over all images, passing the monitor
 * only values above the highest so far.
 */
#include "elfdwarf/image_progress.hpp"

#include <algorithm>

namespace vantor::elfdwarf {

void image_progress_t::raise_percent(std::uint64_t percent)
{
    // Never above 100, whatever the counts say.
    const auto clamped = static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 100));
    if (clamped <= highest_percent) {
        return;
    }
    highest_percent = clamped;
    monitor.set_percent(clamped);
    if (clamped >= 100) {
        monitor.complete();
    }
}

void image_step_counter_t::set_total(std::uint64_t total)
{
    total_ = total;
    refresh();
}

void image_step_counter_t::advance()
{
    if (done_ != total_) {
        ++done_;
    }
    refresh();
}

void image_step_counter_t::complete()
{
    // Does not refresh, so the monitor hears of it only at a later update.
    done_ = total_;
}

void image_step_counter_t::refresh()
{
    const std::uint64_t count = progress_.count;
    if (total_ < done_ || count == 0) {
        return;
    }
    // Index 1 of 4 with 5 of 10 steps done gives 25 + 50 / 4 = 37. A total of 0 counts as a
    // finished image.
    const std::uint64_t index = progress_.index;
    const std::uint64_t images_done = index < count ? index * 100 / count : 100;
    const std::uint64_t image_part = done_ < total_ ? done_ * 100 / total_ : 100;
    progress_.raise_percent(images_done + image_part / count);
}

} // namespace vantor::elfdwarf
