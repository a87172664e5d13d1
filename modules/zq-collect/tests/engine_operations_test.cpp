// The engine's three operations over a recording tool and a recording process
// layer: what each answers, when, and what it leaves in the engine.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_support.hpp"
#include "engine_support.hpp"
#include "recording_log_sink.hpp"
#include "zq-collect/profiling_engine.hpp"

namespace halprof {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using testing::recording_process_factory_t;
using testing::recording_tool_t;
using testing::run_until;
using testing::temporary_directory_t;
using tools::platform_probe_result_t;
using tools::readiness_result_t;
using tools::tool_readiness_t;

// What an engine reports before it has had a job. The empty text tells it apart from a new session
// job, whose text is "Not started".
const job_status_t not_started{job_state_t::not_started, ""};

// An engine with its collaborators, working in a temporary directory. The tool and the process
// layer only record, so a test moves a job along by running a kept completion or by calling a kept
// exit handler.
struct engine_fixture_t {
    explicit engine_fixture_t(bool with_perf = true)
    {
        if (with_perf) {
            auto fake = std::make_unique<recording_tool_t>();
            // The registry takes ownership on the next line, so the plain pointer is taken first.
            // It is valid as long as the registry is, and stays null when the fixture is made
            // without perf.
            tool = fake.get();
            registry.add("perf", std::move(fake));
        }
        std::filesystem::create_directory(directory / "bin");
        // An empty file is enough: the session wants the analyser to exist before launching it,
        // and the recording process layer never executes it.
        testing::write_text_file(directory / "bin" / "zq-analyze", "");
    }

    // Names both directories explicitly, so a session reads and writes inside the temporary
    // directory and the defaults based on the current directory do not apply.
    session_config_t config(workload_t workload = system_wide_workload_t{},
                            std::vector<tool_config_t> tools = {{"perf", {}}}) const
    {
        return {(directory / "out").string(), std::move(workload), std::move(tools), (directory / "bin").string()};
    }

    // Starts a session and runs its first step; the handler's error.
    error_code start(session_config_t session)
    {
        // The handler writes to this local through a reference, so it must not run after the
        // function has returned; the check below expects it to have run before the loop does.
        std::optional<error_code> answer;
        engine.async_start_session(std::move(session), [&](error_code error) { answer = error; });
        EXPECT_TRUE(answer.has_value()) << "answered at once";
        run_loop();
        // A missing answer has already been reported by the expectation above, so it is returned
        // as no error.
        return answer.value_or(error_code());
    }

    void run_loop()
    {
        // A context that has run out of work counts as stopped, and a later poll would return at
        // once without running anything. Restarting first lets a test call this repeatedly.
        io_context.restart();
        // Runs the handlers that are ready and returns without waiting, so a job that waits for
        // its tool does not block the test.
        io_context.poll();
    }

    // Asks the job itself. Going through take_progress_status would use up a final status that the
    // test may still want to see. With no job the default status is returned.
    job_status_t status() const { return engine.current_job() ? engine.current_job()->get_status() : job_status_t{}; }

    temporary_directory_t directory;
    boost::asio::io_context io_context;
    recording_process_factory_t factory;
    tools::tool_registry_t registry;
    recording_tool_t* tool = nullptr;
    // Declared last, so it is destroyed first, while the context, process layer and registry it
    // was built on still exist. The constructor adds the tool after this member has been built,
    // which works because the engine looks tools up when a job needs them.
    asio_profiling_engine_t engine{io_context, factory, registry};
};

// Follows one probe from launch to idle, with a second probe refused on the way. No event loop is
// run: the tool is called from within the request, and the answer is given from within the tool's
// completion.
TEST(platform_probe, answers_once_the_tool_has_and_ends_idle)
{
    engine_fixture_t fixture;
    std::vector<std::pair<error_code, platform_probe_result_t>> answers;
    // One handler serves both requests and adds to a list, so the order of the answers shows too:
    // the refusal comes first, although its request was made second.
    const auto answer = [&](error_code error, platform_probe_result_t result) {
        answers.emplace_back(error, std::move(result));
    };
    fixture.engine.async_probe_platform(answer);
    ASSERT_EQ(fixture.tool->calls, std::vector<std::string>{"probe_platform"});
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(fixture.engine.take_progress_status(), (job_status_t{job_state_t::in_progress, "Checking platform..."}));

    // Busy: refused with a failed result, the running probe untouched.
    fixture.engine.async_probe_platform(answer);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, operation_in_progress_error());
    // A refusal carries a default result, whose status is 2, so a caller that looks only at the
    // result still sees a failure.
    EXPECT_EQ(answers[0].second, platform_probe_result_t{});
    EXPECT_EQ(answers[0].second.status, 2);

    fixture.engine.stop_current_job(true);
    EXPECT_EQ(*fixture.tool->exit_requests, std::vector<bool>{true});

    platform_probe_result_t found;
    found.status = 0;
    found.os_type = "linux";
    // Runs the completion the recording tool kept. The stop before it only left a request with the
    // tool's instance; the job ends here, with the result the tool gives.
    fixture.tool->probe_completions.at(0)(error_code(), found);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].second, found);
    EXPECT_EQ(fixture.engine.current_job(), nullptr);
    // A finished probe is not reported as still in progress.
    EXPECT_EQ(fixture.engine.take_progress_status(), idle_status);
}

// Two ways for a probe to fail at once. A missing tool is reported as an error code, while a
// launch that throws gives no error code and puts the exception's text in the result.
TEST(platform_probe, without_perf_or_with_a_failed_launch)
{
    {
        engine_fixture_t fixture(false);
        // Created before the request, because the log line is written while the request is being
        // made.
        const vantor::testing::recording_log_sink_t sink;
        std::optional<std::pair<error_code, platform_probe_result_t>> answer;
        fixture.engine.async_probe_platform([&](error_code error, platform_probe_result_t result) {
            EXPECT_NE(fixture.engine.mutex().try_lock(), true) << "answered under the engine mutex";
            answer.emplace(error, std::move(result));
        });
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->first, error_code(ENOENT, boost::system::generic_category()));
        EXPECT_EQ(answer->second.status, 2);
        // No job was made: the last status is still the first one.
        EXPECT_EQ(fixture.engine.take_progress_status(), not_started);
        // Searches the records rather than expecting an exact number, so other log lines do not
        // disturb the test.
        bool logged = false;
        for (const auto& record : sink.records()) {
            logged = logged || record.text == "Platform probe failed because the perf tool was not available.";
        }
        EXPECT_TRUE(logged);
    }
    {
        engine_fixture_t fixture;
        // The tool now throws and drops its completion, so the answer can only come from the
        // engine turning the exception into a result.
        fixture.tool->launch_failure = true;
        std::optional<platform_probe_result_t> answer;
        fixture.engine.async_probe_platform([&](error_code error, platform_probe_result_t result) {
            EXPECT_FALSE(error);
            answer = std::move(result);
        });
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 2);
        EXPECT_EQ(answer->errors, std::vector<std::string>{"default_launcher: Permission denied"});
        EXPECT_EQ(fixture.engine.current_job(), nullptr);
    }
}

TEST(readiness_check, checks_each_tool_in_order_and_completes_a_future)
{
    engine_fixture_t fixture;
    session_config_t config;
    config.workload = launch_workload_t{"./app", {}};
    // The same tool twice and then one the registry does not have. Entries are checked one at a
    // time, so each completion below brings on the next entry.
    config.tool_configs = {{"perf", {"topdown"}}, {"perf", {}}, {"foo", {}}};
    // With use_future in place of a handler the call returns a future, which becomes ready once
    // the last entry is done.
    std::future<readiness_result_t> result = fixture.engine.async_check_readiness(config, use_future);
    ASSERT_EQ(fixture.tool->calls, std::vector<std::string>{"check_readiness perf"});
    // The tool sees the configuration after the defaults.
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(fixture.tool->configs.at(0).binaries_directory, cwd + "/bin");
    // The rest of the directory name differs from run to run, so only its start is compared.
    EXPECT_TRUE(fixture.tool->configs.at(0).output_directory->starts_with(cwd + "/capture-"));

    tool_readiness_t warned{"perf", 1, {{1, "paranoid"}}};
    // Completing the first check starts the second from within this call, hence two recorded calls
    // right after it.
    fixture.tool->readiness_completions.at(0)(warned);
    ASSERT_EQ(fixture.tool->calls.size(), 2u);
    // A status of 2 does not end the check early; the third entry is still looked at and appears
    // in the result.
    tool_readiness_t failed{"perf", 2, {{2, "Executable file missing: x"}}};
    fixture.tool->readiness_completions.at(1)(failed);
    // The unknown tool's finding is made, then the check goes on (and ends)
    // on the pool; the loop disposes of the tools' instances.
    ASSERT_TRUE(run_until(fixture.io_context, [&] { return result.wait_for(0s) == std::future_status::ready; }));
    // Built with add_error, so the expected status is whatever that call makes of a finding.
    tool_readiness_t unknown{"foo", 0, {}};
    unknown.add_error("Unrecognised tool: foo");
    // The tools' results keep the order of the configuration. The overall status is 2, the worst
    // among them.
    EXPECT_EQ(result.get(), (readiness_result_t{2, {warned, failed, unknown}}));
    EXPECT_EQ(fixture.engine.current_job(), nullptr);
    EXPECT_EQ(fixture.engine.take_progress_status(), idle_status);
}

TEST(readiness_check, busy_and_failed_launches)
{
    engine_fixture_t fixture;
    // The running session is what makes the engine refuse the check that follows.
    EXPECT_FALSE(fixture.start(fixture.config()));
    std::future<readiness_result_t> busy = fixture.engine.async_check_readiness(fixture.config(), use_future);
    try {
        // With a future a refusal arrives as an exception holding the code, since there is no
        // handler to pass it to.
        busy.get();
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& failure) {
        EXPECT_EQ(failure.code(), operation_in_progress_error());
    }
    EXPECT_EQ(fixture.status(), (job_status_t{job_state_t::in_progress, "Capturing..."}));

    engine_fixture_t failing;
    failing.tool->launch_failure = true;
    std::optional<readiness_result_t> result;
    failing.engine.async_check_readiness(failing.config(), [&](error_code error, readiness_result_t value) {
        EXPECT_FALSE(error);
        result = std::move(value);
    });
    ASSERT_TRUE(result.has_value());
    // A launch that throws becomes an error finding of that tool, with the exception's text, and
    // the overall status follows from it.
    EXPECT_EQ(*result, (readiness_result_t{2, {{"perf", 2, {{2, "default_launcher: Permission denied"}}}}}));
}

TEST(readiness_check, overall_status)
{
    // Makes one tool result per status, so that each case below is just a list of numbers.
    const auto of = [](std::vector<std::int32_t> statuses) {
        std::vector<tool_readiness_t> tools;
        for (const std::int32_t status : statuses) {
            tools.push_back({"t", status, {}});
        }
        return tools::overall_readiness_status(tools);
    };
    EXPECT_EQ(of({1, 2, 1}), 2);
    EXPECT_EQ(of({0, 1}), 1);
    EXPECT_EQ(of({}), 0);
    // Not a plain maximum: an unknown value such as 7 does not count, so {7, 0} gives 0 and {2, 7}
    // gives 2. An empty list gives 0.
    EXPECT_EQ(of({7, 0}), 0);
    EXPECT_EQ(of({2, 7}), 2);
}

// Takes a session through its steps for each kind of workload: answer, capture, analysis, done.
// Only the attach workload changes the analyser's command line.
TEST(profiling_session, answers_before_capturing_then_analyses)
{
    struct case_t {
        workload_t workload;
        // What the analyser is expected to get after its common arguments; empty for the workloads
        // that name no process.
        std::vector<std::string> pid_arguments;
    };
    for (const case_t& c : {case_t{attach_workload_t{42}, {"--pid", "42"}}, case_t{system_wide_workload_t{}, {}},
                            case_t{launch_workload_t{"./app", {"x"}}, {}}}) {
        engine_fixture_t fixture;
        std::optional<error_code> answer;
        fixture.engine.async_start_session(fixture.config(c.workload), [&](error_code error) { answer = error; });
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(*answer);
        // Answered before the first step has run.
        EXPECT_EQ(fixture.status(), (job_status_t{job_state_t::not_started, "Not started"}));
        // The first step waits in the event loop, so the caller has its answer before the tool is
        // called.
        EXPECT_TRUE(fixture.tool->calls.empty());

        fixture.run_loop();
        EXPECT_EQ(fixture.status(), (job_status_t{job_state_t::in_progress, "Capturing..."}));
        ASSERT_EQ(fixture.tool->calls, std::vector<std::string>{"run perf"});
        // No error and exit code 0. Only this combination leads on to the analysis, which is
        // launched from within the completion and needs no turn of the loop.
        fixture.tool->run_completions.at(0)(error_code(), 0);
        EXPECT_EQ(fixture.status(), (job_status_t{job_state_t::in_progress, "Analyzing..."}));

        ASSERT_EQ(fixture.factory.launches.size(), 1u);
        const auto& launch = fixture.factory.launches[0];
        const std::string out = (fixture.directory / "out").string();
        EXPECT_EQ(launch.executable, (fixture.directory / "bin" / "zq-analyze").string());
        // The order matters, since the lists are compared as a whole: the options first, then the
        // capture file, then the process arguments.
        std::vector<std::string> expected = {
            "-o",   out + "/output",           "--collect-images",  "--all-images",  "--ukat-export",     "--group-by",
            "none", "--include-empty-columns", "--annotate-source", "--disassemble", out + "/capture.ozq"};
        expected.insert(expected.end(), c.pid_arguments.begin(), c.pid_arguments.end());
        EXPECT_EQ(launch.arguments, expected);
        EXPECT_TRUE(std::filesystem::is_directory(fixture.directory / "out" / "output"));

        // During the analysis a stop goes to the analyser's handle straight away, unlike one
        // during capture, which needs a turn of the loop.
        fixture.engine.stop_current_job(false);
        EXPECT_EQ(*fixture.factory.exit_requests, std::vector<bool>{false});
        // Plays the analyser's exit. The unforced stop before it does not count as a failure: exit
        // code 0 still ends the session as done.
        launch.handler->on_exit(error_code(), 0);
        EXPECT_EQ(fixture.engine.current_job(), nullptr);
        EXPECT_EQ(fixture.engine.take_progress_status(), (job_status_t{job_state_t::ended_ok, "Done"}));
        EXPECT_EQ(fixture.engine.take_progress_status(), idle_status);
    }
}

// The ways a session can end in an error, each started alike and then driven by its row. Each must
// leave no current job, a final status with the row's text, and a logged error.
TEST(profiling_session, endings)
{
    struct case_t {
        const char* name;
        // Called once the capture is running, so the tool's first run completion is there to be
        // used.
        std::function<void(engine_fixture_t&)> run;
        job_status_t final;
        // Whether the session got as far as launching the analyser.
        bool analysed;
    };
    // Returns a step that keeps copies of the error and the code, because it runs later, when the
    // loop below reaches its row.
    const auto finish_capture = [](error_code error, std::int32_t code) {
        return [=](engine_fixture_t& fixture) { fixture.tool->run_completions.at(0)(error, code); };
    };
    // An error code takes precedence over an exit code: "recorder missing" passes both ENOENT and
    // -1 and reports the text of ENOENT, while "recorder exits -1" has no error and reports the
    // number.
    const case_t cases[] = {
        {"recorder exits 3",
         finish_capture({}, 3),
         {job_state_t::ended_error, "The capture process ended with code: 3"},
         false},
        {"recorder exits -1",
         finish_capture({}, -1),
         {job_state_t::ended_error, "The capture process ended with code: -1"},
         false},
        {"recorder missing",
         finish_capture(error_code(ENOENT, boost::system::generic_category()), -1),
         {job_state_t::ended_error, "No such file or directory"},
         false},
        {"analyser exits 4",
         [](engine_fixture_t& fixture) {
             fixture.tool->run_completions.at(0)({}, 0);
             fixture.factory.launches.at(0).handler->on_exit({}, 4);
         },
         {job_state_t::ended_error, "Analysis process ended with code: 4"},
         true},
        {"analyser missing",
         [](engine_fixture_t& fixture) {
             // Removed after the session has started and before the capture ends. The session
             // still captures, then finds the analyser gone and launches nothing.
             std::filesystem::remove(fixture.directory / "bin" / "zq-analyze");
             fixture.tool->run_completions.at(0)({}, 0);
         },
         {job_state_t::ended_error, "No such file or directory"},
         false},
        {"forced stop of the analyser",
         [](engine_fixture_t& fixture) {
             fixture.tool->run_completions.at(0)({}, 0);
             fixture.engine.stop_current_job(true);
             EXPECT_EQ(*fixture.factory.exit_requests, std::vector<bool>{true});
             // The stop only asks the process to leave. The session's final status comes from what
             // is reported here, the text of ECHILD.
             fixture.factory.launches.at(0).handler->on_exit(error_code(ECHILD, boost::system::generic_category()), -1);
         },
         {job_state_t::ended_error, "No child processes"},
         true},
    };
    for (const case_t& c : cases) {
        // Adds the row's name to failure messages, which would otherwise point at the same lines
        // for each case.
        SCOPED_TRACE(c.name);
        engine_fixture_t fixture;
        const vantor::testing::recording_log_sink_t sink;
        EXPECT_FALSE(fixture.start(fixture.config()));
        c.run(fixture);
        EXPECT_EQ(fixture.engine.current_job(), nullptr);
        EXPECT_EQ(fixture.engine.take_progress_status(), c.final);
        EXPECT_EQ(std::filesystem::exists(fixture.directory / "out" / "analyze"), c.analysed);
        EXPECT_EQ(fixture.factory.launches.size(), c.analysed ? 1u : 0u);
        bool logged = false;
        // Compares the beginning only, as the text after it depends on the error.
        for (const auto& record : sink.records()) {
            logged = logged || record.text.starts_with("Profiling session job ended with error: ");
        }
        EXPECT_TRUE(logged);
    }
}

TEST(profiling_session, stops_and_failures)
{
    {
        // A stop during capture reaches the recorder from the event loop.
        engine_fixture_t fixture;
        fixture.start(fixture.config());
        fixture.engine.stop_current_job(false);
        EXPECT_TRUE(fixture.tool->exit_requests->empty());
        fixture.run_loop();
        fixture.engine.stop_current_job(true);
        fixture.run_loop();
        // Each stop is followed by a turn of the loop, and the requests arrive in the order they
        // were made, with their force flags.
        EXPECT_EQ(*fixture.tool->exit_requests, (std::vector<bool>{false, true}));
        // Stopping the recorder does not cancel the session: a capture that then exits with 0 is
        // analysed as usual.
        fixture.tool->run_completions.at(0)({}, 0);
        EXPECT_EQ(fixture.status(), (job_status_t{job_state_t::in_progress, "Analyzing..."}));
    }
    {
        // A launch that throws ends the session with its text.
        engine_fixture_t fixture;
        fixture.tool->launch_failure = true;
        fixture.start(fixture.config());
        EXPECT_EQ(fixture.engine.current_job(), nullptr);
        EXPECT_EQ(fixture.engine.take_progress_status(),
                  (job_status_t{job_state_t::ended_error, "default_launcher: Permission denied"}));
    }
    {
        // An unknown tool: nothing runs.
        engine_fixture_t fixture;
        // The valid perf entry comes first and still does not run, so the tools are looked up
        // before one is started. The reported text is that of EINVAL.
        fixture.start(fixture.config(system_wide_workload_t{}, {{"perf", {}}, {"foo", {}}}));
        EXPECT_TRUE(fixture.tool->calls.empty());
        EXPECT_EQ(fixture.engine.take_progress_status(), (job_status_t{job_state_t::ended_error, "Invalid argument"}));
    }
}

// Destroys the engine while a capture is running and its completion has not been called. Reference
// counts then show that nothing keeps the job or the tool's instance alive.
TEST(profiling_session, releasing_the_engine_releases_what_runs)
{
    auto requests = std::make_shared<std::vector<bool>>();
    // A weak pointer, so that the test itself does not prolong the job's life.
    std::weak_ptr<engine_job_t> job;
    {
        engine_fixture_t fixture;
        fixture.start(fixture.config());
        job = fixture.engine.current_job();
        requests = fixture.tool->exit_requests;
        // This count gives the final one its meaning: it drops from 3 to 1 only if both the tool
        // and the running instance have been destroyed with the fixture.
        ASSERT_EQ(requests.use_count(), 3); // the tool, the running instance, here
    }
    EXPECT_TRUE(job.expired());
    EXPECT_EQ(requests.use_count(), 1);
}

} // namespace
} // namespace halprof
