#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>

#include "core/logging/log_sink.hpp"
#include "core/source_location.hpp"

namespace vantor::logging {

// The agent's one sink: a line per record on the standard streams. Plain
// records go to standard output as their text alone; the others to standard
// error, as their text alone or, when verbose, as the detailed line
//   [<seconds><microseconds, 6 digits>] <6-character prefix> #<thread> (<file>:<line>): <text>
// Trace and debug records are written only when verbose. Built only into the
// agent, whose logging front end stamps records with the wall clock and the
// POSIX thread id.
class console_log_sink_t final : public log_sink_t {
public:
    explicit console_log_sink_t(bool verbose);
    // For tests and benchmarks: the streams that stand for standard output
    // and standard error.
    console_log_sink_t(bool verbose, std::ostream& out, std::ostream& err);

    void set_verbose(bool verbose) noexcept { verbose_.store(verbose, std::memory_order_relaxed); }
    bool verbose() const noexcept { return verbose_.load(std::memory_order_relaxed); }

    void flush() override;
    // An unknown level throws assertion_failure_t "Unexpected log_level_t"
    // and writes nothing.
    void write(std::uint64_t thread_id, log_level_t level, const std::int64_t& timestamp_ns,
               const source_location_t& location, const char* text, std::uint64_t length) override;

private:
    std::mutex mutex_;
    // Written by the command line and by set_verbose while other threads log.
    std::atomic<bool> verbose_;
    std::ostream& out_;
    std::ostream& err_;
};

} // namespace vantor::logging
