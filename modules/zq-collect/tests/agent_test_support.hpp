#pragma once

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "temporary_directory.hpp"
#include "zq-collect/process/process.hpp"

namespace halprof::testing {

using vantor::testing::read_text_file;
using vantor::testing::temporary_directory_t;
using vantor::testing::write_text_file;

inline const std::filesystem::path fixtures_directory = VANTOR_ZQ_COLLECT_FIXTURES;

// Runs the loop until `done` holds or `timeout` passes; true when it holds.
template <typename predicate_t>
bool run_until(boost::asio::io_context& io_context, predicate_t done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        io_context.restart();
        io_context.run_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Every event of one child, in order, as text: "out:<line>", "err:<line>",
// "launch_failed:<value>", "exit:<value>:<code>". Lines of one pipe keep their
// order; the two pipes interleave as they arrive.
class recording_event_handler_t final : public process::process_event_handler_t {
public:
    void on_launch_failed(const boost::system::error_code& error) override
    {
        add("launch_failed:" + std::to_string(error.value()));
        const std::lock_guard lock(mutex_);
        launch_error_ = error;
    }
    void on_stdout_line(std::string_view line) override { add("out:" + std::string(line)); }
    void on_stderr_line(std::string_view line) override { add("err:" + std::string(line)); }
    void on_exit(const boost::system::error_code& error, std::int32_t exit_code) override
    {
        add("exit:" + std::to_string(error.value()) + ":" + std::to_string(exit_code));
        const std::lock_guard lock(mutex_);
        exit_error_ = error;
        ++exit_calls_;
    }

    std::vector<std::string> events() const
    {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> lines(std::string_view prefix) const
    {
        std::vector<std::string> found;
        for (const std::string& event : events()) {
            if (event.starts_with(prefix)) {
                found.push_back(event.substr(prefix.size()));
            }
        }
        return found;
    }
    bool exited() const
    {
        const std::lock_guard lock(mutex_);
        return exit_calls_ > 0;
    }
    int exit_calls() const
    {
        const std::lock_guard lock(mutex_);
        return exit_calls_;
    }
    boost::system::error_code exit_error() const
    {
        const std::lock_guard lock(mutex_);
        return exit_error_;
    }

private:
    void add(std::string event)
    {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    boost::system::error_code launch_error_;
    boost::system::error_code exit_error_;
    int exit_calls_ = 0;
};

// A test's own tools directory, <temporary>/bin, holding copies of the
// stand-ins named.
class tools_directory_t {
public:
    explicit tools_directory_t(std::initializer_list<std::string_view> stand_ins = {"zq-record", "zq-analyze"})
    {
        std::filesystem::create_directory(bin());
        for (const std::string_view name : stand_ins) {
            std::filesystem::copy_file(fixtures_directory / "bin" / name, bin() / name);
        }
    }

    const std::filesystem::path& root() const noexcept { return root_.path(); }
    std::filesystem::path bin() const { return root_ / "bin"; }

    // The NUL-separated argument list a stand-in kept.
    std::vector<std::string> arguments_of(std::string_view stand_in) const
    {
        const std::string text = read_text_file(bin() / (std::string(stand_in) + ".argv"));
        std::vector<std::string> arguments;
        std::size_t begin = 0;
        for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', begin)) {
            arguments.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
        return arguments;
    }

    // Writes a stand-in's control file, such as "zq-record.exit".
    void control(std::string_view name, std::string_view content) const
    {
        write_text_file(bin() / std::string(name), content);
    }

private:
    temporary_directory_t root_;
};

// One line of /proc/<pid>/stat, as far as the tests look at it.
struct process_stat_t {
    pid_t pid = 0;
    std::string comm;
    char state = 0;
    pid_t parent = 0;
    pid_t process_group = 0;
};

// Every process now running, or a zombie.
inline std::vector<process_stat_t> all_processes()
{
    std::vector<process_stat_t> processes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // pid (comm) state ppid pgrp ...; comm may hold anything but ends at
        // the last ')'.
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        process_stat_t process;
        process.pid = static_cast<pid_t>(std::stol(name));
        process.comm = text.substr(open + 1, close - open - 1);
        std::istringstream fields(text.substr(close + 1));
        fields >> process.state >> process.parent >> process.process_group;
        processes.push_back(std::move(process));
    }
    return processes;
}

// Processes of a process group that have not ended (zombies left aside: PID 1
// here does not reap orphans).
inline std::vector<pid_t> live_members_of_group(pid_t group)
{
    std::vector<pid_t> members;
    for (const process_stat_t& process : all_processes()) {
        if (process.process_group == group && process.state != 'Z') {
            members.push_back(process.pid);
        }
    }
    return members;
}

// Our children that have become `comm` (that is, have executed it).
inline std::vector<pid_t> children_named(std::string_view comm)
{
    std::vector<pid_t> children;
    for (const process_stat_t& process : all_processes()) {
        if (process.parent == ::getpid() && process.state != 'Z' && process.comm == comm) {
            children.push_back(process.pid);
        }
    }
    return children;
}

// The standard output of `command`, run by the shell, when it succeeds.
inline std::optional<std::string> command_output(const std::string& command)
{
    FILE* const pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, count);
    }
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

} // namespace halprof::testing
