/*
 * Checks what the console sink prints, and on which stream, by writing records straight into it
 * and comparing the captured text byte for byte. Most tests use a small wrapper that holds two
 * string streams and a sink writing to them, so a call goes from wrapper to sink to stream and is
 * then read back. Expected lines are built from fixed time, thread, file and line values. The last
 * tests go through the logging macros instead, and there the time and thread id are real, so they
 * are checked by range or by pattern. The globally installed sink is shared state, so the test
 * that replaces it puts the former one back.
 */
#include "core/logging/console_log.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <sstream>
#include <string>
#include <string_view>

#include "core/assertion_failure.hpp"
#include "core/logging/logging.hpp"
#include "recording_log_sink.hpp"

namespace vantor::logging {
namespace {

using vantor::testing::recording_log_sink_t;

// In nanoseconds: three seconds plus 42 microseconds. The sink prints whole microseconds, so this
// shows as 3000042, which already fills the seven-digit field and needs no padding.
constexpr std::int64_t three_seconds_42_us = 3'000'042'000;

// A sink together with the streams it writes to. Members are initialised in declaration order, so
// both streams exist before the sink is given them, and they are destroyed after it.
struct console_t {
    explicit console_t(bool verbose) : sink(verbose, out, err) {}

    void write(log_level_t level, std::string_view text, std::int64_t timestamp_ns = three_seconds_42_us,
               std::uint64_t thread_id = 140)
    {
        static constexpr std::string_view file = "modules/core/src/x";
        // Name and length are passed separately and the line is fixed at 7, hence the
        // "modules/core/src/x:7" in the detailed lines.
        const source_location_t location(file.data(), file.size(), 7);
        sink.write(thread_id, level, timestamp_ns, location, text.data(), text.size());
    }

    std::ostringstream out;
    std::ostringstream err;
    console_log_sink_t sink;
};

TEST(console_log_sink, routes_each_level_by_the_verbose_flag)
{
    struct case_t {
        log_level_t level;
        bool verbose;
        std::string out;
        std::string err;
    };
    // 3'000'042'000 ns divided by 1000 gives the 3000042 here.
    const std::string detail = "[3000042] ";
    // Begins with a space of its own. The labels are padded to six characters with their colon, so
    // "INFO: " plus this text yields two spaces before the '#', while "TRACE:" yields one.
    const std::string where = " #140 (modules/core/src/x:7): hello\n";
    // Without the verbose flag, trace and debug are dropped and the levels from info up print
    // their bare text on the error stream. With it, those and the two low levels print the
    // detailed line. Plain goes to the output stream as bare text either way.
    const case_t cases[] = {
        {log_level_t::trace, false, "", ""},
        {log_level_t::debug, false, "", ""},
        {log_level_t::plain, false, "hello\n", ""},
        {log_level_t::info, false, "", "hello\n"},
        {log_level_t::warning, false, "", "hello\n"},
        {log_level_t::error, false, "", "hello\n"},
        {log_level_t::fatal, false, "", "hello\n"},
        {log_level_t::trace, true, "", detail + "TRACE:" + where},
        {log_level_t::debug, true, "", detail + "DEBUG:" + where},
        {log_level_t::plain, true, "hello\n", ""},
        {log_level_t::info, true, "", detail + "INFO: " + where},
        {log_level_t::warning, true, "", detail + "WARN: " + where},
        {log_level_t::error, true, "", detail + "ERROR:" + where},
        {log_level_t::fatal, true, "", detail + "FATAL:" + where},
    };
    for (const auto& c : cases) {
        // A new console per row, so the streams hold the output of that row alone.
        console_t console(c.verbose);
        console.write(c.level, "hello");
        EXPECT_EQ(console.out.str(), c.out) << static_cast<int>(c.level) << " verbose " << c.verbose;
        EXPECT_EQ(console.err.str(), c.err) << static_cast<int>(c.level) << " verbose " << c.verbose;
    }
}

TEST(console_log_sink, detailed_line_fields)
{
    console_t console(true);
    console.write(log_level_t::info, "hello");
    EXPECT_EQ(console.err.str(), "[3000042] INFO:  #140 (modules/core/src/x:7): hello\n");

    struct case_t {
        std::int64_t timestamp_ns;
        std::uint64_t thread_id;
        std::string expected;
    };
    // Time is cut to whole microseconds and padded to at least seven digits: 5'000 ns gives
    // 0000005 and 999 ns gives 0000000. A longer value is printed in full, as the sixteen-digit
    // row shows. Thread ids cover the largest 64-bit value, and 0, which prints as the standard
    // library's text for an id that names no thread.
    const case_t cases[] = {
        {5'000, 1, "[0000005] DEBUG: #1 (modules/core/src/x:7): t\n"},
        {999, 1, "[0000000] DEBUG: #1 (modules/core/src/x:7): t\n"}, // below a microsecond
        {1'700'000'000'123'456'789, 18446744073709551615u,
         "[1700000000123456] DEBUG: #18446744073709551615 (modules/core/src/x:7): t\n"},
        {5'000, 0, "[0000005] DEBUG: #thread::id of a non-executing thread (modules/core/src/x:7): t\n"},
    };
    for (const auto& c : cases) {
        console_t detailed(true);
        detailed.write(log_level_t::debug, "t", c.timestamp_ns, c.thread_id);
        EXPECT_EQ(detailed.err.str(), c.expected);
    }
}

TEST(console_log_sink, goes_by_length_and_keeps_every_byte)
{
    console_t console(false);
    // Four bytes: 'a', NUL, 'b' and 0xff. The view below takes three, so stopping at the NUL would
    // lose the 'b', and reading past the length would print the 0xff.
    const std::string text("a\0b\xff", 4);
    console.write(log_level_t::plain, std::string_view(text.data(), 3));
    // The explicit length 4 counts the NUL and the newline; without it the expected string would
    // end at the NUL.
    EXPECT_EQ(console.out.str(), std::string("a\0b\n", 4));
}

TEST(console_log_sink, unknown_level_throws_and_writes_nothing)
{
    for (const bool verbose : {false, true}) {
        console_t console(verbose);
        try {
            // The cast yields a value that matches no level the sink handles.
            console.write(static_cast<log_level_t>(7), "hello");
            FAIL() << "no exception";
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), "Unexpected log_level_t");
            EXPECT_EQ(failure.location.file_name(), "modules/core/src/logging/console_log.cpp");
        }
        // Looked at after the exception, to show that no part of a line was written before the
        // level was rejected.
        EXPECT_EQ(console.out.str(), "");
        EXPECT_EQ(console.err.str(), "");
    }
}

TEST(console_log_sink, set_verbose_applies_to_later_records)
{
    console_t console(false);
    console.write(log_level_t::debug, "hidden");
    // The same sink is switched between writes, so the first record stays lost and only the second
    // gets the detailed form.
    console.sink.set_verbose(true);
    console.write(log_level_t::debug, "shown");
    console.sink.set_verbose(false);
    console.write(log_level_t::info, "plain again");
    EXPECT_EQ(console.err.str(), "[3000042] DEBUG: #140 (modules/core/src/x:7): shown\nplain again\n");
}

TEST(console_log_sink, default_streams_are_standard_output_and_error)
{
    console_log_sink_t sink(false);
    const std::string_view file = "f";
    const source_location_t location(file.data(), file.size(), 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The last argument is the text's length: "to stdout" and "to stderr" are nine characters
    // each.
    sink.write(1, log_level_t::plain, three_seconds_42_us, location, "to stdout", 9);
    sink.write(1, log_level_t::warning, three_seconds_42_us, location, "to stderr", 9);
    // Both captures end before the comparisons, so that a failure message from the test framework
    // is not itself captured.
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "to stdout\n");
    EXPECT_EQ(err, "to stderr\n");
}

// The agent's front end: every level reaches the sink, stamped with the wall
// clock and the POSIX thread id.
TEST(agent_logging, records_carry_wall_clock_and_posix_thread_id)
{
    // Constructing the sink is enough for the front end's records to reach it, so it has to exist
    // before the first macro runs.
    const recording_log_sink_t sink;
    // The two clock readings enclose the log calls, which gives each timestamp a lower and an
    // upper bound.
    timespec before{};
    ::clock_gettime(CLOCK_REALTIME, &before);
    VANTOR_LOG(trace) << "stream " << 1;
    VANTOR_LOG_PRINTF(debug, "printf %d", 2);
    timespec after{};
    ::clock_gettime(CLOCK_REALTIME, &after);

    const auto records = sink.records();
    ASSERT_EQ(records.size(), 2u);
    // Widens the seconds to 64 bits before multiplying: 3 s and 42'000 ns become 3'000'042'000.
    const auto nanoseconds = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    for (const auto& record : records) {
        EXPECT_GE(record.timestamp_ns, nanoseconds(before));
        EXPECT_LE(record.timestamp_ns, nanoseconds(after));
        EXPECT_EQ(record.thread_id, static_cast<std::uint64_t>(::pthread_self()));
        EXPECT_EQ(record.file, "modules/zq-collect/tests/console_log_test.cpp");
    }
    EXPECT_EQ(records[0].text, "stream 1");
    EXPECT_EQ(records[0].level, log_level_t::trace);
    EXPECT_EQ(records[1].text, "printf 2");
}

TEST(agent_logging, console_sink_installed_globally)
{
    std::ostringstream out;
    std::ostringstream err;
    console_log_sink_t console(true, out, err);
    // The console and its streams are locals, so the former sink is kept and put back before they
    // go out of scope.
    log_sink_t* const previous = set_global_sink(&console);
    VANTOR_LOG(info) << "through the front end";
    set_global_sink(previous);

    const std::string line = err.str();
    EXPECT_TRUE(line.starts_with("[")) << line;
    // Time and source line vary from run to run, so only the fixed stretches are compared: the
    // opening bracket, the middle from level to file name, and the end of the line.
    EXPECT_NE(line.find("] INFO:  #" + std::to_string(static_cast<std::uint64_t>(::pthread_self())) +
                        " (modules/zq-collect/tests/console_log_test.cpp:"),
              std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with("): through the front end\n")) << line;
}

} // namespace
} // namespace vantor::logging
