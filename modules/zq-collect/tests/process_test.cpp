/*
 * Runs real shell commands and small programs through the process builder and checks what reaches
 * the event handler: lines, exit codes, launch failures and the effects of stopping a child. A
 * builder launches with a handler and returns a handle; events then arrive while the io_context is
 * being turned, which the tests do with run_until. Handler and io_context have to outlive the
 * handle. The later tests put the log-writing handler in the same place and check its file and its
 * completion callback.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.hpp"
#include "core/binary_file_sink.hpp"
#include "core/logging/logging.hpp"
#include "recording_log_sink.hpp"
#include "zq-collect/process/boost_process_builder.hpp"
#include "zq-collect/process/log_writing_event_handler.hpp"

namespace halprof::process {
namespace {

using namespace std::chrono_literals;
using halprof::testing::children_named;
using halprof::testing::live_members_of_group;
using halprof::testing::read_text_file;
using halprof::testing::recording_event_handler_t;
using halprof::testing::run_until;
using halprof::testing::temporary_directory_t;

struct shell_t {
    // handle is declared last and so is destroyed first, while the handler and the io_context that
    // it works with still exist.
    boost::asio::io_context io_context;
    boost_process_builder_factory_t factory{io_context};
    recording_event_handler_t handler;
    std::unique_ptr<process_handle_t> handle;

    void start(const std::string& script)
    {
        auto builder = factory.create_builder();
        builder->set_executable("/bin/sh").add_option("-c", script);
        handle = builder->launch(handler);
        // A fatal assertion in a helper leaves only the helper, so the test itself goes on after a
        // failed launch.
        ASSERT_NE(handle, nullptr);
    }

    // Returns false when the time runs out, so callers wrap it in an assertion, or expect false
    // where the child should still be running.
    bool run_to_exit(std::chrono::milliseconds timeout = 10s)
    {
        return run_until(
            io_context, [this] { return handler.exited(); }, timeout);
    }

    // The first standard-output line, which the scripts below use for $$.
    pid_t first_line_pid()
    {
        EXPECT_TRUE(run_until(io_context, [this] { return !handler.lines("out:").empty(); }));
        // "$$" is the shell's own process id. It remains valid after "exec", which replaces the
        // program but keeps the process, and it serves as the group id in the group tests.
        return static_cast<pid_t>(std::stol(handler.lines("out:").front()));
    }
};

TEST(child_process, lines_and_exit_in_order)
{
    struct case_t {
        std::string script;
        // Events read "out:" or "err:" plus the line, and "exit:" plus the error value and exit
        // code. A child ended by a signal reports the signal's number as its code: 15 for TERM, 9
        // for KILL.
        std::vector<std::string> events;
    };
    const case_t cases[] = {
        // A fragment after the last '\n' is never delivered.
        {"printf 'a\\n\\nfrag'; exit 3", {"out:a", "out:", "exit:0:3"}},
        {"printf 'x\\r\\n'", {"out:x\r", "exit:0:0"}},
        {"echo e >&2; exit 0", {"err:e", "exit:0:0"}},
        {"kill -TERM $$", {"exit:0:15"}},
        {"kill -KILL $$", {"exit:0:9"}},
        // Standard output closed early: the exit is reported only once the
        // child has exited.
        {"exec 1>&-; sleep 0.2; echo later >&2", {"err:later", "exit:0:0"}},
        // A descendant holding the inherited output delays the exit report
        // until it closes it.
        {"(sleep 0.3; echo late) & exit 5", {"out:late", "exit:0:5"}},
    };
    for (const auto& c : cases) {
        shell_t shell;
        shell.start(c.script);
        ASSERT_TRUE(shell.run_to_exit()) << c.script;
        // Comparing the whole sequence also proves that the exit comes last and once. No script
        // writes to both streams, whose relative order would not be fixed.
        EXPECT_EQ(shell.handler.events(), c.events) << c.script;
    }
}

TEST(child_process, long_lines_and_many_lines)
{
    shell_t shell;
    // Writes one line of 300000 characters, far more than a pipe normally holds at once, so it has
    // to be put together from many reads. The 20000 numbers after it make 20001 lines, and line i
    // holds the number i.
    shell.start("head -c 300000 /dev/zero | tr '\\0' 'x'; echo; seq 1 20000");
    ASSERT_TRUE(shell.run_to_exit());
    const auto lines = shell.handler.lines("out:");
    ASSERT_EQ(lines.size(), 20001u);
    EXPECT_EQ(lines[0], std::string(300000, 'x'));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i], std::to_string(i));
    }
}

TEST(child_process, stopped_child_is_waited_for_again)
{
    shell_t shell;
    shell.start("echo $$; kill -STOP $$; exit 4");
    const pid_t pid = shell.first_line_pid();
    // A stopped child has changed state but not ended. The 300 ms of silence show that the stop is
    // not mistaken for an exit; after SIGCONT the real code, 4, must still arrive.
    EXPECT_FALSE(run_until(
        shell.io_context, [&] { return shell.handler.exited(); }, 300ms));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(shell.run_to_exit());
    EXPECT_EQ(shell.handler.events().back(), "exit:0:4");
}

TEST(child_process, forced_exit_reaps_before_returning)
{
    shell_t shell;
    shell.start("echo $$; exec sleep 100");
    const pid_t pid = shell.first_line_pid();
    // No loop is turned between this call and the check, so the child must have been collected
    // inside request_exit. A zombie would still have its folder under /proc.
    shell.handle->request_exit(true);
    // Reaped: the process id is free again, and no zombie is left.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    ASSERT_TRUE(shell.run_to_exit());
    // With the child already collected, the wait finds nothing to wait for, so the handler gets
    // ECHILD and -1 instead of signal 9.
    EXPECT_EQ(shell.handler.events().back(), "exit:" + std::to_string(ECHILD) + ":-1");
    EXPECT_EQ(shell.handler.exit_error().category(), boost::system::system_category());
}

TEST(child_process, request_exit_without_force_terminates)
{
    shell_t shell;
    shell.start("echo $$; exec sleep 100");
    // Waiting for the first line makes sure that the script is running before it is told to stop.
    shell.first_line_pid();
    shell.handle->request_exit(false);
    ASSERT_TRUE(shell.run_to_exit());
    // Unlike the forced stop, this leaves the child to be collected by the normal wait, so the
    // signal, 15 for SIGTERM, is seen.
    EXPECT_EQ(shell.handler.events().back(), "exit:0:15");

    // Once the child has been waited for, only the request is logged.
    const vantor::testing::recording_log_sink_t sink;
    shell.handle->request_exit(false);
    shell.handle->request_exit(true);
    const auto records = sink.records();
    // One record for each of the two requests, and nothing about signals sent or failed. The sink
    // was created after the exit, so earlier messages are not counted.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "Requesting process exit");
    EXPECT_EQ(records[0].level, vantor::logging::log_level_t::debug);
}

// A forced stop reaches what the child started, whose copies of the
// output pipes would otherwise hold back the exit report.
TEST(child_process, forced_exit_kills_the_process_group)
{
    shell_t shell;
    // The "wait" keeps the shell alive beside its background sleep, so the group has two members.
    shell.start("echo $$; sleep 100 & wait");
    const pid_t group = shell.first_line_pid();
    // Both processes must exist before the stop; otherwise the shell could die before it has
    // started the sleep, and the test would prove nothing.
    ASSERT_TRUE(run_until(shell.io_context, [&] { return live_members_of_group(group).size() == 2; }));
    const auto requested = std::chrono::steady_clock::now();
    shell.handle->request_exit(true);
    ASSERT_TRUE(shell.run_to_exit(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - requested, 1s);
    // The sleep is a grandchild, which this process cannot wait for, so its end is given a short
    // time instead of being expected at once.
    EXPECT_TRUE(run_until(
        shell.io_context, [&] { return live_members_of_group(group).empty(); }, 1s));
}

TEST(child_process, destroying_a_running_handle_kills_the_group)
{
    shell_t shell;
    shell.start("echo $$; sleep 100 & wait");
    const pid_t group = shell.first_line_pid();
    ASSERT_TRUE(run_until(shell.io_context, [&] { return live_members_of_group(group).size() == 2; }));
    // Dropping the handle without any request must have the same effect on the group as a forced
    // stop.
    shell.handle.reset();
    EXPECT_TRUE(run_until(
        shell.io_context, [&] { return live_members_of_group(group).empty(); }, 1s));
    // Nothing reaches the handler once the handle is gone.
    shell.io_context.restart();
    shell.io_context.run_for(100ms);
    EXPECT_FALSE(shell.handler.exited());
}

// The child inherits no descriptor of the agent's, even one opened
// without close-on-exec.
TEST(child_process, child_sees_only_standard_descriptors)
{
    temporary_directory_t directory;
    // An open file belonging to the program itself, next to the one opened by hand below, so both
    // kinds are checked.
    vantor::binary_file_sink_t sink(directory / "log");
    const int inheritable = ::open((directory / "plain").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(inheritable, 0);

    shell_t shell;
    auto builder = shell.factory.create_builder();
    // Started directly, without a shell that might open descriptors of its own and blur the
    // result.
    builder->set_executable("/bin/sleep").add_argument("100");
    shell.handle = builder->launch(shell.handler);
    // The child carries the name "sleep" only after exec, so its descriptors are read once those
    // marked close-on-exec are gone.
    ASSERT_TRUE(run_until(shell.io_context, [] { return children_named("sleep").size() == 1; }));
    const pid_t pid = children_named("sleep").front();
    std::set<std::string> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        descriptors.insert(entry.path().filename().string());
    }
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    ::close(inheritable);
    shell.handle->request_exit(true);
    ASSERT_TRUE(shell.run_to_exit());
}

TEST(child_process, missing_executable_fails_before_the_log_line)
{
    const vantor::testing::recording_log_sink_t sink;
    boost::asio::io_context io_context;
    boost_process_builder_factory_t factory(io_context);

    // Notes how many log records exist at the moment of failure. Zero there and one afterwards
    // proves that the callback runs before the message is logged.
    struct handler_t final : process_event_handler_t {
        explicit handler_t(const vantor::testing::recording_log_sink_t& sink) : sink(sink) {}
        void on_launch_failed(const boost::system::error_code& error) override
        {
            failures.push_back(error);
            records_at_failure = sink.records().size();
        }
        void on_stdout_line(std::string_view) override { ++other_calls; }
        void on_stderr_line(std::string_view) override { ++other_calls; }
        void on_exit(const boost::system::error_code&, std::int32_t) override { ++other_calls; }
        const vantor::testing::recording_log_sink_t& sink;
        std::vector<boost::system::error_code> failures;
        std::size_t records_at_failure = 0;
        int other_calls = 0;
    } handler(sink);

    auto builder = factory.create_builder();
    // The quote and the ampersand test how the path is escaped in the log: an "&" is put before
    // each, so x"&y comes out as x&"&&y.
    builder->set_executable("/nope/x\"&y");
    EXPECT_EQ(builder->launch(handler), nullptr);
    ASSERT_EQ(handler.failures.size(), 1u);
    EXPECT_EQ(handler.failures[0], boost::system::error_code(ENOENT, boost::system::generic_category()));
    EXPECT_EQ(handler.records_at_failure, 0u);
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Executable file missing: \"/nope/x&\"&&y\"");
    EXPECT_EQ(records[0].level, vantor::logging::log_level_t::error);
    // Gives late events time to arrive; a failed launch must produce no lines and no exit.
    io_context.run_for(50ms);
    EXPECT_EQ(handler.other_calls, 0);
}

TEST(child_process, program_that_cannot_execute_throws_and_leaves_no_child)
{
    temporary_directory_t directory;
    halprof::testing::write_text_file(directory / "not-executable", "#!/bin/sh\n");
    // The file exists but has no execute permission, so it gets past the check for a missing file
    // and fails when it is executed. That case throws instead of calling on_launch_failed.
    std::filesystem::permissions(directory / "not-executable", std::filesystem::perms::owner_read);
    boost::asio::io_context io_context;
    boost_process_builder_factory_t factory(io_context);
    recording_event_handler_t handler;
    auto builder = factory.create_builder();
    builder->set_executable((directory / "not-executable").string());
    try {
        builder->launch(handler);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& failure) {
        EXPECT_TRUE(std::string(failure.what()).starts_with("default_launcher: ")) << failure.what();
        EXPECT_EQ(failure.code().value(), EACCES);
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1); // reaped: no child of ours is left
    io_context.run_for(50ms);
    // The exception is the sole report: the handler hears nothing, even after the loop has been
    // turned.
    EXPECT_TRUE(handler.events().empty());
}

TEST(child_process, executable_found_through_path)
{
    boost::asio::io_context io_context;
    boost_process_builder_t builder(io_context);
    // A bare name is looked up in PATH as soon as it is set. A full path, or a name that is not
    // found, is kept as given.
    builder.set_executable("sh");
    EXPECT_TRUE(builder.executable() == "/usr/bin/sh" || builder.executable() == "/bin/sh") << builder.executable();
    builder.set_executable("/bin/sh");
    EXPECT_EQ(builder.executable(), "/bin/sh");
    builder.set_executable("no-such-program-here");
    EXPECT_EQ(builder.executable(), "no-such-program-here");

    // Without PATH a bare name stays as given and is looked for in the
    // working directory.
    const std::string path = std::getenv("PATH");
    ::unsetenv("PATH");
    // The lookup happens in this call, so PATH can be put back right after it without changing
    // what the builder holds.
    builder.set_executable("sh");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(builder.executable(), "sh");
    recording_event_handler_t handler;
    // PATH is set again by now, yet the launch fails with ENOENT (2): the name is not searched for
    // a second time.
    EXPECT_EQ(builder.launch(handler), nullptr);
    EXPECT_EQ(handler.events(), std::vector<std::string>{"launch_failed:2"});
}

TEST(child_process, arguments_reach_the_child_unchanged)
{
    shell_t shell;
    auto builder = shell.factory.create_builder();
    // After "-c" and the script, the shell takes the next argument as $0, so "zero" is missing
    // from the output. add_option passes its name and value as two separate arguments, the empty
    // argument survives, and the byte 0xff arrives unrepaired.
    builder->set_executable("/bin/sh")
        .add_option("-c", "for a in \"$@\"; do echo \"[$a]\"; done")
        .add_argument("zero")
        .add_argument("")
        .add_option("two words", "\xff");
    shell.handle = builder->launch(shell.handler);
    ASSERT_TRUE(shell.run_to_exit());
    EXPECT_EQ(shell.handler.lines("out:"), (std::vector<std::string>{"[]", "[two words]", "[\xff]"}));
}

TEST(log_writing_event_handler, writes_both_streams_and_completes_once)
{
    temporary_directory_t directory;
    boost::asio::io_context io_context;
    boost_process_builder_factory_t factory(io_context);
    log_writing_event_handler_t handler(directory / "capture_log.txt");
    std::vector<std::pair<boost::system::error_code, std::int32_t>> results;
    // Attached before the launch, though the last lines of the next test show that a late one
    // works too.
    handler.set_completion(
        [&](boost::system::error_code error, std::int32_t exit_code) { results.emplace_back(error, exit_code); });
    auto builder = factory.create_builder();
    builder->set_executable("/bin/sh").add_option("-c", "echo one; echo two >&2; sleep 0.1; echo three; exit 7");
    auto handle = builder->launch(handler);
    ASSERT_TRUE(run_until(io_context, [&] { return !results.empty(); }));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, boost::system::error_code());
    EXPECT_EQ(results[0].second, 7);
    // The two streams are separate pipes, so only each stream's own order is
    // kept: "two" may land anywhere among the standard output's lines.
    std::string log = read_text_file(directory / "capture_log.txt");
    const auto two = log.find("two\n");
    ASSERT_NE(two, std::string::npos) << log;
    // Removes the 4 characters of "two\n" wherever they landed; what is left must be standard
    // output in its own order.
    log.erase(two, 4);
    EXPECT_EQ(log, "one\nthree\n");
    // Mode 0644: the owner may write, everyone may read.
    EXPECT_EQ(std::filesystem::status(directory / "capture_log.txt").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST(log_writing_event_handler, launch_failure_completes_with_minus_one)
{
    temporary_directory_t directory;
    boost::asio::io_context io_context;
    boost_process_builder_factory_t factory(io_context);
    log_writing_event_handler_t handler(directory / "log");
    int calls = 0;
    handler.set_completion([&](boost::system::error_code error, std::int32_t exit_code) {
        ++calls;
        EXPECT_EQ(error, boost::system::error_code(ENOENT, boost::system::generic_category()));
        EXPECT_EQ(exit_code, -1);
    });
    auto builder = factory.create_builder();
    builder->set_executable("/nope");
    EXPECT_EQ(builder->launch(handler), nullptr);
    // The failure completes inside launch, with no turn of the loop. Later the second completion
    // runs within set_completion and brings the count to 2.
    EXPECT_EQ(calls, 1);
    // A completion attached late gets the stored result at once.
    handler.set_completion([&](boost::system::error_code, std::int32_t exit_code) {
        ++calls;
        EXPECT_EQ(exit_code, -1);
    });
    EXPECT_EQ(calls, 2);
}

// A log that cannot be written (a full disk) costs the log, not the run, and
// nothing escapes into the event loop.
TEST(log_writing_event_handler, full_disk_drops_the_log_and_still_completes)
{
    const vantor::testing::recording_log_sink_t sink;
    boost::asio::io_context io_context;
    boost_process_builder_factory_t factory(io_context);
    // /dev/full can be opened, but writes to it fail for lack of space, so the handler is
    // constructed normally and fails only once it flushes lines.
    log_writing_event_handler_t handler("/dev/full");
    std::vector<std::int32_t> exit_codes;
    handler.set_completion([&](boost::system::error_code, std::int32_t exit_code) { exit_codes.push_back(exit_code); });
    auto builder = factory.create_builder();
    // About 589 kB of output, far more than a pipe normally holds. seq can finish with 0 only if
    // its output is still being read after the log has failed.
    builder->set_executable("/usr/bin/seq").add_argument("100000");
    auto handle = builder->launch(handler);
    ASSERT_TRUE(run_until(io_context, [&] { return !exit_codes.empty(); }));
    EXPECT_EQ(exit_codes, std::vector<std::int32_t>{0});
    std::size_t errors = 0;
    for (const auto& record : sink.records()) {
        errors += record.level == vantor::logging::log_level_t::error ? 1 : 0;
    }
    // One error for the whole run, however many lines follow the first failed write.
    EXPECT_EQ(errors, 1u);
}

TEST(log_writing_event_handler, unopenable_log_throws)
{
    try {
        // A log that cannot be opened is reported from the constructor, before there is any
        // process to start, and the message quotes the path.
        log_writing_event_handler_t handler("/nonexistent-folder/log");
        FAIL() << "no exception";
    } catch (const std::exception& failure) {
        EXPECT_TRUE(std::string(failure.what()).starts_with("Failed to open \"/nonexistent-folder/log\""))
            << failure.what();
    }
}

} // namespace
} // namespace halprof::process
