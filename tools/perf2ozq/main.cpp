// perf2ozq <perf.data> <directory> [--image <file>]...
// Writes an ozq capture directory holding the recording's records, and
// prints which CPUs hold them and which hold the samples among them:
//   <n> records on CPUs 0,4; <m> samples on CPU 4; monotonic time <t>
// CPU lists are written as ranges (0-3,8). A record without a CPU, as perf
// synthesizes before the workload runs, is on CPU 0, so a recording pinned
// to one CPU holds records on two.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "testing/perf2ozq.hpp"

namespace {

// "CPU 4", "CPUs 0,4", "CPUs 0-3,8", "no CPU".
std::string cpu_list(const std::map<std::uint32_t, std::uint64_t>& per_cpu)
{
    if (per_cpu.empty()) {
        return "no CPU";
    }
    std::string text = per_cpu.size() == 1 ? "CPU " : "CPUs ";
    for (auto cpu = per_cpu.begin(); cpu != per_cpu.end();) {
        const std::uint32_t first = cpu->first;
        std::uint32_t last = first;
        while (++cpu != per_cpu.end() && cpu->first == last + 1) {
            last = cpu->first;
        }
        text += (text.back() == ' ' ? "" : ",") + std::to_string(first);
        if (last != first) {
            text += "-" + std::to_string(last);
        }
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    vantor::testing::perf2ozq_options_t options;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--image" && i + 1 < argc) {
            options.images.emplace_back(argv[++i]);
        } else if (argument.starts_with("--")) {
            std::fprintf(stderr, "perf2ozq: unknown option %s\n", argument.c_str());
            return 2;
        } else {
            paths.push_back(argument);
        }
    }
    if (paths.size() != 2) {
        std::fprintf(stderr, "usage: perf2ozq <perf.data> <directory> [--image <file>]...\n");
        return 2;
    }
    try {
        const auto result = vantor::testing::transcode_perf_data(paths[0], paths[1], options);
        std::printf("%llu records on %s; %llu samples on %s; monotonic time %llu%s\n",
                    static_cast<unsigned long long>(result.records), cpu_list(result.records_per_cpu).c_str(),
                    static_cast<unsigned long long>(result.samples), cpu_list(result.samples_per_cpu).c_str(),
                    static_cast<unsigned long long>(result.monotonic_time), result.system_wide ? ", system-wide" : "");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "perf2ozq: %s\n", error.what());
        return 1;
    }
    return 0;
}
