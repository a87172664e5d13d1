// The agent's server and process list, each beside the plainest way to do the
// same thing:
// - get_version round trips on 1, 8 and 64 connections (one thread and one
//   blocking connection each), against a loopback echo of the same frames
//   (a thread per connection, no parsing); p50 and p99 latency per thread;
// - the resident memory of the built agent (release zq-collect beside this
//   program): idle, with 100 idle connections, and after each of them has
//   sent one 1 MiB frame;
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
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protos/protocol.pb.h"
#include "server_support.hpp"
#include "temporary_directory.hpp"
#include "zq-collect/process_list.hpp"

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

// Both live until the program exits.
std::uint16_t server_port(bool agent)
{
    static auto* const registry = new halprof::tools::tool_registry_t;
    static auto* const agent_server = new halprof::testing::server_thread_t(*registry);
    static auto* const echo_server = new echo_server_t;
    return agent ? agent_server->port() : echo_server->port();
}

void BM_round_trip(benchmark::State& state, bool agent)
{
    const connection_t connection(server_port(agent));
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
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["p50_us"] = benchmark::Counter(latencies[latencies.size() / 2], benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] =
            benchmark::Counter(latencies[latencies.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_round_trip, agent, true)
    ->Name("get_version_round_trip/agent")
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_round_trip, echo, false)
    ->Name("get_version_round_trip/loopback_echo")
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();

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

// The release agent built beside this program, in server mode.
class agent_process_t {
public:
    agent_process_t()
    {
        const std::filesystem::path agent =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zq-collect";
        int out[2];
        check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, directory_.path().c_str());
        const std::string path = agent.string();
        const char* const argv[] = {path.c_str(), "server", "-p", "0", nullptr};
        const int failed =
            ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        check(failed == 0, "posix_spawn zq-collect");
        std::string text;
        char c = 0;
        while (text.find("Server listening on port ") == std::string::npos || text.back() != '\n') {
            check(::read(out[0], &c, 1) == 1, "the agent's port");
            text += c;
        }
        ::close(out[0]);
        port_ = static_cast<std::uint16_t>(std::stoul(text.substr(text.rfind(' ') + 1)));
    }
    ~agent_process_t()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    pid_t pid() const noexcept { return pid_; }
    std::uint16_t port() const noexcept { return port_; }

private:
    vantor::testing::temporary_directory_t directory_;
    pid_t pid_ = 0;
    std::uint16_t port_ = 0;
};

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
