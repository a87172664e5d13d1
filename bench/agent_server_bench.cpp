// The agent's server and process list, each beside the plainest way to do the
// same thing:
// - get_version round trips on 1 and 50 connections (one thread and one
//   blocking connection each) to the release agent built beside this
//   program, alone and while one more connection runs the costliest requests
//   the agent still takes: the largest frame (just under 1 MiB) of tool
//   configurations, refused as "Too many tools" once parsed, or a session of
//   one "perf" (a stand-in recorder that runs until killed) started and
//   stopped by force, over and over; against a loopback echo of the same
//   frames (a thread per connection, no parsing). Latencies are pooled over
//   the connections: p50 and p99;
// - the resident memory of the built agent: idle, with 100 idle connections,
//   and after each of them has sent one 1 MiB frame;
// - the process list (the /proc scan and the encoded answer) against
//   `ps -e -o pid=,user:32=,comm=,args=`.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protos/protocol.pb.h"
#include "server_support.hpp"
#include "temporary_directory.hpp"
#include "zq-collect/process_list.hpp"
#include "zq-collect/protocol/wire_protocol.hpp"

extern char** environ;

namespace {

namespace messages = halprof::protocol::messages;

std::string frame_of(const std::string& body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) {
        frame[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
    }
    return frame + body;
}

std::string version_frame(std::uint32_t sequence, std::size_t padded_to = 0)
{
    messages::RequestPacket packet;
    packet.set_sequence(sequence);
    packet.mutable_get_version();
    std::string body = packet.SerializeAsString();
    if (padded_to > body.size() + 6) {
        // An unknown length-delimited field 15 makes up the size.
        const std::size_t payload = padded_to - body.size() - 1 - 4;
        body += '\x7a';
        for (std::size_t value = payload, i = 0; i < 4; ++i, value >>= 7) {
            body += static_cast<char>((value & 0x7F) | (i < 3 ? 0x80 : 0));
        }
        body.append(payload, '\0');
    }
    return frame_of(body);
}

void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

using connection_t = halprof::testing::client_t;

int listening_socket(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    check(fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd, 128) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0,
          "listen");
    port = ntohs(address.sin_port);
    return fd;
}

// The plainest server of the same frames: a thread per connection that
// sends each frame back as it came.
class echo_server_t {
public:
    echo_server_t() : fd_(listening_socket(port_))
    {
        std::thread([fd = fd_] {
            while (true) {
                const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    return;
                }
                std::thread([client] {
                    const int on = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    const connection_t connection(client);
                    std::string frame;
                    while (connection.receive_frame(frame)) {
                        connection.send_raw(frame);
                    }
                }).detach();
            }
        }).detach();
    }
    std::uint16_t port() const noexcept { return port_; }

private:
    std::uint16_t port_ = 0;
    int fd_;
};

double resident_mib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

// The release agent built beside this program, in server mode, in a folder of
// its own whose bin/ holds a stand-in recorder that runs until it is killed.
// Its log goes to a file there.
class agent_process_t {
public:
    agent_process_t()
    {
        const std::filesystem::path agent =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zq-collect";
        std::filesystem::create_directory(directory_ / "bin");
        const std::filesystem::path recorder = directory_ / "bin" / "zq-record";
        std::ofstream(recorder) << "#!/bin/sh\nsleep 30 &\nwait\n";
        std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
        int out[2];
        check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string log = (directory_ / "agent.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, directory_.path().c_str());
        const std::string path = agent.string();
        const char* const argv[] = {path.c_str(), "server", "-p", "0", nullptr};
        const int failed =
            ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        check(failed == 0, "posix_spawn zq-collect");
        std::string text;
        char c = 0;
        while (text.find("Server listening on port ") == std::string::npos || text.back() != '\n') {
            check(::read(out_, &c, 1) == 1, "the agent's port");
            text += c;
        }
        port_ = static_cast<std::uint16_t>(std::stoul(text.substr(text.rfind(' ') + 1)));
    }
    ~agent_process_t()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    agent_process_t(const agent_process_t&) = delete;
    agent_process_t& operator=(const agent_process_t&) = delete;

    pid_t pid() const noexcept { return pid_; }
    std::uint16_t port() const noexcept { return port_; }

private:
    vantor::testing::temporary_directory_t directory_;
    pid_t pid_ = 0;
    int out_ = -1; // open while the agent runs, so that it never writes to a closed pipe
    std::uint16_t port_ = 0;
};

// Both live until the program exits.
std::uint16_t server_port(bool agent)
{
    static const agent_process_t agent_process;
    static auto* const echo_server = new echo_server_t;
    return agent ? agent_process.port() : echo_server->port();
}

enum class load_t {
    none,
    largest_frame, // the largest frame of tool configurations, refused once parsed
    perf_session,  // a session of one "perf" started, then stopped by force
};

messages::RequestPacket tools_request(std::uint32_t sequence, bool start, int count, const std::string& name)
{
    messages::RequestPacket packet;
    packet.set_sequence(sequence);
    messages::ProfilingSession& session = start ? *packet.mutable_start_session()->mutable_session_details()
                                                : *packet.mutable_recipe_probe()->mutable_session_details();
    session.mutable_system_wide();
    session.set_output_directory("out");
    for (int i = 0; i < count; ++i) {
        session.add_tool_configs()->set_tool_name(name);
    }
    return packet;
}

// A readiness request that fills the largest frame the agent reads with
// configurations of a one-letter unknown tool: the most configurations, so
// the costliest parse, of any frame.
std::string largest_tools_frame()
{
    const messages::RequestPacket empty = tools_request(1, false, 0, "x");
    const std::size_t entry_size = 5; // field tag and length, name tag, length and letter
    const std::size_t room = halprof::protocol::max_frame_body_size - empty.ByteSizeLong() - 8;
    const std::string body = tools_request(1, false, static_cast<int>(room / entry_size), "x").SerializeAsString();
    if (body.size() > halprof::protocol::max_frame_body_size) {
        throw std::logic_error("the frame of tools is too large");
    }
    return frame_of(body);
}

// One more connection that sends `load` over and over until it is destroyed.
class load_connection_t {
public:
    load_connection_t(std::uint16_t port, load_t load) : port_(port), load_(load)
    {
        if (load_ != load_t::none) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~load_connection_t()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    load_connection_t(const load_connection_t&) = delete;
    load_connection_t& operator=(const load_connection_t&) = delete;

    std::size_t rounds() const noexcept { return rounds_; }
    const std::string& failure() const noexcept { return failure_; }

private:
    void run()
    {
        try {
            const connection_t connection(port_);
            const std::string frame = load_ == load_t::largest_frame ? largest_tools_frame() : std::string();
            std::string answer;
            while (!stop_) {
                if (load_ == load_t::largest_frame) {
                    connection.send_raw(frame);
                    if (!connection.receive_frame(answer)) {
                        throw std::runtime_error("the connection ended");
                    }
                } else {
                    session_round(connection);
                }
                ++rounds_;
            }
        } catch (const std::exception& error) {
            failure_ = error.what();
        }
    }

    // Start, wait until the recorder runs, stop by force, wait until the
    // session has ended: the engine is idle again.
    void session_round(const connection_t& connection)
    {
        const auto started = connection.ask(tools_request(++sequence_, true, 1, "perf"));
        if (!started || started->start_session().status() != messages::RESPONSE_STATUS_OK) {
            throw std::runtime_error("the session did not start");
        }
        wait_for_progress(connection, [](const messages::GetProgressResponse& progress) {
            return progress.message() == "Capturing...";
        });
        messages::RequestPacket stop;
        stop.set_sequence(++sequence_);
        stop.mutable_stop_session()->set_force_stop(true);
        if (!connection.ask(stop)) {
            throw std::runtime_error("no answer to the stop");
        }
        wait_for_progress(connection, [](const messages::GetProgressResponse& progress) {
            return progress.session_status() == messages::PROFILING_SESSION_STATUS_ENDED_ERROR ||
                   progress.session_status() == messages::PROFILING_SESSION_STATUS_ENDED_OK;
        });
    }

    template <typename predicate_t>
    void wait_for_progress(const connection_t& connection, predicate_t reached)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        messages::RequestPacket request;
        request.mutable_get_progress();
        while (std::chrono::steady_clock::now() < deadline) {
            request.set_sequence(++sequence_);
            const auto answer = connection.ask(request);
            if (!answer) {
                throw std::runtime_error("no answer to a progress request");
            }
            if (reached(answer->get_progress())) {
                return;
            }
        }
        throw std::runtime_error("the session did not reach the state awaited");
    }

    std::uint16_t port_;
    load_t load_;
    std::uint32_t sequence_ = 0;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> rounds_ = 0;
    std::string failure_;
    std::thread thread_;
};

// The latencies of every connection of one benchmark run, pooled: the last
// thread to finish reports the percentiles (counters are summed over
// threads, so one thread's value is the run's).
struct pooled_latencies_t {
    std::mutex mutex;
    std::vector<double> values;
    int finished = 0;
};

void BM_round_trip(benchmark::State& state, bool agent, load_t load)
{
    static pooled_latencies_t pooled;
    static std::unique_ptr<load_connection_t> load_connection;
    const std::uint16_t port = server_port(agent);
    if (state.thread_index() == 0) {
        pooled.values.clear();
        pooled.finished = 0;
        load_connection = std::make_unique<load_connection_t>(port, load);
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the load is under way
    }
    const connection_t connection(port);
    const std::string request = version_frame(7);
    std::string answer;
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        connection.send_raw(request);
        if (!connection.receive_frame(answer)) {
            state.SkipWithError("connection ended");
            break;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
    state.SetItemsProcessed(state.iterations());

    const std::lock_guard lock(pooled.mutex);
    pooled.values.insert(pooled.values.end(), latencies.begin(), latencies.end());
    if (++pooled.finished == state.threads()) {
        if (!pooled.values.empty()) {
            std::sort(pooled.values.begin(), pooled.values.end());
            state.counters["p50_us"] = pooled.values[pooled.values.size() / 2];
            state.counters["p99_us"] = pooled.values[pooled.values.size() * 99 / 100];
            state.counters["max_us"] = pooled.values.back();
        }
        const std::size_t rounds = load_connection->rounds();
        const std::string failure = load_connection->failure();
        load_connection.reset(); // the load's last round ends first
        if (load != load_t::none) {
            state.counters["load_rounds"] = static_cast<double>(rounds);
        }
        if (!failure.empty()) {
            state.SkipWithError(("the load failed: " + failure).c_str());
        }
    }
}
BENCHMARK_CAPTURE(BM_round_trip, agent, true, load_t::none)
    ->Name("get_version_round_trip/agent")
    ->Threads(1)
    ->Threads(50)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_round_trip, agent_beside_largest_frame, true, load_t::largest_frame)
    ->Name("get_version_round_trip/agent_beside_largest_tools_frame")
    ->Threads(1)
    ->Threads(50)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_round_trip, agent_beside_perf_session, true, load_t::perf_session)
    ->Name("get_version_round_trip/agent_beside_perf_session_start_and_stop")
    ->Threads(1)
    ->Threads(50)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_round_trip, echo, false, load_t::none)
    ->Name("get_version_round_trip/loopback_echo")
    ->Threads(1)
    ->Threads(50)
    ->UseRealTime();

void BM_agent_resident_memory(benchmark::State& state)
{
    constexpr int connections = 100;
    const std::string large = version_frame(1, std::size_t{1} << 20);
    for (auto _ : state) {
        const agent_process_t agent;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state.counters["idle_MiB"] = resident_mib(agent.pid());

        std::vector<std::unique_ptr<connection_t>> clients;
        for (int i = 0; i < connections; ++i) {
            clients.push_back(std::make_unique<connection_t>(agent.port()));
        }
        std::string answer;
        // A round trip on the last one: every connection has been accepted.
        clients.back()->send_raw(version_frame(2));
        clients.back()->receive_frame(answer);
        state.counters["100_idle_connections_MiB"] = resident_mib(agent.pid());

        for (const auto& client : clients) {
            client->send_raw(large);
        }
        for (const auto& client : clients) {
            client->receive_frame(answer);
        }
        state.counters["after_100_frames_of_1MiB_MiB"] = resident_mib(agent.pid());
    }
}
BENCHMARK(BM_agent_resident_memory)->Name("agent_resident_memory")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_process_list_agent(benchmark::State& state)
{
    std::size_t listed = 0;
    std::string bytes;
    for (auto _ : state) {
        messages::GetProcessListResponse response;
        for (const halprof::process_info_t& process : halprof::list_processes()) {
            messages::ProcessInfo& info = *response.add_process();
            info.set_pid(static_cast<std::uint32_t>(std::stoul(process.pid)));
            info.set_name(process.name);
            info.set_username(process.username);
            info.set_command_line(process.command_line);
        }
        listed = static_cast<std::size_t>(response.process_size());
        response.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["processes"] = static_cast<double>(listed);
}
BENCHMARK(BM_process_list_agent)
    ->Name("process_list/agent_scan_and_encode")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_process_list_ps(benchmark::State& state)
{
    const char* const argv[] = {"/usr/bin/ps", "-e", "-o", "pid=,user:32=,comm=,args=", nullptr};
    std::size_t lines = 0;
    for (auto _ : state) {
        int out[2];
        check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = 0;
        const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        check(failed == 0, "posix_spawn ps");
        char buffer[65536];
        lines = 0;
        for (ssize_t count; (count = ::read(out[0], buffer, sizeof buffer)) > 0;) {
            lines += static_cast<std::size_t>(std::count(buffer, buffer + count, '\n'));
        }
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
    }
    state.counters["processes"] = static_cast<double>(lines);
}
BENCHMARK(BM_process_list_ps)->Name("process_list/ps")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
