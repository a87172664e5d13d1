#pragma once

// Real jitdump files: Node.js writes one (jit-<pid>.dump, in its working
// directory) when run with --perf-prof.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "temporary_directory.hpp"
#include "testing/shell_text.hpp"

namespace vantor::jitdump::testing {

struct shell_result_t {
    bool ok = false;
    std::string output; // stdout and stderr
};

inline shell_result_t shell(const std::string& command)
{
    shell_result_t result;
    FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        result.output += buffer;
    }
    result.ok = ::pclose(pipe) == 0;
    return result;
}

inline bool have_command(const std::string& name)
{
    return shell("command -v " + name).ok;
}

using vantor::testing::shell_quoted;

// A workload that gets a function optimised, for about `milliseconds`.
inline std::string node_workload(int milliseconds)
{
    return "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }\n"
           "let sum = 0;\n"
           "const end = Date.now() + " +
           std::to_string(milliseconds) +
           ";\n"
           "while (Date.now() < end) { sum += fib(18); }\n"
           "if (sum < 0) { console.log(sum); }\n";
}

// Runs node with --perf-prof in the directory, behind `wrapper` (such as a
// perf record command line ending in a space); returns the dump it wrote.
inline std::optional<std::filesystem::path> run_node_with_perf_prof(const std::filesystem::path& directory,
                                                                    int milliseconds, const std::string& wrapper = "",
                                                                    std::string* output = nullptr)
{
    vantor::testing::write_text_file(directory / "work.js", node_workload(milliseconds));
    const shell_result_t run = shell("cd " + shell_quoted(directory) + " && " + wrapper +
                                     "node --perf-prof --perf-prof-unwinding-info work.js");
    if (output != nullptr) {
        *output = run.output;
    }
    if (!run.ok) {
        return std::nullopt;
    }
    for (const auto& item : std::filesystem::directory_iterator(directory)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with("jit-") && name.ends_with(".dump")) {
            return item.path();
        }
    }
    return std::nullopt;
}

} // namespace vantor::jitdump::testing
