/*
 * Runs the recorder as a child process for three jobs: a platform probe, a readiness check and a
 * capture. Each builds a command line, attaches a completion to an event handler, launches, and
 * returns a handle that owns both process and handler. The probe and the readiness check share one
 * report path in the tools directory, clear it before launch and parse what is there after exit. A
 * capture writes to the session's output directory instead, and its handler is given a log file
 * there.
 */
#include "zq-collect/tools/perf_tool.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/assertion_failure.hpp"
#include "core/logging/logging.hpp"
#include "zq-collect/process/completion_slot.hpp"
#include "zq-collect/process/log_writing_event_handler.hpp"
#include "zq-collect/tools/report_readers.hpp"

namespace halprof::tools {
namespace {

using boost::system::error_code;

constexpr const char* recorder_name = "zq-record";
constexpr const char* analyser_name = "zq-analyze";
constexpr const char* probe_report_name = "probe_report.json";
constexpr const char* capture_name = "capture.ozq";
// Stands in for an exit code when no process ever ran.
constexpr std::int32_t launch_failed_exit_code = -1;

// A missing or unreadable report reads as empty, which the readers report.
std::string read_report(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Used by the probe and the readiness check: the recorder's output is not
// looked at; its report file is read once it has exited.
class probing_event_handler_t final : public process::process_event_handler_t {
public:
    using completion_type = completion_t<void(error_code, std::int32_t, std::string)>;

    // The path is only stored here; the file is opened when the process exits.
    explicit probing_event_handler_t(std::filesystem::path report_path) : report_path_(std::move(report_path)) {}

    // Has to be called before launch, so that no event arrives ahead of the completion.
    void set_completion(completion_type completion) { slot_.attach(std::move(completion)); }

    void on_launch_failed(const error_code& error) override
    {
        VANTOR_LOG(error) << "Process launch failed with error code: " << error.message();
        // No recorder ran, so the report file is not read and the text is empty.
        slot_.finish(error, launch_failed_exit_code, std::string());
    }
    void on_stdout_line(std::string_view) override {}
    void on_stderr_line(std::string_view) override {}
    void on_exit(const error_code& error, std::int32_t exit_code) override
    {
        // Read only now, when the recorder can no longer be writing to it. This happens even if
        // there is an error, and the parser gets error, exit code and text together.
        slot_.finish(error, exit_code, read_report(report_path_));
    }

private:
    process::completion_slot_t<error_code, std::int32_t, std::string> slot_;
    std::filesystem::path report_path_;
};

class perf_tool_instance_t final : public tool_instance_handle_t {
public:
    perf_tool_instance_t(std::unique_ptr<process::process_handle_t> process,
                         std::unique_ptr<process::process_event_handler_t> handler)
        : handler_(std::move(handler)), process_(std::move(process))
    {}

    // The process goes first: once its handle is gone no event can reach the
    // handler, which may then go too.
    ~perf_tool_instance_t() override { process_.reset(); }

    // Only asks the process to exit. The result still arrives through the handler, so the handle
    // has to be kept until then.
    void request_exit(bool force) override
    {
        if (process_ != nullptr) {
            process_->request_exit(force);
        }
    }

private:
    std::unique_ptr<process::process_event_handler_t> handler_;
    std::unique_ptr<process::process_handle_t> process_;
};

// An empty directory counts as unset, just as in the session defaults, so the tools directory is
// used for both.
std::string binaries_directory_of(const session_config_t& config, const std::filesystem::path& fallback)
{
    return config.binaries_directory.has_value() && !config.binaries_directory->empty() ? *config.binaries_directory
                                                                                        : fallback.string();
}

} // namespace

perf_tool_t::perf_tool_t(process::process_builder_factory_t& builder_factory, std::filesystem::path tools_directory)
    : builder_factory_(builder_factory), tools_directory_(std::move(tools_directory)),
      probe_report_path_(tools_directory_ / probe_report_name)
{}

std::string perf_tool_t::recorder_path() const
{
    return (tools_directory_ / recorder_name).string();
}

// The recorder leaves its report at a fixed place; one left by an earlier run
// would answer for a recorder that wrote none.
void perf_tool_t::remove_stale_report() const
{
    std::error_code error;
    // This overload does not throw, and a file that is not there is no error, so a first run logs
    // nothing. A real failure is logged and the launch goes ahead.
    std::filesystem::remove(probe_report_path_, error);
    if (error) {
        VANTOR_LOG(warning) << "Could not remove " << vantor::quoted_path_text(probe_report_path_.string()) << ": "
                            << error.message();
    }
}

// Needs no session: the output name and process id on the command line are fixed values. The
// caller has to keep the returned handle, because destroying it ends the delivery of events.
std::unique_ptr<tool_instance_handle_t> perf_tool_t::probe_platform(probe_completion_t completion)
{
    VANTOR_LOG(debug) << "Building command line for zq-record platform probe";
    const auto builder = builder_factory_.create_builder();
    builder->set_executable(recorder_path())
        .add_argument("--probe-report")
        .add_option("-o", "platform_probe")
        .add_option("--pid", "0");

    auto handler = std::make_unique<probing_event_handler_t>(probe_report_path_);
    // The lambda is mutable because it moves the completion on to the parser, so it can deliver a
    // result only once.
    handler->set_completion([completion = std::move(completion), recorder = recorder_path()](
                                error_code error, std::int32_t exit_code, std::string text) mutable {
        parse_probe_report(error, exit_code, text, recorder, std::move(completion));
    });
    // Has to come before the launch; afterwards it could delete the report the new process has
    // just written.
    remove_stale_report();
    VANTOR_LOG(debug) << "Launch zq-record for platform probe";
    auto process = builder->launch(*handler);
    // Moving the unique_ptr leaves the handler at the same address, so the reference given to
    // launch() stays valid.
    return std::make_unique<perf_tool_instance_t>(std::move(process), std::move(handler));
}

// Gives the recorder the arguments a capture would get, plus the report flag, so that it judges
// the same setup. The session defaults must have been applied first, as the output argument
// asserts an output directory.
std::unique_ptr<tool_instance_handle_t> perf_tool_t::check_readiness(const session_config_t& config,
                                                                     const tool_config_t& tool,
                                                                     readiness_completion_t completion)
{
    VANTOR_LOG(debug) << "Building command line for zq-record readiness check";
    const auto builder = builder_factory_.create_builder();
    builder->set_executable(recorder_path()).add_argument("--probe-report");
    add_output_argument(config, *builder);
    add_tool_arguments(tool, *builder);
    add_workload_arguments(config.workload, *builder);

    // Starts as ready with no problems; errors found here and the recorder's own findings end up
    // in this one entry.
    tool_readiness_t entry{"perf", 0, {}};
    VANTOR_LOG(debug) << "Check zq-analyze exists";
    // The analyser the session would run, from the session's binaries
    // directory.
    const std::filesystem::path analyser =
        std::filesystem::path(binaries_directory_of(config, tools_directory_)) / analyser_name;
    std::error_code status_error;
    // The overload with an error code does not throw: a path that cannot be examined counts as
    // missing. The recorder is launched all the same, so the client can learn of both kinds of
    // problem from one check.
    if (!std::filesystem::is_regular_file(analyser, status_error)) {
        entry.add_error("Executable file missing: " + analyser.string());
    }

    auto handler = std::make_unique<probing_event_handler_t>(probe_report_path_);
    handler->set_completion([completion = std::move(completion), recorder = recorder_path(), entry = std::move(entry)](
                                error_code error, std::int32_t exit_code, std::string text) mutable {
        parse_readiness_report(error, exit_code, text, recorder, std::move(entry), std::move(completion));
    });
    remove_stale_report();
    VANTOR_LOG(debug) << "Launch zq-record for readiness check";
    auto process = builder->launch(*handler);
    return std::make_unique<perf_tool_instance_t>(std::move(process), std::move(handler));
}

// Differs from the readiness check in that no report is involved: the caller's completion goes
// directly to the handler.
std::unique_ptr<tool_instance_handle_t> perf_tool_t::run(const session_config_t& config, const tool_config_t& tool,
                                                         run_completion_t completion)
{
    VANTOR_LOG(debug) << "Building command line for zq-record run";
    const auto builder = builder_factory_.create_builder();
    builder->set_executable(recorder_path());
    add_output_argument(config, *builder);
    add_tool_arguments(tool, *builder);
    add_workload_arguments(config.workload, *builder);

    // The dereference relies on the assertion in add_output_argument() above. For /data/s1 the
    // capture goes to /data/s1/capture.ozq and the log to /data/s1/perf/capture_log.txt.
    const std::filesystem::path log_directory = std::filesystem::path(*config.output_directory) / "perf";
    // Creates the output directory too if it is missing. It throws on failure, before anything has
    // been launched.
    std::filesystem::create_directories(log_directory);
    auto handler = std::make_unique<log_writing_event_handler_t>(log_directory / "capture_log.txt");
    handler->set_completion(std::move(completion));
    VANTOR_LOG(debug) << "Launch zq-record for run";
    auto process = builder->launch(*handler);
    return std::make_unique<perf_tool_instance_t>(std::move(process), std::move(handler));
}

// Shared by the readiness check and the capture, so both name the same file.
void add_output_argument(const session_config_t& config, process::process_builder_t& builder)
{
    VANTOR_ASSERT_MSG(config.output_directory.has_value(), "output directory after the session defaults");
    builder.add_option("-o", (std::filesystem::path(*config.output_directory) / capture_name).string());
}

void add_tool_arguments(const tool_config_t& tool, process::process_builder_t& builder)
{
    const auto& arguments = tool.arguments;
    // A single argument without a leading dash is taken as the value of -W: "memory" becomes -W
    // memory. A single "-x", an empty string, or two or more arguments are passed on as they are.
    if (arguments.size() == 1 && !arguments.front().empty() && arguments.front().front() != '-') {
        builder.add_option("-W", arguments.front());
        return;
    }
    for (const std::string& argument : arguments) {
        builder.add_argument(argument);
    }
}

// Both callers add this last. A launch of "app" with -n and 5 gives -A app -n 5, so anything added
// afterwards would land among the program's own arguments.
void add_workload_arguments(const workload_t& workload, process::process_builder_t& builder)
{
    if (const auto* launch = std::get_if<launch_workload_t>(&workload)) {
        builder.add_option("-A", launch->command);
        for (const std::string& argument : launch->arguments) {
            builder.add_argument(argument);
        }
    } else if (std::holds_alternative<attach_workload_t>(workload) ||
               std::holds_alternative<system_wide_workload_t>(workload)) {
        builder.add_option("-S", "yes");
    }
}

} // namespace halprof::tools
