/*
 * Keeps log writes as records that a test can inspect. Constructing the sink makes it the global
 * one; writes then append under a mutex, and records() hands out a copy, so a test can walk it
 * while other threads log. Sinks whose lifetimes overlap must end in reverse order of creation,
 * since each puts back the pointer it found.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/logging.hpp"

namespace vantor::testing {

struct log_record_t {
    std::uint64_t thread_id;
    logging::log_level_t level;
    std::int64_t timestamp_ns;
    std::string file;
    std::int32_t line;
    std::string text;
    bool zero_terminated;
};

// Records every write; installs itself for its lifetime and restores the
// sink it replaced.
class recording_log_sink_t final : public logging::log_sink_t {
public:
    recording_log_sink_t() : previous_(logging::set_global_sink(this)) {}
    ~recording_log_sink_t() override { logging::set_global_sink(previous_); }

    void flush() override {}
    void write(std::uint64_t thread_id, logging::log_level_t level, const std::int64_t& timestamp_ns,
               const source_location_t& location, const char* text, std::uint64_t length) override
    {
        const std::lock_guard lock(mutex_);
        // The text is copied by its length, and the byte after it is read too, so callers must
        // keep text[length] readable.
        records_.push_back({thread_id, level, timestamp_ns, std::string(location.file_name()), location.line,
                            std::string(text, length), text[length] == '\0'});
    }

    std::vector<log_record_t> records() const
    {
        const std::lock_guard lock(mutex_);
        return records_;
    }

private:
    logging::log_sink_t* previous_;
    mutable std::mutex mutex_;
    std::vector<log_record_t> records_;
};

} // namespace vantor::testing
