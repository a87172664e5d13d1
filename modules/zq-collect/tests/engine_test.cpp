/*
 * Tests the engine's handling of its single current job, and how a session's configuration is made
 * from a protocol message and then completed with defaults. Jobs are started through the engine
 * but not run: the event loop is never turned, and the tests set statuses and end jobs by hand.
 * This separates the rules for being busy, for reporting a status once and for passing on stops
 * from the work that jobs do. A job's status reaches the engine's report when the job ends, so
 * tests that care about the final text set it first.
 */
#include "zq-collect/profiling_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "engine_support.hpp"
#include "protos/profiling_session.pb.h"
#include "recording_log_sink.hpp"
#include "zq-collect/session_config.hpp"

namespace halprof {
namespace {

using boost::system::error_code;
using halprof::testing::no_process_factory_t;
using halprof::testing::recording_tool_t;
using vantor::logging::log_level_t;

// An engine with one recording tool and a process layer that makes no builders. The members the
// engine is built on are declared before it, so they outlive it.
struct engine_fixture_t {
    engine_fixture_t()
    {
        auto fake = std::make_unique<recording_tool_t>();
        tool = fake.get();
        registry.add("perf", std::move(fake));
    }

    // Makes a session the engine's current job without running its steps. A refusal fails the test
    // and gives back null.
    std::shared_ptr<profiling_session_job_t> start_session()
    {
        return engine.start_job<profiling_session_job_t>(
            "Start: job already in progress", [](const error_code&) { FAIL() << "busy"; },
            [this] {
                // Runs only if the engine accepts the job, so a refused start creates no session.
                return std::make_shared<profiling_session_job_t>(io_context, registry, factory, session_config_t{});
            });
    }

    boost::asio::io_context io_context;
    no_process_factory_t factory;
    tools::tool_registry_t registry;
    recording_tool_t* tool = nullptr;
    asio_profiling_engine_t engine{io_context, factory, registry};
};

TEST(profiling_engine, busy_rule_refuses_while_a_job_runs)
{
    engine_fixture_t fixture;
    auto& engine = fixture.engine;
    const auto session = fixture.start_session();
    ASSERT_NE(session, nullptr);
    // Set by hand, as no step runs here. The text makes it easy to see later that the refusals
    // left the status alone.
    session->set_status({job_state_t::in_progress, "Capturing..."});
    const job_status_t last_before = engine.last_status();

    // Created after the session was started, so the records come from the refused starts.
    const vantor::testing::recording_log_sink_t sink;
    for (const char* busy_text :
         {"Probe: job already in progress", "Readiness: job already in progress", "Start: job already in progress"}) {
        int busy_calls = 0;
        bool mutex_was_held = false;
        // The same job type is asked for each time, since the rule depends on a job being there
        // and not on which kind is wanted. Only the log text differs.
        const auto refused = engine.start_job<check_readiness_job_t>(
            busy_text,
            [&](const error_code& error) {
                ++busy_calls;
                // 115 is EINPROGRESS on Linux.
                EXPECT_EQ(error.value(), 115);
                EXPECT_EQ(error.category(), boost::system::generic_category());
                EXPECT_EQ(error.message(), "Operation now in progress");
                // The handler runs with the engine mutex held.
                std::thread other([&] {
                    // Asked from a second thread, because the question is whether others are kept
                    // out. If the lock is obtained it is given back, so that the engine stays
                    // usable after a failed check.
                    mutex_was_held = !engine.mutex().try_lock();
                    if (!mutex_was_held) {
                        engine.mutex().unlock();
                    }
                });
                // Joined before the handler returns: the attempt has to happen while the handler
                // runs, and the thread writes to a local of the test.
                other.join();
            },
            [&] {
                // Records the failure without returning, so the function can still give back a job
                // as its type demands.
                ADD_FAILURE() << "a job was made while busy";
                return std::make_shared<check_readiness_job_t>(fixture.registry);
            });
        EXPECT_EQ(refused, nullptr);
        EXPECT_EQ(busy_calls, 1);
        EXPECT_TRUE(mutex_was_held);
        EXPECT_EQ(engine.current_job(), session);
        EXPECT_EQ(engine.last_status(), last_before);
        EXPECT_EQ(session->get_status(), (job_status_t{job_state_t::in_progress, "Capturing..."}));
        const auto records = sink.records();
        // The sink collects over the three rounds, so the current refusal is the last record and
        // not the first.
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().text, busy_text);
        EXPECT_EQ(records.back().level, log_level_t::debug);
    }
}

// Making the job may yield null. The engine then keeps no current job and accepts the next start
// instead of staying busy.
TEST(profiling_engine, a_declined_job_leaves_the_engine_idle)
{
    engine_fixture_t fixture;
    const auto none = fixture.engine.start_job<probe_platform_job_t>(
        "Probe: job already in progress", [](const error_code&) {}, [] { return nullptr; });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(fixture.engine.current_job(), nullptr);
    EXPECT_NE(fixture.start_session(), nullptr);
}

TEST(profiling_engine, progress_reports_the_last_status_once)
{
    engine_fixture_t fixture;
    auto& engine = fixture.engine;
    // The first report is the engine's initial status. Taking it uses it up, and the next call
    // gets idle.
    EXPECT_EQ(engine.take_progress_status(), (job_status_t{job_state_t::not_started, ""}));
    EXPECT_EQ(engine.take_progress_status(), idle_status);

    const auto session = fixture.start_session();
    // A running job's status takes the place of the idle report, starting with the text a new
    // session has.
    EXPECT_EQ(engine.take_progress_status(), (job_status_t{job_state_t::not_started, "Not started"}));
    session->set_status({job_state_t::ended_error, "The capture process ended with code: 3"});

    const vantor::testing::recording_log_sink_t sink;
    // The error passed here goes to the log only. The reported status is the job's own, so the log
    // says "Input/output error" while progress speaks of code 3.
    engine.on_session_job_ended(session, error_code(EIO, boost::system::generic_category()));
    EXPECT_EQ(engine.current_job(), nullptr);
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].text, "Profiling session job ended with error: Input/output error");
    EXPECT_EQ(sink.records()[0].level, log_level_t::error);

    EXPECT_EQ(engine.take_progress_status(),
              (job_status_t{job_state_t::ended_error, "The capture process ended with code: 3"}));
    EXPECT_EQ(engine.take_progress_status(), idle_status);
}

TEST(profiling_engine, successful_session_logs_at_info)
{
    engine_fixture_t fixture;
    const auto session = fixture.start_session();
    // Has to come before the session is ended, since the engine takes over the status the job has
    // at that moment.
    session->set_status({job_state_t::ended_ok, "Done"});
    const vantor::testing::recording_log_sink_t sink;
    fixture.engine.on_session_job_ended(session, {});
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].text, "Profiling session ended.");
    EXPECT_EQ(sink.records()[0].level, log_level_t::info);
    EXPECT_EQ(fixture.engine.take_progress_status(), (job_status_t{job_state_t::ended_ok, "Done"}));
}

// A probe or a readiness check, once over, is reported idle, not in
// progress.
TEST(profiling_engine, probe_and_readiness_end_idle)
{
    engine_fixture_t fixture;
    auto& engine = fixture.engine;
    // Held as pointers to the base class, so that one loop can treat both kinds alike. Each starts
    // out in progress, with no step having run.
    const std::shared_ptr<engine_job_t> jobs[] = {
        std::make_shared<probe_platform_job_t>(),
        std::make_shared<check_readiness_job_t>(fixture.registry),
    };
    const job_status_t running[] = {
        {job_state_t::in_progress, "Checking platform..."},
        {job_state_t::in_progress, "Readiness check in progress"},
    };
    for (std::size_t i = 0; i < std::size(jobs); ++i) {
        const auto job = engine.start_job<engine_job_t>(
            "busy", [](const error_code&) {}, [&] { return jobs[i]; });
        EXPECT_EQ(engine.take_progress_status(), running[i]);
        // The job still says it is in progress when it ends. The engine replaces that with idle
        // rather than keeping it as the last status.
        engine.end_job(job);
        EXPECT_EQ(engine.last_status(), idle_status);
        EXPECT_EQ(engine.take_progress_status(), idle_status);
    }
}

TEST(profiling_engine, ending_a_job_that_is_not_current_does_nothing)
{
    engine_fixture_t fixture;
    const auto session = fixture.start_session();
    // The engine compares the job itself, so ending another object leaves the session current.
    fixture.engine.end_job(std::make_shared<probe_platform_job_t>());
    EXPECT_EQ(fixture.engine.current_job(), session);
    fixture.engine.end_job(session);
    // By now there is no current job. The second call must not replace the last status, which is
    // still the one the session had when it ended.
    fixture.engine.end_job(session);
    EXPECT_EQ(fixture.engine.last_status(), (job_status_t{job_state_t::not_started, "Not started"}));
}

TEST(engine_jobs, stop_reaches_what_runs)
{
    engine_fixture_t fixture;
    // The probe forwards stops to its recorder once it has one.
    auto probe = std::make_shared<probe_platform_job_t>();
    // There is no instance yet, so this stop is lost. It is not kept for later either: the list
    // below begins with the unforced stop.
    probe->stop(true);
    auto requests = std::make_shared<std::vector<bool>>();
    probe->set_instance(std::make_unique<testing::recording_instance_t>(requests));
    probe->stop(false);
    probe->stop(true);
    EXPECT_EQ(*requests, (std::vector<bool>{false, true}));

    // A readiness check cannot be stopped.
    check_readiness_job_t readiness(fixture.registry);
    readiness.stop(true);
    // The job refers to the registry it was given and does not copy it, so the registry must
    // outlive the job.
    EXPECT_EQ(&readiness.tools(), &fixture.registry);

    // A session stops through the handler its running step installed.
    const auto session = fixture.start_session();
    std::vector<bool> stops;
    session->stop(true); // nothing installed yet
    session->set_stop_handler([&](bool force) { stops.push_back(force); });
    fixture.engine.stop_current_job(false);
    fixture.engine.stop_current_job(true);
    // The stop after this one finds no handler and has no effect, which is why only two are
    // recorded. A step that is over is thus not called again.
    session->clear_stop_handler();
    fixture.engine.stop_current_job(true);
    EXPECT_EQ(stops, (std::vector<bool>{false, true}));
}

TEST(session_config, from_protocol)
{
    namespace messages = protocol::messages;
    const std::string cwd = std::filesystem::current_path().string();
    struct case_t {
        std::string name;
        // Sets up the message for one case; the loop starts each case with an empty one.
        std::function<void(messages::ProfilingSession&)> fill;
        session_config_t expected;
    };
    // Members left out of an expected value keep their defaults: no output directory, no workload,
    // no tools. A relative directory is joined to the current one, and an empty one that was set
    // counts as relative, giving the current directory and a slash. Attach without an id and
    // launch without a command yield no workload, while an id of -7 is passed on unchanged.
    const case_t cases[] = {
        {"empty", [](auto&) {}, {}},
        {"relative output", [](auto& s) { s.set_output_directory("out"); }, {cwd + "/out"}},
        {"absolute output", [](auto& s) { s.set_output_directory("/data/o"); }, {"/data/o"}},
        {"empty output", [](auto& s) { s.set_output_directory(""); }, {cwd + "/"}},
        {"attach", [](auto& s) { s.mutable_attach()->set_process_id(-7); }, {std::nullopt, attach_workload_t{-7}}},
        {"attach without id", [](auto& s) { s.mutable_attach(); }, {}},
        {"launch",
         [](auto& s) {
             auto& launch = *s.mutable_launch();
             launch.set_command("./app");
             launch.add_arguments("x");
             // Empty arguments are kept, so the positions of the others do not shift.
             launch.add_arguments("");
             (*launch.mutable_environment())["K"] = "V"; // not used
         },
         {std::nullopt, launch_workload_t{"./app", {"x", ""}}}},
        {"launch without command", [](auto& s) { s.mutable_launch()->add_arguments("x"); }, {}},
        {"system-wide", [](auto& s) { s.mutable_system_wide(); }, {std::nullopt, system_wide_workload_t{}}},
        {"tools",
         [](auto& s) {
             auto* first = s.add_tool_configs();
             first->set_tool_name("perf");
             first->add_arguments("topdown");
             // Has arguments but no name, and is left out of the result. The next entry has its
             // name set to an empty string and is kept, so what counts is whether the name was
             // set.
             s.add_tool_configs()->add_arguments("unnamed");
             s.add_tool_configs()->set_tool_name("");
         },
         {std::nullopt, std::monostate{}, {{"perf", {"topdown"}}, {"", {}}}}},
    };
    for (const auto& c : cases) {
        messages::ProfilingSession session;
        c.fill(session);
        EXPECT_EQ(to_session_config(session), c.expected) << c.name;
    }
}

TEST(session_config, defaults)
{
    const std::string cwd = std::filesystem::current_path().string();
    session_config_t config;
    apply_session_defaults(config);
    EXPECT_EQ(config.binaries_directory, cwd + "/bin");
    ASSERT_TRUE(config.output_directory.has_value());
    const std::string prefix = cwd + "/capture-";
    const std::string& output = *config.output_directory;
    // The prefix and exactly eight lower-case hexadecimal digits, as in "capture-0a1b2c3d". The
    // search starts behind the prefix, so the path itself is not examined.
    EXPECT_TRUE(output.size() == prefix.size() + 8 && output.starts_with(prefix) &&
                output.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos)
        << output;
    // The defaults only choose a name; creating the directory is left to later steps.
    EXPECT_FALSE(std::filesystem::exists(*config.output_directory));

    session_config_t another;
    apply_session_defaults(another);
    // A second call picks another name, so two sessions without a directory do not share one.
    EXPECT_NE(another.output_directory, config.output_directory);

    // With each member given there is nothing to fill in, and the configuration must come back
    // unchanged.
    session_config_t given{"/o", system_wide_workload_t{}, {{"perf", {}}}, "/b"};
    const session_config_t before = given;
    apply_session_defaults(given);
    EXPECT_EQ(given, before);

    // Here empty strings count as not given, so both directories are filled in as if they had been
    // left out.
    session_config_t empty_strings{"", {}, {}, ""};
    apply_session_defaults(empty_strings);
    EXPECT_EQ(empty_strings.binaries_directory, cwd + "/bin");
    EXPECT_NE(empty_strings.output_directory, "");
}

} // namespace
} // namespace halprof
