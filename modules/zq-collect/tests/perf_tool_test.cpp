#include "zq-collect/tools/perf_tool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_support.hpp"
#include "core/logging/logging.hpp"
#include "recording_log_sink.hpp"
#include "zq-collect/process/boost_process_builder.hpp"

namespace halprof::tools {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using halprof::testing::command_output;
using halprof::testing::live_members_of_group;
using halprof::testing::read_text_file;
using halprof::testing::run_until;
using halprof::testing::tools_directory_t;
using halprof::testing::write_text_file;
using strings_t = std::vector<std::string>;

// Bundles one tool with its own directories and event loop, so tests share no files or processes.
// The three helpers return an empty optional when the callback does not arrive before run_until
// gives up; callers assert has_value() before they read the result.
struct recorder_t {
    // The list names the executables to install. An empty list leaves bin() without zq-record,
    // which is how the missing-recorder tests get their failure.
    explicit recorder_t(std::initializer_list<std::string_view> stand_ins = {"zq-record", "zq-analyze"})
        : tools(stand_ins)
    {}

    // Sets the output directory, workload and binaries directory and leaves the other fields at
    // their defaults. The binaries directory is the same bin() the tool itself uses, so a
    // readiness check finds zq-analyze there unless it was left out of the constructor's list.
    session_config_t session(workload_t workload = std::monostate{}) const
    {
        session_config_t config;
        config.output_directory = output().string();
        config.workload = std::move(workload);
        config.binaries_directory = tools.bin().string();
        return config;
    }
    std::filesystem::path output() const { return tools.root() / "out"; }

    std::optional<platform_probe_result_t> probe()
    {
        // Declared before instance, so it is destroyed after it: the callback writes through a
        // reference to this local. The same order is kept in check() and run().
        std::optional<platform_probe_result_t> result;
        auto instance = perf.probe_platform([&](error_code error, platform_probe_result_t value) {
            // A probe that goes wrong still arrives with a success code here; its trouble is
            // described inside the result, as the failing-exit test relies on.
            EXPECT_EQ(error, error_code());
            result = std::move(value);
        });
        run_until(io_context, [&] { return result.has_value(); });
        return result;
    }

    std::optional<tool_readiness_t> check(const session_config_t& config, const tool_config_t& tool = {"perf", {}})
    {
        std::optional<tool_readiness_t> result;
        auto instance = perf.check_readiness(config, tool, [&](tool_readiness_t value) { result = std::move(value); });
        run_until(io_context, [&] { return result.has_value(); });
        return result;
    }

    std::optional<std::pair<error_code, std::int32_t>> run(const session_config_t& config, const tool_config_t& tool)
    {
        std::optional<std::pair<error_code, std::int32_t>> result;
        auto instance = perf.run(config, tool, [&](error_code error, std::int32_t exit_code) {
            // Catches a completion that is delivered twice while the loop is still being turned.
            // Without it, emplace would quietly overwrite the first answer.
            EXPECT_FALSE(result.has_value());
            result.emplace(error, exit_code);
        });
        run_until(io_context, [&] { return result.has_value(); });
        return result;
    }

    // The order of these members matters: factory refers to io_context, and perf is built from
    // factory and tools.bin(). Each has to be constructed before, and destroyed after, the members
    // that use it.
    tools_directory_t tools;
    boost::asio::io_context io_context;
    process::boost_process_builder_factory_t factory{io_context};
    perf_tool_t perf{factory, tools.bin()};
};

TEST(perf_tool, probe_command_line_and_report)
{
    recorder_t recorder;
    const auto result = recorder.probe();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(recorder.tools.arguments_of("zq-record"),
              (strings_t{"--probe-report", "-o", "platform_probe", "--pid", "0"}));
    // The errors list is empty on success, so the message checks for that before indexing it.
    EXPECT_EQ(result->status, 0) << (result->errors.empty() ? "" : result->errors[0]);
    EXPECT_EQ(result->os_type, "linux");
    EXPECT_FALSE(result->kernel_version.empty());
    EXPECT_FALSE(result->cores.empty());
}

TEST(perf_tool, probe_without_recorder_completes_before_returning)
{
    recorder_t recorder({});
    std::optional<platform_probe_result_t> result;
    // No loop is turned in this test. The result can be present on the next line only if the
    // callback ran before probe_platform returned.
    auto instance = recorder.perf.probe_platform([&](error_code, platform_probe_result_t value) { result = value; });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 2);
    EXPECT_EQ(result->errors, strings_t{"Executable file missing: " + (recorder.tools.bin() / "zq-record").string()});
    instance->request_exit(true); // holds no process: does nothing
}

TEST(perf_tool, probe_failure_reaches_the_result)
{
    recorder_t recorder;
    // Makes the recorder exit with 3, the number that must come back in the error text below.
    recorder.tools.control("zq-record.exit", "3");
    const auto result = recorder.probe();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->errors, strings_t{"Probe responded with code: 3"});
}

// Pins how a session becomes a command line. A single tool argument such as "topdown" turns into
// "-W topdown", while an option, an empty string or a pair of arguments is passed on as it stands.
// The workload follows: a launch adds "-A", the program and its arguments, attaching or
// system-wide recording adds "-S yes", and no workload adds nothing.
TEST(perf_tool, command_lines)
{
    using launch = launch_workload_t;
    struct case_t {
        std::string name;
        workload_t workload;
        strings_t tool_arguments;
        // Holds just the part after "-o" and the capture path, because that path differs for each
        // recorder_t.
        strings_t expected_after_output;
    };
    const case_t cases[] = {
        {"workflow and launch", launch{"./app", {"x", "y"}}, {"topdown"}, {"-W", "topdown", "-A", "./app", "x", "y"}},
        {"option alone", std::monostate{}, {"-x"}, {"-x"}},
        {"one empty argument", std::monostate{}, {""}, {""}},
        {"two arguments", std::monostate{}, {"topdown", "spe"}, {"topdown", "spe"}},
        {"no arguments", std::monostate{}, {}, {}},
        {"attach", attach_workload_t{42}, {}, {"-S", "yes"}},
        {"system-wide", system_wide_workload_t{}, {}, {"-S", "yes"}},
        {"launch without arguments", launch{"/bin/app", {}}, {}, {"-A", "/bin/app"}},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so no recorded arguments or output carry over from the
        // one before.
        recorder_t recorder;
        recorder.tools.control("zq-record.exit", "0");
        const session_config_t config = recorder.session(c.workload);
        const tool_config_t tool{"perf", c.tool_arguments};
        const std::string capture = (recorder.output() / "capture.ozq").string();

        ASSERT_TRUE(recorder.run(config, tool).has_value()) << c.name;
        // The first case gives -o, the capture path, -W, topdown, -A, ./app, x, y.
        strings_t expected{"-o", capture};
        expected.insert(expected.end(), c.expected_after_output.begin(), c.expected_after_output.end());
        EXPECT_EQ(recorder.tools.arguments_of("zq-record"), expected) << c.name;

        ASSERT_TRUE(recorder.check(config, tool).has_value()) << c.name;
        // A readiness check must send the same command line as the run, with the report option in
        // front, so that it judges the very recording that would be made. The arguments read back
        // are those of the latest launch, so the run above has to be compared before check()
        // replaces them.
        expected.insert(expected.begin(), "--probe-report");
        EXPECT_EQ(recorder.tools.arguments_of("zq-record"), expected) << c.name;
    }
}

TEST(perf_tool, run_logs_both_streams_and_hands_on_the_exit_code)
{
    recorder_t recorder;
    recorder.tools.control("zq-record.exit", "6");
    const auto result = recorder.run(recorder.session(), {"perf", {}});
    ASSERT_TRUE(result.has_value());
    // A recorder that exits with a nonzero code is not an error of the run: the error code stays
    // clear and the 6 travels separately.
    EXPECT_EQ(result->first, error_code());
    EXPECT_EQ(result->second, 6);
    // One line each; the two streams may interleave either way.
    const std::string log = read_text_file(recorder.output() / "perf" / "capture_log.txt");
    // The two arguments counted are "-o" and the capture path, since this session has neither
    // workload nor tool arguments.
    EXPECT_TRUE(log == "zq-record: 2 arguments\nzq-record: standard error\n" ||
                log == "zq-record: standard error\nzq-record: 2 arguments\n")
        << log;
}

TEST(perf_tool, run_without_recorder)
{
    recorder_t recorder({});
    std::optional<std::pair<error_code, std::int32_t>> result;
    auto instance = recorder.perf.run(recorder.session(), {"perf", {}},
                                      [&](error_code error, std::int32_t code) { result.emplace(error, code); });
    // As with the probe, a missing recorder completes inside the call, here with ENOENT and -1 in
    // place of an exit code.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, error_code(ENOENT, boost::system::generic_category()));
    EXPECT_EQ(result->second, -1);
}

TEST(perf_tool, readiness_reply_and_missing_analyser)
{
    // zq-analyze is left out on purpose, so the check has a problem of its own to report beside
    // the advice in the recorder's reply.
    recorder_t recorder({"zq-record"});
    recorder.tools.control("zq-record.reply", R"({"advice":[{"severity":"warning","message":"paranoid"}]})");
    const auto result = recorder.check(recorder.session());
    ASSERT_TRUE(result.has_value());
    const std::string analyser = (recorder.tools.bin() / "zq-analyze").string();
    // The missing analyser comes first with severity 2, then the reply's "warning" as 1. The
    // overall status is 2, the higher of the two.
    EXPECT_EQ(*result, (tool_readiness_t{"perf", 2, {{2, "Executable file missing: " + analyser}, {1, "paranoid"}}}));
}

// The analyser is looked for where the session will run it.
TEST(perf_tool, readiness_checks_the_binaries_directory)
{
    // bin() has no zq-analyze, so the first check can succeed only by looking in the separate
    // binaries directory.
    recorder_t recorder({"zq-record"});
    halprof::testing::temporary_directory_t binaries;
    std::filesystem::copy_file(halprof::testing::fixtures_directory / "bin" / "zq-analyze", binaries / "zq-analyze");
    session_config_t config = recorder.session();
    config.binaries_directory = binaries.path().string();
    const auto result = recorder.check(config);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (tool_readiness_t{"perf", 0, {}}));

    // Pointing back at bin() must bring the failure back, which shows that the earlier success
    // came from the directory setting.
    config.binaries_directory = recorder.tools.bin().string();
    const auto missing = recorder.check(config);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 2);
}

// A report left by an earlier run is not taken for the answer.
TEST(perf_tool, stale_report_is_removed_before_each_launch)
{
    recorder_t recorder;
    // Plants a well-formed report and tells the recorder to write none. Any answer other than "did
    // not respond" would have been read from the planted file.
    recorder.tools.control("probe_report.json", R"({"os_type":"linux"})");
    recorder.tools.control("zq-record.no-report", "");
    const auto result = recorder.check(recorder.session());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (tool_readiness_t{"perf", 2, {{2, "The tool did not respond."}}}));

    // Planted again because the check above is expected to have removed the first one. The probe
    // takes its own path to the report and words the missing answer differently.
    recorder.tools.control("probe_report.json", R"({"os_type":"linux"})");
    const auto probed = recorder.probe();
    ASSERT_TRUE(probed.has_value());
    EXPECT_EQ(probed->errors, strings_t{"JSON from zq-record returned empty"});
}

// Real recordings through the stand-in, which becomes `perf record`.
class real_recording : public ::testing::Test {
protected:
    // Whether `perf record -e cpu-clock <extra> -- true` works here; asked once.
    static bool available(const std::string& extra)
    {
        // Keyed by the extra options, since plain and system-wide recording can differ in what the
        // machine permits. Caching saves starting perf again for each test that asks.
        static std::map<std::string, bool> answers;
        const auto known = answers.find(extra);
        if (known != answers.end()) {
            return known->second;
        }
        const halprof::testing::temporary_directory_t directory;
        const std::string data = (directory / "check.data").string();
        return answers[extra] =
                   command_output("perf record -e cpu-clock " + extra + " -o " + data + " -- true").has_value();
    }

    static std::string perf_script(const std::filesystem::path& data, const std::string& options = "")
    {
        // A failed perf script becomes an empty string, so the caller's search fails as an
        // ordinary expectation.
        return command_output("perf script " + options + " -i " + data.string()).value_or("");
    }
};

TEST_F(real_recording, launch_workload_records_its_samples)
{
    if (!available("")) {
        GTEST_SKIP() << "perf record -e cpu-clock -- true fails here";
    }
    // The workload is installed beside the recorder, so its full path is known and its name can be
    // looked for in the samples. A run does not need zq-analyze.
    recorder_t recorder({"zq-record", "busy-loop"});
    const std::string workload = (recorder.tools.bin() / "busy-loop").string();
    const auto result = recorder.run(recorder.session(launch_workload_t{workload, {"100000"}}), {"perf", {}});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->second, 0);
    const std::string log = read_text_file(recorder.output() / "perf" / "capture_log.txt");
    // The workload inherits the recorder's output pipes, so its own line lands in the capture log
    // next to perf's closing message.
    EXPECT_NE(log.find("busy-loop: 100000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ perf record: Captured and wrote "), std::string::npos) << log;

    // "-F comm" prints the command name of each sample. Finding busy-loop there shows that the
    // workload itself was sampled, not just that a file was written.
    const std::string comms = perf_script(recorder.output() / "capture.ozq" / "perf.data", "-F comm");
    EXPECT_NE(comms.find("busy-loop"), std::string::npos) << comms;
}

TEST_F(real_recording, system_wide_records_for_the_set_time)
{
    if (!available("-a")) {
        GTEST_SKIP() << "perf record -e cpu-clock -a -- true fails here";
    }
    recorder_t recorder;
    // A system-wide session has no workload whose end would stop the recording, so the duration is
    // set here to a tenth of a second.
    recorder.tools.control("zq-record.seconds", "0.1");
    const auto result = recorder.run(recorder.session(system_wide_workload_t{}), {"perf", {}});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->second, 0);
    EXPECT_NE(perf_script(recorder.output() / "capture.ozq" / "perf.data").find("cpu-clock"), std::string::npos);
}

// The recorder killed alone left its workload holding the output
// pipes, and the exit report came only when the workload ended.
TEST_F(real_recording, forced_stop_ends_the_workload_too)
{
    if (!available("")) {
        GTEST_SKIP() << "perf record -e cpu-clock -- true fails here";
    }
    recorder_t recorder;
    // Starts the run by hand because recorder.run() would wait for completion, and the stop has to
    // be requested while the recording is still going.
    std::optional<std::pair<error_code, std::int32_t>> result;
    auto instance = recorder.perf.run(recorder.session(launch_workload_t{"sleep", {"100"}}), {"perf", {}},
                                      [&](error_code error, std::int32_t code) { result.emplace(error, code); });
    const std::filesystem::path pid_file = recorder.tools.bin() / "zq-record.pid";
    // The shell creates the file before it writes the number: wait for the
    // whole line.
    std::string pid_text;
    ASSERT_TRUE(run_until(recorder.io_context, [&] {
        pid_text = std::filesystem::exists(pid_file) ? read_text_file(pid_file) : std::string{};
        return pid_text.ends_with('\n');
    }));
    // The recorder's process id doubles as its process group id, which lets the test find the
    // workload as well.
    const pid_t group = static_cast<pid_t>(std::stol(pid_text));
    // perf and its workload
    ASSERT_TRUE(run_until(recorder.io_context, [&] { return live_members_of_group(group).size() >= 2; }));

    const auto requested = std::chrono::steady_clock::now();
    // Waiting for two members first makes sure that the workload exists by now; an earlier stop
    // would not test whether it is reached.
    instance->request_exit(true);
    ASSERT_TRUE(run_until(
        recorder.io_context, [&] { return result.has_value(); }, 1s));
    // The clock started before request_exit, so this bound covers the time spent in that call too,
    // which the limit given to run_until does not.
    EXPECT_LT(std::chrono::steady_clock::now() - requested, 1s);
    // A forced stop collects the child itself, so the later wait finds none and reports ECHILD
    // with -1.
    EXPECT_EQ(result->first.value(), ECHILD);
    EXPECT_EQ(result->second, -1);
    EXPECT_TRUE(live_members_of_group(group).empty());
}

} // namespace
} // namespace halprof::tools
