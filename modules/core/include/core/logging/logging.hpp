#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <sstream>
#include <utility>

#include "core/logging/log_sink.hpp"
#include "core/source_location.hpp"

namespace vantor::logging {

// Stream-style records below this level are neither formatted nor delivered.
// printf-style records ignore it.
extern std::atomic<log_level_t> global_min_level;

inline bool is_enabled(log_level_t level) noexcept
{
    return global_min_level.load(std::memory_order_relaxed) <= level;
}

// Installs `sink` (null for none) as the process's sink and returns the one it
// replaces. On return no thread is still inside the replaced sink's `write`,
// so the caller may free it at once. Must not be called from a sink's `write`.
log_sink_t* set_global_sink(log_sink_t* sink);

// Delivers one record to the current sink, stamped with the steady clock and
// the calling thread's id; dropped when no sink is installed.
void dispatch_log_record(log_level_t level, const source_location_t& location, const char* text, std::uint64_t length);

// printf-style record. Delivered at every level: only stream-style records
// are filtered, so keep these out of per-sample loops.
void log_printf(log_level_t level, const source_location_t& location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Nanoseconds from a tick count at `frequency` ticks per second, split in two
// so that the multiplication cannot overflow for any realistic count.
constexpr std::int64_t ticks_to_nanoseconds(std::int64_t ticks, std::int64_t frequency) noexcept
{
    constexpr std::int64_t ns_per_second = 1'000'000'000;
    return (ticks / frequency) * ns_per_second + ((ticks % frequency) * ns_per_second) / frequency;
}

// One stream-style record; delivered when it goes out of scope. A disabled
// record never constructs its stream, so it costs a flag test per insertion.
class log_message_t {
public:
    log_message_t(log_level_t level, const source_location_t& location)
        : location_(location), level_(level), enabled_(is_enabled(level))
    {
        if (enabled_) {
            new (&stream_) std::ostringstream();
        }
    }
    log_message_t(const log_message_t&) = delete;
    log_message_t& operator=(const log_message_t&) = delete;
    ~log_message_t();

    template <typename value_t>
    log_message_t& operator<<(const value_t& value)
    {
        if (enabled_) {
            stream_ << value;
        }
        return *this;
    }

    // Stream manipulators such as std::hex.
    log_message_t& operator<<(std::ios_base& (*manipulator)(std::ios_base&))
    {
        if (enabled_) {
            stream_ << manipulator;
        }
        return *this;
    }

    bool enabled() const noexcept { return enabled_; }
    log_level_t level() const noexcept { return level_; }
    const source_location_t& location() const noexcept { return location_; }

private:
    union {
        std::ostringstream stream_; // constructed only when enabled
    };
    source_location_t location_;
    log_level_t level_;
    bool enabled_;
};

} // namespace vantor::logging

// VANTOR_LOG(warning) << "text " << value;
// The operands are not even evaluated when the level is disabled.
#define VANTOR_LOG_AT(level)                                                                                           \
    switch (0)                                                                                                         \
    case 0:                                                                                                            \
    default:                                                                                                           \
        if (!::vantor::logging::is_enabled(level)) {                                                                   \
        } else                                                                                                         \
            ::vantor::logging::log_message_t((level), VANTOR_CURRENT_LOCATION())
#define VANTOR_LOG(severity) VANTOR_LOG_AT(::vantor::logging::log_level_t::severity)

// VANTOR_LOG_PRINTF(debug, "%d frames", count);
#define VANTOR_LOG_PRINTF(severity, ...)                                                                               \
    ::vantor::logging::log_printf(::vantor::logging::log_level_t::severity, VANTOR_CURRENT_LOCATION(), __VA_ARGS__)
