// zq-collect: the profiling agent. "server" as the first argument serves
// clients over TCP until one asks it to terminate (or a termination signal
// comes); anything else runs one readiness check for a workload and prints
// what the tools found.

#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/nowide/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "core/logging/console_log.hpp"
#include "core/logging/logging.hpp"
#include "zq-collect/command_line.hpp"
#include "zq-collect/error_text.hpp"
#include "zq-collect/process/boost_process_builder.hpp"
#include "zq-collect/profiling_engine.hpp"
#include "zq-collect/protocol/protobuf_log.hpp"
#include "zq-collect/protocol/server.hpp"
#include "zq-collect/server_message_handler.hpp"
#include "zq-collect/tools/perf_tool.hpp"

namespace {

namespace asio = boost::asio;
using halprof::asio_profiling_engine_t;

// Returned when the program cannot begin its work. POSIX passes on only the low eight bits, so a
// shell sees 255, distinct from the 1 used for refused server options and failed checks.
constexpr int exit_cannot_run = -1;

// The console sink is the process's sink while main runs; the one installed
// before comes back when it ends.
class sink_installation_t {
public:
    // set_global_sink hands back the sink it replaces, which the destructor needs. The new sink
    // must outlive this object, because it stays installed until then.
    explicit sink_installation_t(vantor::logging::log_sink_t& sink) : previous_(vantor::logging::set_global_sink(&sink))
    {}
    sink_installation_t(const sink_installation_t&) = delete;
    sink_installation_t& operator=(const sink_installation_t&) = delete;
    ~sink_installation_t() { vantor::logging::set_global_sink(previous_); }

private:
    vantor::logging::log_sink_t* previous_;
};

// Returns 0 after an orderly end, 1 when the options were refused and exit_cannot_run when a
// system error stops the server. The first element of arguments must be the "server" word, since
// the copy below skips it unchecked.
int run_server(asio::io_context& io_context, asio_profiling_engine_t& engine, const std::vector<std::string>& arguments)
{
    const std::vector<std::string> after_server(arguments.begin() + 1, arguments.end());
    const auto options = halprof::cli::parse_server_options(after_server, std::cout);
    if (!options) {
        return 1;
    }
    try {
        const auto server = halprof::protocol::server_t::listen(io_context, engine, options->address, options->port);
        boost::system::error_code error;
        // The port printed is the server's own answer, not the option: parse_port lets 0 through,
        // and binding to port 0 makes the system pick one.
        const std::uint16_t port = server->port(error);
        if (error) {
            std::cout << "Error starting server: " << error.message() << std::endl;
            return exit_cannot_run;
        }
        if (options->address_given && !halprof::cli::is_loopback_address(options->address)) {
            std::cout << "Warning: listening on " << options->address
                      << "; any client that can reach this port can run programs as this user." << std::endl;
        }
        server->start();
        // A termination signal does what a terminate request does.
        asio::signal_set signals(io_context, SIGINT, SIGTERM);
        // A cancelled wait arrives with an error set and must not terminate. The wait is armed
        // once, so a second signal starts nothing new. The reference to server stays valid because
        // server outlives the run() below.
        signals.async_wait([&server](const boost::system::error_code& waited, int) {
            if (!waited) {
                server->handler().terminate();
            }
        });
        std::cout << "Server listening on port " << port << std::endl;
        io_context.run();
        server->close();
    } catch (const boost::system::system_error& failure) {
        std::cout << "Could not create server: " << halprof::error_text(failure) << std::endl;
        return exit_cannot_run;
    }
    return 0;
}

int run_readiness_check(asio::io_context& io_context, asio_profiling_engine_t& engine,
                        halprof::cli::cli_options_t options)
{
    // The directory the check uses, to print at the end.
    halprof::apply_session_defaults(options.config);
    const std::string output_directory = options.config.output_directory.value_or("");
    auto result = engine.async_check_readiness(options.config, halprof::use_future);
    // The tools' processes report through the loop; nothing else runs it.
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Waits at most 50 ms for one handler, then the future is polled again, so a result set
        // from another thread is noticed within that time. This relies on main's work guard:
        // without it an idle loop would count as stopped, each call would return at once and the
        // wait would spin.
        io_context.run_one_for(std::chrono::milliseconds(50));
    }
    try {
        // get() rethrows what the check failed with, which is why it sits inside the try.
        return halprof::cli::print_readiness_result(result.get(), output_directory, std::cout);
    } catch (const std::exception& failure) {
        std::cerr << halprof::error_text(failure) << std::endl;
        return 1;
    }
}

} // namespace

int main(int argc, char* argv[])
{
    std::cout << "Vantor Profiling Agent\n" << std::string(28, '=') << '\n';
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bool server_mode = !arguments.empty() && arguments.front() == "server";
    // Parsed in server mode too, because this is where --verbose is read for both modes. Server
    // options such as -p are plain words to this parser, so "server -p 8080 -v" still yields
    // verbose.
    const std::optional<halprof::cli::cli_options_t> options =
        argc > 0 ? halprof::cli::parse_command_line(arguments, std::cout) : std::nullopt;

    vantor::logging::console_log_sink_t sink(options.has_value() && options->verbose);
    // Declared after the sink so that it goes first: the old sink is back before this one is
    // destroyed.
    const sink_installation_t installation(sink);
    halprof::protocol::install_protobuf_log_handler();
    std::cout << std::unitbuf;
    std::cerr << std::unitbuf;
    boost::nowide::nowide_filesystem();

    asio::io_context io_context;
    auto work = asio::make_work_guard(io_context);
    halprof::process::boost_process_builder_factory_t builder_factory(io_context);
    const std::filesystem::path tools_directory = std::filesystem::current_path() / "bin";
    halprof::tools::tool_registry_t registry;
    // The name has to match the one parse_command_line puts in tool_configs and the one
    // probe_platform looks up.
    registry.add("perf", std::make_unique<halprof::tools::perf_tool_t>(builder_factory, tools_directory));
    // Destroyed before the loop: a job still running then ends its processes.
    asio_profiling_engine_t engine(io_context, builder_factory, registry);

    if (server_mode) {
        return run_server(io_context, engine, arguments);
    }
    if (!options) {
        return exit_cannot_run;
    }
    // The workload is still monostate when -A was not given or was the last word, with no command
    // after it.
    if (std::holds_alternative<std::monostate>(options->config.workload)) {
        std::cout << "No workload specified" << std::endl;
        return exit_cannot_run;
    }
    if (options->config.tool_configs.empty()) {
        std::cout << "No profiling tools selected" << std::endl;
        return exit_cannot_run;
    }
    return run_readiness_check(io_context, engine, *options);
}
