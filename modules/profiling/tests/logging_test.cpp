/*
 * Checks the path of a log record from the streamed parts, through a dispatcher, to its sinks.
 * Recording sinks show the exact lines that arrive, and captured standard output shows what the
 * process-wide dispatcher prints.
 */
#include "profiling/common/Logging.hpp"

#include <gtest/gtest.h>

#include "captured_stdout.hpp"

namespace kov::pipe {
namespace {

class recording_sink_t final : public LogSink {
public:
    std::vector<std::string> lines;
    void WriteLine(const std::string& text) override { lines.push_back(text); }
};

// Values outside 0 to 5, here 6 and -1, fall back to "Log".
TEST(pipe_logging, level_names)
{
    const std::vector<std::pair<int, std::string_view>> cases{
        {0, "Trace"}, {1, "Debug"}, {2, "Info"}, {3, "Warning"}, {4, "Error"}, {5, "Fatal"}, {6, "Log"}, {-1, "Log"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(LevelName(static_cast<LogLevel>(value)), name) << value;
    }
}

// All parts of one chain arrive as a single line, and each sink gets the same one. The largest
// 64-bit value shows that numbers are printed unsigned and at full width.
TEST(pipe_logging, record_is_level_name_then_parts)
{
    const auto first = std::make_shared<recording_sink_t>();
    const auto second = std::make_shared<recording_sink_t>();
    const LogDispatcher dispatcher({first, second}, true);
    {
        LogRecord(dispatcher, LogLevel::Warning)
            << "count " << std::uint64_t{18446744073709551615u} << "/" << std::uint32_t{7};
    }
    const std::vector<std::string> expected{"Warning: count 18446744073709551615/7"};
    EXPECT_EQ(first->lines, expected);
    EXPECT_EQ(second->lines, expected);
}

TEST(pipe_logging, disabled_dispatcher_and_empty_sink_list_write_nothing)
{
    const auto sink = std::make_shared<recording_sink_t>();
    const LogDispatcher disabled({sink}, false);
    LogRecord(disabled, LogLevel::Error) << "lost";
    EXPECT_TRUE(sink->lines.empty());

    // An enabled dispatcher without sinks must not fall back to standard output.
    testing::captured_stdout_t out;
    const LogDispatcher empty({}, true);
    LogRecord(empty, LogLevel::Error) << "nowhere";
    EXPECT_EQ(out.take(), "");
}

TEST(pipe_logging, process_dispatcher_writes_lines_to_standard_output)
{
    testing::captured_stdout_t out;
    LogRecord(GetLogDispatcher(), LogLevel::Error)
        << "Decode of timeline message type [" << 3u << "] at offset [" << 48u << "] failed";
    LogRecord(GetLogDispatcher(), LogLevel::Info) << "second";
    EXPECT_EQ(out.take(), "Error: Decode of timeline message type [3] at offset [48] failed\nInfo: second\n");
    // Repeated calls return the same object, not a fresh dispatcher.
    EXPECT_EQ(&GetLogDispatcher(), &GetLogDispatcher());
}

} // namespace
} // namespace kov::pipe
