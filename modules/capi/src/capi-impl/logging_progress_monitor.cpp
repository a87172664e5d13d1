/*
 * Turns progress updates into log lines, reached through C callbacks that carry the monitor as an
 * opaque pointer. The create callback allocates a monitor and fills the callback table, whose
 * entries cast the pointer back and forward to the matching method. Label and percent changes are
 * stored first and then formatted with the time since construction, while warnings go straight to
 * the log. The monitor lives until the destroy callback deletes it.
 */
#include "capi-impl/logging_progress_monitor.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "core/logging/logging.hpp"

namespace vantor::capi::impl {

namespace {

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
constexpr std::int64_t nanoseconds_per_tenth = 100'000'000;
constexpr std::int32_t full_percent = 100;

std::int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A level outside debug to fatal makes the monitor silent, and this check also keeps such a number
// from being cast to the enum.
bool writes_at(std::int32_t level)
{
    return level >= static_cast<std::int32_t>(logging::log_level_t::debug) &&
           level <= static_cast<std::int32_t>(logging::log_level_t::fatal);
}

logging_progress_monitor_t* monitor_of(void* monitor_user_data)
{
    return static_cast<logging_progress_monitor_t*>(monitor_user_data);
}

} // namespace

std::string format_progress_line(std::string_view label, std::int32_t percent, std::int64_t elapsed_ns)
{
    std::ostringstream line;
    line << "Progress: ";
    if (!label.empty()) {
        line << label << ": ";
    }
    // Both divisions truncate: 12,345,678,901 ns gives 12 whole seconds and 123 tenths, and 123 %
    // 10 leaves 3, so the text reads "12.3s".
    line << percent << "% (" << elapsed_ns / nanoseconds_per_second << '.' << (elapsed_ns / nanoseconds_per_tenth) % 10
         << "s)";
    return std::move(line).str();
}

logging_progress_monitor_t::logging_progress_monitor_t(std::int32_t level) : level_(level), created_ns_(steady_now_ns())
{}

void logging_progress_monitor_t::set_label(std::string_view label)
{
    label_.assign(label);
    write_progress_line();
}

void logging_progress_monitor_t::set_percent(std::uint8_t percent)
{
    percent_ = percent;
    write_progress_line();
}

void logging_progress_monitor_t::complete()
{
    set_percent(full_percent);
}

void logging_progress_monitor_t::warning(std::string_view text)
{
    write("Warning: " + std::string(text));
}

void logging_progress_monitor_t::write_progress_line()
{
    // Nothing is written while there is neither a label nor progress; with a label set, 0% does
    // get its line.
    if (label_.empty() && percent_ == 0) {
        return;
    }
    // The percent arrives as a byte and can be as high as 255, so 130 is stored and shown as 100.
    percent_ = std::min(percent_, full_percent);
    write(format_progress_line(label_, percent_, steady_now_ns() - created_ns_));
}

void logging_progress_monitor_t::write(const std::string& line) const
{
    // Progress is what the caller asked to see: it bypasses the minimum level.
    if (writes_at(level_)) {
        logging::dispatch_log_record(static_cast<logging::log_level_t>(level_), VANTOR_CURRENT_LOCATION(), line.data(),
                                     line.size());
    }
}

// The factory user data is dereferenced unchecked, so it must point to a live level. The label
// argument is ignored: a label appears only once set_label is called.
std::int32_t create_logging_progress_monitor(void* factory_user_data, const char*, zq_progress_callbacks_t* callbacks,
                                             void** monitor_user_data)
{
    *monitor_user_data = new logging_progress_monitor_t(*static_cast<const std::int32_t*>(factory_user_data));
    callbacks->set_label = [](void* monitor, const char* label, std::uint64_t length) {
        if (monitor != nullptr) {
            monitor_of(monitor)->set_label(std::string_view(label, length));
        }
    };
    callbacks->set_percent = [](void* monitor, std::uint8_t percent) {
        if (monitor != nullptr) {
            monitor_of(monitor)->set_percent(percent);
        }
    };
    callbacks->complete = [](void* monitor) {
        if (monitor != nullptr) {
            monitor_of(monitor)->complete();
        }
    };
    callbacks->warning = [](void* monitor, const char* text, std::uint64_t length) {
        if (monitor != nullptr) {
            monitor_of(monitor)->warning(std::string_view(text, length));
        }
    };
    // Deleting null does nothing, so this callback needs no null test.
    callbacks->destroy = [](void* monitor) { delete monitor_of(monitor); };
    return 0;
}

} // namespace vantor::capi::impl
