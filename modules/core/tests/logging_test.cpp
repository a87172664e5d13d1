/*
 * Exercises the logging front end by swapping the process-wide sink and looking at what reaches
 * it. Stream records, printf records and the sink exchange are tested through a recording sink or
 * a local one, and the earlier sink is put back before a test ends. Around that sit checks of the
 * pieces a record is built from: source names cut to the build root, tick conversion, severity
 * mapping and the two printf-style formatters. Since the sink is global, these tests must not log
 * from several tests at the same time.
 */
#include "core/logging/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <clocale>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/source_location.hpp"
#include "core/string_printf.hpp"
#include "logging/absl_log_adapter.hpp"
#include "recording_log_sink.hpp"

namespace vantor {
namespace {

using logging::log_level_t;
using testing::recording_log_sink_t;

// Compared with names the compiler records for this source, so it has to change whenever the file
// is moved or renamed.
constexpr std::string_view this_file = "modules/core/tests/logging_test.cpp";

TEST(build_root, removes_the_root_or_a_parent_prefix)
{
    struct case_t {
        std::string_view name;
        std::string_view expected;
    };
    // The root is removed only together with the separator after it: "C:\b\src\" becomes empty,
    // while "C:\b\src" stays whole. Either slash matches the other, but letters must match
    // exactly. A leading ".." also goes only with its separator, and "./" is kept.
    const case_t cases[] = {
        {"C:\\b\\src\\modules/x.cpp", "modules/x.cpp"},
        {"C:\\b/src/modules/x.cpp", "modules/x.cpp"}, // mixed separators
        {"C:/b/src/modules/x.cpp", "modules/x.cpp"},
        {"c:\\b\\src\\modules/x.cpp", "c:\\b\\src\\modules/x.cpp"}, // letters compare case-sensitively
        {"C:\\B\\src\\modules/x.cpp", "C:\\B\\src\\modules/x.cpp"},
        {"C:\\b\\sRc\\modules/x.cpp", "C:\\b\\sRc\\modules/x.cpp"},
        {"C:\\b\\src", "C:\\b\\src"}, // shorter than the root
        {"C:\\b\\src\\", ""},
        {"../modules/x.cpp", "modules/x.cpp"},
        {"..\\modules\\x.cpp", "modules\\x.cpp"},
        {"./modules/x.cpp", "./modules/x.cpp"},
        {"..", ".."},
        {"modules/x.cpp", "modules/x.cpp"},
    };
    for (const auto& c : cases) {
        // The name is passed with its length, and the line number 7 must come through whether or
        // not a prefix was cut.
        const source_location_t location(c.name.data(), c.name.size(), 7);
        EXPECT_EQ(location.file_name(), c.expected) << c.name;
        EXPECT_EQ(location.line, 7);
    }
}

TEST(build_root, compiled_names_are_relative_to_the_source_root)
{
    // Being constexpr, the location is worked out at compile time, so the static_assert below can
    // test it.
    constexpr source_location_t here = VANTOR_CURRENT_LOCATION();
    static_assert(here.line > 0);
    EXPECT_EQ(here.file_name(), this_file);
    EXPECT_EQ(source_location_t::current().file_name(), this_file);
}

TEST(logging, stream_records_below_the_minimum_level_format_nothing)
{
    struct case_t {
        log_level_t level;
        bool delivered;
    };
    // Warning is the lowest level that a stream record passes; the four levels before it are
    // dropped.
    const case_t cases[] = {
        {log_level_t::trace, false}, {log_level_t::debug, false},  {log_level_t::plain, false},
        {log_level_t::info, false},  {log_level_t::warning, true}, {log_level_t::error, true},
        {log_level_t::fatal, true},
    };
    for (const auto& c : cases) {
        // A new recorder for each case keeps the record count at 0 or 1.
        const recording_log_sink_t sink;
        int evaluated = 0;
        // Counts its own calls. A dropped record must leave the count at 0, so the streamed
        // operands are not evaluated at all; callers cannot rely on side effects inside a log
        // statement.
        const auto operand = [&evaluated] { return ++evaluated; };
        VANTOR_LOG_AT(c.level) << "value " << operand();
        const auto records = sink.records();
        ASSERT_EQ(records.size(), c.delivered ? 1u : 0u) << static_cast<int>(c.level);
        EXPECT_EQ(evaluated, c.delivered ? 1 : 0);
        if (c.delivered) {
            EXPECT_EQ(records[0].level, c.level);
            EXPECT_EQ(records[0].text, "value 1");
            EXPECT_TRUE(records[0].zero_terminated);
        }
    }
}

TEST(logging, a_record_carries_location_thread_and_steady_time)
{
    const recording_log_sink_t sink;
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    // The log statement must stay on the line directly after this one, or the expected number is
    // wrong. The two clock readings around it bound the record's timestamp from both sides.
    const int line = __LINE__ + 1;
    VANTOR_LOG(error) << "boom";
    const auto after = std::chrono::steady_clock::now().time_since_epoch();
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file, this_file);
    EXPECT_EQ(records[0].line, line);
    // The expected id is the kernel's thread id from gettid, not a pthread handle.
    EXPECT_EQ(records[0].thread_id, static_cast<std::uint64_t>(::gettid()));
    EXPECT_GE(records[0].timestamp_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
    EXPECT_LE(records[0].timestamp_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(after).count());
}

TEST(logging, stream_records_print_values_in_their_stream_forms)
{
    const recording_log_sink_t sink;
    // 13 is the length of "modules/a.cpp"; 42 is the line, printed after the colon.
    const source_location_t where("modules/a.cpp", 13, 42);
    // Both error codes print as category:value, with 2 being ENOENT. Boost quotes a path and puts
    // & before each inner quote. Without boolalpha true prints as 1, and std::hex stays in force
    // for the 255 after it, giving ff.
    VANTOR_LOG(warning) << "s=" << std::string("str") << ' ' << std::string_view("view") << ' ' << -5 << ' ' << 7u
                        << ' ' << std::make_error_code(std::errc::no_such_file_or_directory) << ' '
                        << boost::system::error_code(2, boost::system::generic_category()) << ' '
                        << boost::filesystem::path("a \"b\"") << ' ' << where << ' ' << true << ' ' << std::hex << 255;
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "s=str view -5 7 generic:2 generic:2 \"a &\"b&\"\" modules/a.cpp:42 1 ff");
}

TEST(logging, printf_records_reach_the_sink_at_every_level)
{
    // Debug and trace lie below the level at which stream records start to be delivered, yet both
    // printf records arrive. The second formats to an empty text and still counts as a record,
    // unlike one whose formatting fails.
    const recording_log_sink_t sink;
    VANTOR_LOG_PRINTF(debug, "%d frames in %s", 3, "file");
    logging::log_printf(log_level_t::trace, source_location_t::current(), "%s", "");
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log_level_t::debug);
    EXPECT_EQ(records[0].text, "3 frames in file");
    EXPECT_TRUE(records[0].zero_terminated);
    EXPECT_EQ(records[0].file, this_file);
    EXPECT_EQ(records[1].text, "");
}

// In the C locale a non-ASCII wide character cannot be converted, so printf
// reports an encoding error: the formatters then produce nothing.
constexpr const wchar_t* unconvertible = L"\u00e9";

TEST(logging, printf_record_whose_format_fails_logs_nothing)
{
    // The encoding error depends on the C locale; in a UTF-8 locale the character would convert
    // and a record would appear.
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    const recording_log_sink_t sink;
    VANTOR_LOG_PRINTF(error, "%ls", unconvertible);
    EXPECT_TRUE(sink.records().empty());
}

TEST(logging, without_a_sink_logging_does_nothing)
{
    // Fatal is used because it passes the stream threshold, so only the missing sink can drop the
    // record. The last exchange restores the earlier sink and, by returning null, shows that
    // logging installed none of its own.
    logging::log_sink_t* const previous = logging::set_global_sink(nullptr);
    EXPECT_NO_THROW(VANTOR_LOG(fatal) << "dropped");
    EXPECT_NO_THROW(VANTOR_LOG_PRINTF(fatal, "dropped %d", 1));
    EXPECT_EQ(logging::set_global_sink(previous), nullptr);
}

TEST(logging, a_throwing_sink_does_not_escape_a_stream_record)
{
    // Lives on the stack, so it has to be taken out of the global slot before the test returns;
    // the final exchange does that and checks that it was still installed.
    struct throwing_sink_t final : logging::log_sink_t {
        void flush() override {}
        void write(std::uint64_t, log_level_t, const std::int64_t&, const source_location_t&, const char*,
                   std::uint64_t) override
        {
            throw std::runtime_error("sink failed");
        }
    } sink;
    logging::log_sink_t* const previous = logging::set_global_sink(&sink);
    EXPECT_NO_THROW(VANTOR_LOG(error) << "lost");
    EXPECT_EQ(logging::set_global_sink(previous), &sink);
}

TEST(logging, set_global_sink_returns_the_replaced_sink)
{
    // The inner recorder receives records only during its own scope, and the outer one takes over
    // again afterwards. The count of 1 also shows that "inner" was not passed on to the outer
    // recorder.
    const recording_log_sink_t outer;
    {
        const recording_log_sink_t inner;
        VANTOR_LOG(warning) << "inner";
    }
    VANTOR_LOG(warning) << "outer";
    ASSERT_EQ(outer.records().size(), 1u);
    EXPECT_EQ(outer.records()[0].text, "outer");
}

TEST(logging, tick_counts_convert_to_nanoseconds_without_overflow)
{
    struct case_t {
        std::int64_t ticks;
        std::int64_t frequency;
        std::int64_t expected;
    };
    // First row: 36'000'000 ticks at 24'000'000 per second are one whole second and 12'000'000
    // ticks left over, which make 500'000'000 ns more. In the last row the result, 9 * 10^18,
    // still fits 64 signed bits although the direct product would not.
    const case_t cases[] = {
        {36'000'000, 24'000'000, 1'500'000'000},
        {7, 10'000'000, 700},
        {1'000'000'007, 1'000'000'000, 1'000'000'007},
        // ticks * 10^9 would overflow 64 bits; the split form does not.
        {90'000'000'000'000'000, 10'000'000, 9'000'000'000'000'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::ticks_to_nanoseconds(c.ticks, c.frequency), c.expected) << c.ticks << " @ " << c.frequency;
    }
}

TEST(logging, abseil_severities_map_to_levels)
{
    // Severities outside 0 to 3, here -1 and 4, fall back to info.
    const std::pair<int, log_level_t> cases[] = {
        {0, log_level_t::info},  {1, log_level_t::warning}, {2, log_level_t::error},
        {3, log_level_t::fatal}, {-1, log_level_t::info},   {4, log_level_t::info},
    };
    for (const auto& [severity, level] : cases) {
        EXPECT_EQ(logging::level_from_absl_severity(severity), level) << severity;
    }
    EXPECT_EQ(logging::without_trailing_newline("text\n"), "text");
    EXPECT_EQ(logging::without_trailing_newline("text"), "text");
    EXPECT_EQ(logging::without_trailing_newline(""), "");
}

TEST(fixed_string, keeps_at_most_its_capacity_less_one)
{
    // The default capacity is 32 with the terminator included, so 31 characters remain. The length
    // tells what was kept, not what printf wanted: the 40-digit number reports 31. With a capacity
    // of 4, "0xabcd" is cut to "0xa".
    const auto five = format_fixed_string("%s", "abcde");
    EXPECT_EQ(five.view(), "abcde");
    EXPECT_EQ(five.length, 5u);

    const auto forty = format_fixed_string("%040d", 7);
    EXPECT_EQ(forty.length, 31u);
    EXPECT_EQ(forty.view(), std::string(31, '0'));
    EXPECT_EQ(forty.storage[31], '\0');

    const auto small = format_fixed_string<4>("0x%x", 0xabcdu);
    EXPECT_EQ(small.view(), "0xa");
    EXPECT_EQ(small.length, 3u);

    // A failed format gives an empty, still terminated string, so c_str() can be used without a
    // check.
    const auto failed = format_fixed_string("%ls", unconvertible);
    EXPECT_EQ(failed.length, 0u);
    EXPECT_STREQ(failed.c_str(), "");
}

TEST(string_printf, formats_into_a_string)
{
    EXPECT_EQ(string_printf("%d-%s", 7, "x"), "7-x");
    EXPECT_EQ(string_printf("%s", ""), "");
    // Here the result is not cut: 300 digits come back whole, unlike with the fixed-size
    // formatter. A format error and an empty result look the same to the caller.
    EXPECT_EQ(string_printf("%0300d", 1).size(), 300u);
    EXPECT_EQ(string_printf("%ls", unconvertible), "");
}

} // namespace
} // namespace vantor
