#pragma once

#include <cstdint>

#include "core/source_location.hpp"

namespace vantor::logging {

// Levels are plain signed numbers on the wire (the C interface passes them on
// unchanged), so any 32-bit value is representable.
enum class log_level_t : std::int32_t {
    trace = 0,
    debug = 1,
    plain = 2, // console sinks print it without a prefix
    info = 3,
    warning = 4,
    error = 5,
    fatal = 6,
};

// A destination of log records. `write` may be called from any thread at any
// time, concurrently with itself, and must go by `length`, not by a
// terminating zero.
class log_sink_t {
public:
    virtual ~log_sink_t() = default;
    virtual void flush() = 0;
    virtual void write(std::uint64_t thread_id, log_level_t level, const std::int64_t& timestamp_ns,
                       const source_location_t& location, const char* text, std::uint64_t length) = 0;
};

} // namespace vantor::logging
