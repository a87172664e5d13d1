/*
 * Table-driven tests of the session argument walk, the server option parser and the readiness
 * printer. Each row gets a fresh string stream, and the test compares both the returned value and
 * the exact text written to that stream. A successful parse must write nothing, so any stray
 * output fails the row.
 */
#include "zq-collect/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace halprof::cli {
namespace {

using strings_t = std::vector<std::string>;

TEST(command_line, walk)
{
    struct case_t {
        strings_t arguments;
        session_config_t config;
        bool verbose;
    };
    // Each expected configuration holds exactly one tool, "perf", even when no arguments were
    // gathered for it.
    const auto perf = [](strings_t arguments) { return std::vector<tool_config_t>{{"perf", std::move(arguments)}}; };
    // Beyond the cases noted below, the rows fix that a repeated directory option takes the last
    // value ("a", then "b"), that a trailing -A leaves the workload unset, and that no arguments
    // at all still parse, with no directory.
    const case_t cases[] = {
        {{"-d", "out", "-w", "topdown", "-A", "./app", "x", "y"},
         {"out", launch_workload_t{"./app", {"x", "y"}}, perf({"topdown"}), std::nullopt},
         false},
        // After -A everything is the workload's.
        {{"-d", "out", "-A", "./app", "-v"},
         {"out", launch_workload_t{"./app", {"-v"}}, perf({}), std::nullopt},
         false},
        // -w empties what was gathered before it.
        {{"-d", "out", "--foo", "-w", "topdown", "--bar", "-A", "./app"},
         {"out", launch_workload_t{"./app", {}}, perf({"topdown", "--bar"}), std::nullopt},
         false},
        {{"--verbose", "--binaries", "/opt/t", "--directory", "a", "-d", "b", "-A"},
         {"b", std::monostate{}, perf({}), "/opt/t"},
         true},
        // The help's spelling; -p, --port, -f, --format and server
        // are the tool's here.
        {{"--project-directory", "p", "server", "-p", "9000", "--port", "-f", "--format", "-v"},
         {"p", std::monostate{}, perf({"server", "-p", "9000", "--port", "-f", "--format"}), std::nullopt},
         true},
        {{}, {std::nullopt, std::monostate{}, perf({}), std::nullopt}, false},
    };
    for (const case_t& c : cases) {
        std::ostringstream out;
        const auto parsed = parse_command_line(c.arguments, out);
        // Fatal, because the lines below dereference the result. The argument count helps to tell
        // which row failed.
        ASSERT_TRUE(parsed.has_value()) << c.arguments.size();
        EXPECT_EQ(parsed->config, c.config);
        EXPECT_EQ(parsed->verbose, c.verbose);
        EXPECT_EQ(out.str(), "");
    }
}

// The first problem ends the walk, and its message is the only output. In "-w -x -d" the word
// after -w starts with a dash and is refused, so the missing directory is never reported. Help
// also yields no value, with its text as the message.
TEST(command_line, failures_stop_the_walk)
{
    const std::pair<strings_t, std::string> cases[] = {
        {{"-d"}, "Directory argument is missing. Please provide a directory with -d.\n"},
        {{"-d", "-v"}, "Directory argument is missing. Please provide a directory with -d.\n"},
        {{"-w", "-x", "-d"}, "Workflow argument is missing. Please provide a workflow.\n"},
        {{"-v", "-b"},
         "zq-cli-tools directory argument is missing. Please point to the directory containing these "
         "files with -b\n"},
        {{"-h", "-d"}, help_text() + "\n"},
        {{"--help"}, help_text() + "\n"},
    };
    for (const auto& [arguments, message] : cases) {
        std::ostringstream out;
        EXPECT_FALSE(parse_command_line(arguments, out).has_value());
        EXPECT_EQ(out.str(), message);
    }
}

TEST(command_line, server_options)
{
    struct case_t {
        strings_t arguments;
        std::optional<server_options_t> parsed;
    };
    // The defaults mirror a run without options: the loopback address, not marked as given by the
    // user.
    const auto listen = [](std::uint16_t port, std::string address = "127.0.0.1", bool given = false) {
        return std::optional<server_options_t>(server_options_t{port, std::move(address), given});
    };
    // The port must be a whole decimal number within 16 bits: 65535 passes and 65536 does not.
    // 4294967296 is 2^32, which would become 0 if cut to 32 bits, so it checks that large values
    // are refused, not wrapped. The last -p wins, and unrelated options such as -v are passed
    // over.
    const case_t cases[] = {
        {{}, listen(8081)},
        {{"-p", "9000", "-p", "9001"}, listen(9001)},
        {{"--port", "0"}, listen(0)},
        {{"-p", "65535", "-v", "-h"}, listen(65535)},
        {{"-a", "0.0.0.0", "-p", "1"}, listen(1, "0.0.0.0", true)},
        {{"--address", "10.1.2.3"}, listen(8081, "10.1.2.3", true)},
        {{"-p", "65536"}, std::nullopt},
        {{"-p", "8081x"}, std::nullopt},
        {{"-p", "-1"}, std::nullopt},
        {{"-p", "4294967296"}, std::nullopt},
        {{"-p", " 80"}, std::nullopt},
        {{"-p"}, std::nullopt},
        {{"-a", "::1"}, std::nullopt},
        {{"-a", "1.2.3"}, std::nullopt},
        {{"-a"}, std::nullopt},
    };
    for (const case_t& c : cases) {
        std::ostringstream out;
        const auto parsed = parse_server_options(c.arguments, out);
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << out.str();
        if (parsed) {
            EXPECT_EQ(parsed->port, c.parsed->port);
            EXPECT_EQ(parsed->address, c.parsed->address);
            EXPECT_EQ(parsed->address_given, c.parsed->address_given);
            EXPECT_EQ(out.str(), "");
        } else {
            // The expected message is chosen by the presence of "-a", so a failing row may hold
            // only one kind of mistake, and a bad address must use the short spelling.
            const bool address = std::find(c.arguments.begin(), c.arguments.end(), "-a") != c.arguments.end();
            EXPECT_EQ(out.str(), address ? "Please enter a valid server address.\n"
                                         : "Please enter a valid server port number.\n");
        }
    }
    EXPECT_TRUE(is_loopback_address("127.0.0.1"));
    EXPECT_TRUE(is_loopback_address("127.1.2.3"));
    EXPECT_FALSE(is_loopback_address("0.0.0.0"));
    EXPECT_FALSE(is_loopback_address("10.0.0.1"));
}

TEST(command_line, readiness_report)
{
    using tools::readiness_result_t;
    const std::string head = "The following problems where detected when preparing the profiling session:\n\n";
    const std::string ended = "Profiling session ended. Output is located under \"out\"\n";
    struct case_t {
        readiness_result_t result;
        std::string out;
        int status;
    };
    // A result is the overall status followed by the tools, each with name, status and findings as
    // level and text. Overall status 0 hides all findings. Otherwise each tool gets a status line,
    // even without findings, and 9 stands for a status outside the known ones. The last number is
    // the expected return value, 1 when the session is stopped.
    const case_t cases[] = {
        {{0, {{"perf", 0, {{2, "ignored while the overall status is 0"}}}}}, ended, 0},
        {{1, {{"perf", 1, {{1, "w"}, {0, "i"}}}}},
         head + "The [perf] tool reported status: Warning\nw\n\ni\n\n" + ended,
         0},
        {{2, {{"a", 0, {}}, {"perf", 2, {{2, "e"}}}, {"b", 9, {}}}},
         head + "The [a] tool reported status: OK\nThe [perf] tool reported status: Error\ne\n\n"
                "The [b] tool reported status: Unknown\nProfiling session stopped because errors were detected.\n",
         1},
        // An error status without an error finding does not stop the run.
        {{2, {{"perf", 2, {{1, "w"}}}}}, head + "The [perf] tool reported status: Error\nw\n\n" + ended, 0},
    };
    for (const case_t& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(print_readiness_result(c.result, "out", out), c.status);
        EXPECT_EQ(out.str(), c.out);
    }
}

} // namespace
} // namespace halprof::cli
