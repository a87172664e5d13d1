#pragma once

// Progress of one image-processing run: which image of how many is in hand,
// and how far its extraction has come.

#include <cstdint>
#include <exception>
#include <functional>

#include "core/executors/percent_progress_monitor.hpp"

namespace vantor::elfdwarf {

// Polled between images, archive members, extraction steps and symbol
// groups; returns true once the run must stop.
using cancellation_callable_t = std::function<bool()>;

struct image_progress_t {
    explicit image_progress_t(percent_progress_monitor_t& progress_monitor) : monitor(progress_monitor) {}

    // Sends the percentage when it exceeds the highest sent so far; 100
    // (the most ever sent) also completes the monitor.
    void raise_percent(std::uint64_t percent);

    percent_progress_monitor_t& monitor;
    std::uint64_t index = 0; // of the image in hand
    std::uint64_t count = 0; // of images
    std::uint8_t highest_percent = 0;
};

// The steps of one image's extraction, mapped into the run's percentage.
class image_step_counter_t {
public:
    image_step_counter_t(image_progress_t& progress, std::uint64_t total, std::uint64_t done)
        : progress_(progress), total_(total), done_(done)
    {}

    void set_total(std::uint64_t total);
    void advance();
    void complete();

    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
    [[nodiscard]] std::uint64_t done() const noexcept { return done_; }

private:
    void refresh();

    image_progress_t& progress_;
    std::uint64_t total_;
    std::uint64_t done_;
};

// How an extraction that found the cancellation set unwinds to the driver.
class cancel_exception_t : public std::exception {};

} // namespace vantor::elfdwarf
