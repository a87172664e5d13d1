#pragma once

// The wall time of an outside tool the benchmarks race against (perf report,
// perf script): run with its output thrown away, whole process included.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantor::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds the command (its program looked up on PATH) took; negative when it
// could not run or did not exit with 0.
inline double time_quiet_command(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(argv.front(), argv.data());
        std::_Exit(127);
    }
    int status = 0;
    if (pid > 0) {
        ::waitpid(pid, &status, 0);
    }
    const double seconds = seconds_since(start);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

} // namespace vantor::bench
