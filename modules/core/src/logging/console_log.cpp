/*
 * Writes log records to two streams: plain records go to out_, the other levels to err_. Trace and
 * debug records appear only in verbose mode, which also puts time, level, thread and source
 * position in front of every level but plain. A line is assembled in a local string first, then
 * written and flushed under mutex_, so concurrent records cannot interleave.
 */
#include "core/logging/console_log.hpp"

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

#include "core/assertion_failure.hpp"

namespace vantor::logging {
namespace {

// The wording libstdc++ prints for a default-constructed std::thread::id.
constexpr std::string_view non_executing_thread = "thread::id of a non-executing thread";

// Six characters each: the detailed lines line up.
constexpr std::string_view level_prefix(log_level_t level) noexcept
{
    switch (level) {
    case log_level_t::trace:
        return "TRACE:";
    case log_level_t::debug:
        return "DEBUG:";
    case log_level_t::info:
        return "INFO: ";
    case log_level_t::warning:
        return "WARN: ";
    case log_level_t::error:
        return "ERROR:";
    case log_level_t::fatal:
        return "FATAL:";
    // Covers plain, which write never formats in detail.
    default:
        return {};
    }
}

template <typename integer_t>
void append_decimal(std::string& line, integer_t value)
{
    // A 64-bit value takes at most 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is left unchecked.
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    line.append(digits, end);
}

// Built whole before the lock is taken, so the lock covers one write.
std::string detailed_line(std::uint64_t thread_id, log_level_t level, std::int64_t timestamp_ns,
                          const source_location_t& location, std::string_view text)
{
    constexpr std::int64_t ns_per_us = 1'000;
    constexpr std::int64_t us_per_second = 1'000'000;
    const std::int64_t microseconds = timestamp_ns / ns_per_us;

    std::string line;
    line.reserve(64 + location.file_length + text.size());
    line += '[';
    append_decimal(line, microseconds / us_per_second);
    // The wall clock is never before 1970; a negative stamp keeps only the
    // magnitude of its fraction.
    const std::int64_t fraction = microseconds % us_per_second;
    char digits[8];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), fraction < 0 ? -fraction : fraction).ptr;
    // The fraction is below 1'000'000, so it has at most six digits and the subtraction cannot
    // wrap; 42 is appended as 000042.
    line.append(6 - static_cast<std::size_t>(end - digits), '0');
    line.append(digits, end);
    line += "] ";
    line += level_prefix(level);
    line += " #";
    if (thread_id == 0) {
        line += non_executing_thread;
    } else {
        append_decimal(line, thread_id);
    }
    line += " (";
    line += location.file_name();
    line += ':';
    append_decimal(line, location.line);
    line += "): ";
    line += text;
    line += '\n';
    return line;
}

// The caller holds the sink's mutex. Unformatted output ignores any width left on the stream and
// passes null characters through.
void write_line(std::ostream& stream, std::string_view line)
{
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
}

} // namespace

console_log_sink_t::console_log_sink_t(bool verbose) : console_log_sink_t(verbose, std::cout, std::cerr)
{}

// Streams cannot be copied: the sink refers to the caller's objects, which must outlive it.
console_log_sink_t::console_log_sink_t(bool verbose, std::ostream& out, std::ostream& err)
    : verbose_(verbose), out_(out), err_(err)
{}

void console_log_sink_t::flush()
{
    const std::lock_guard lock(mutex_);
    out_.flush();
    err_.flush();
}

void console_log_sink_t::write(std::uint64_t thread_id, log_level_t level, const std::int64_t& timestamp_ns,
                               const source_location_t& location, const char* text, std::uint64_t length)
{
    const std::string_view message(text, length);
    // Read once so that the whole record is handled under one setting.
    const bool detailed = verbose();
    switch (level) {
    case log_level_t::trace:
    case log_level_t::debug:
        if (detailed) {
            const std::string line = detailed_line(thread_id, level, timestamp_ns, location, message);
            const std::lock_guard lock(mutex_);
            write_line(err_, line);
        }
        return;
    case log_level_t::plain: {
        const std::string line = std::string(message) + '\n';
        const std::lock_guard lock(mutex_);
        write_line(out_, line);
        return;
    }
    case log_level_t::info:
    case log_level_t::warning:
    case log_level_t::error:
    case log_level_t::fatal: {
        const std::string line =
            detailed ? detailed_line(thread_id, level, timestamp_ns, location, message) : std::string(message) + '\n';
        const std::lock_guard lock(mutex_);
        write_line(err_, line);
        return;
    }
    }
    // Each case above returns, so only a level without a case gets here. Having no default label
    // lets the compiler point out a newly added level.
    VANTOR_FAIL("Unexpected log_level_t");
}

} // namespace vantor::logging
