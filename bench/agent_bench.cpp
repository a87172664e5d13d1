// The agent's own costs, each beside the plainest way to do the same thing:
// - a child's launch to its exit report (/bin/true) against posix_spawn and
//   waitpid;
// - one million output lines (seq 1000000) through the log-writing event
//   handler against the shell redirecting seq into a file;
// - encoding and parsing a process list of 1,000 entries;
// - verbose console lines through the logging front end.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/logging/console_log.hpp"
#include "core/logging/logging.hpp"
#include "temporary_directory.hpp"
#include "protos/process.pb.h"
#include "zq-collect/process/boost_process_builder.hpp"
#include "zq-collect/process/log_writing_event_handler.hpp"

// Measures child launches, output capture, protobuf work and console logging in one process,
// pairing the two launch paths with plain posix_spawn baselines. The agent cases launch through a
// builder and then pump an io_context on the benchmark thread until a handler sets a flag; the
// baselines block in waitpid instead. Setup such as contexts, directories and messages stays
// outside the timed loops, so just the repeated work counts. The protobuf cases share one
// generated process list, so encoding and parsing see the same data.
extern char** environ;

namespace {

using boost::system::error_code;

// Launch failure and exit both set done, so a missing executable ends the wait as well. Output
// lines are dropped.
class exit_waiter_t final : public halprof::process::process_event_handler_t {
public:
    void on_launch_failed(const error_code&) override { done = true; }
    void on_stdout_line(std::string_view) override {}
    void on_stderr_line(std::string_view) override {}
    void on_exit(const error_code&, std::int32_t) override { done = true; }
    bool done = false;
};

// The flag is held by reference and must be set by a handler that run_one() runs on this thread,
// which is why a plain bool is enough.
void run_until(boost::asio::io_context& io_context, const bool& done)
{
    // An io_context that ran out of work stays stopped, and run_one() would then return at once
    // without running a handler. Every iteration after the first depends on this reset.
    io_context.restart();
    while (!done) {
        io_context.run_one();
    }
}

// Returns the raw wait status, or -1 if the spawn fails. argv must end in a null pointer, and
// argv[0] must be a path because posix_spawn does not search PATH. Waiting also reaps the child,
// so no zombies pile up over the iterations.
int spawn_and_wait(const char* const argv[])
{
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

void BM_launch_to_exit_true(benchmark::State& state)
{
    boost::asio::io_context io_context;
    halprof::process::boost_process_builder_factory_t factory(io_context);
    for (auto _ : state) {
        // A fresh handler starts with done false. It is declared before the handle, so it is
        // destroyed after it.
        exit_waiter_t handler;
        auto builder = factory.create_builder();
        builder->set_executable("/bin/true");
        auto handle = builder->launch(handler);
        run_until(io_context, handler.done);
    }
    state.SetItemsProcessed(state.iterations());
}
// The work happens in a child while this thread mostly waits, so wall time is measured rather than
// this thread's CPU time.
BENCHMARK(BM_launch_to_exit_true)->Name("launch_to_exit/true/agent")->UseRealTime();

void BM_posix_spawn_true(benchmark::State& state)
{
    const char* const argv[] = {"/bin/true", nullptr};
    for (auto _ : state) {
        benchmark::DoNotOptimize(spawn_and_wait(argv));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_posix_spawn_true)->Name("launch_to_exit/true/posix_spawn_waitpid")->UseRealTime();

constexpr int seq_lines = 1'000'000;

void BM_seq_through_log_handler(benchmark::State& state)
{
    const vantor::testing::temporary_directory_t directory;
    boost::asio::io_context io_context;
    halprof::process::boost_process_builder_factory_t factory(io_context);
    for (auto _ : state) {
        // Declared before the handler because the completion callback captures it by reference.
        bool done = false;
        halprof::log_writing_event_handler_t handler(directory.path() / "log.txt");
        handler.set_completion([&done](error_code, std::int32_t) { done = true; });
        auto builder = factory.create_builder();
        builder->set_executable("/usr/bin/seq").add_argument(std::to_string(seq_lines));
        auto handle = builder->launch(handler);
        run_until(io_context, done);
    }
    // Items are lines, not launches: 3 iterations count as 3,000,000 items.
    state.SetItemsProcessed(state.iterations() * seq_lines);
}
BENCHMARK(BM_seq_through_log_handler)->Name("seq_1000000/log_handler")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_seq_into_file(benchmark::State& state)
{
    const vantor::testing::temporary_directory_t directory;
    // The shell does the redirection, so its own start is part of the measured time. The string
    // must outlive argv, which points into it.
    const std::string command =
        "/usr/bin/seq " + std::to_string(seq_lines) + " > " + (directory.path() / "log.txt").string();
    const char* const argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    for (auto _ : state) {
        benchmark::DoNotOptimize(spawn_and_wait(argv));
    }
    state.SetItemsProcessed(state.iterations() * seq_lines);
}
BENCHMARK(BM_seq_into_file)->Name("seq_1000000/shell_redirect")->UseRealTime()->Unit(benchmark::kMillisecond);

// Entries differ in pid, name and command line, and every third one belongs to root: i = 3 gives
// pid 1003, worker-3, root, while i = 4 gives pid 1004, worker-4, builder.
halprof::protocol::messages::GetProcessListResponse process_list(int count)
{
    halprof::protocol::messages::GetProcessListResponse response;
    response.set_status(halprof::protocol::messages::RESPONSE_STATUS_OK);
    for (int i = 0; i < count; ++i) {
        auto& process = *response.add_process();
        process.set_pid(static_cast<std::uint32_t>(1000 + i));
        process.set_name("worker-" + std::to_string(i));
        process.set_username(i % 3 == 0 ? "root" : "builder");
        process.set_command_line("/usr/lib/worker --id " + std::to_string(i) + " --config /etc/worker.conf ");
    }
    return response;
}

constexpr int listed_processes = 1'000;

void BM_process_list_encode(benchmark::State& state)
{
    const auto response = process_list(listed_processes);
    std::string bytes;
    for (auto _ : state) {
        bytes.clear();
        response.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_process_list_encode)->Name("process_list_1000/encode");

void BM_process_list_parse(benchmark::State& state)
{
    const std::string bytes = process_list(listed_processes).SerializeAsString();
    // Kept across iterations: ParseFromString clears the message first but can reuse its memory,
    // so later rounds measure parsing into a warm message.
    halprof::protocol::messages::GetProcessListResponse parsed;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parsed.ParseFromString(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_process_list_parse)->Name("process_list_1000/parse");

void BM_verbose_console_lines(benchmark::State& state)
{
    std::ofstream null_device("/dev/null");
    vantor::logging::console_log_sink_t console(true, null_device, null_device);
    vantor::logging::log_sink_t* const previous = vantor::logging::set_global_sink(&console);
    std::int64_t line = 0;
    for (auto _ : state) {
        VANTOR_LOG(debug) << "Not calling completion handler for line " << ++line;
    }
    // The global sink pointer must be put back before console, a local, is destroyed; otherwise
    // later logging would use a dangling pointer.
    vantor::logging::set_global_sink(previous);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_verbose_console_lines)->Name("console/verbose_lines");

} // namespace
