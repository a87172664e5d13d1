// perf2ozq <perf.data> <directory> [--image <file>]...
// Writes an ozq capture directory holding the recording's records.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "testing/perf2ozq.hpp"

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
        std::printf("%llu records (%llu samples) on %zu CPUs, monotonic time %llu%s\n",
                    static_cast<unsigned long long>(result.records), static_cast<unsigned long long>(result.samples),
                    result.records_per_cpu.size(), static_cast<unsigned long long>(result.monotonic_time),
                    result.system_wide ? ", system-wide" : "");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "perf2ozq: %s\n", error.what());
        return 1;
    }
    return 0;
}
