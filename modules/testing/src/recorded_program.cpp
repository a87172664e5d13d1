/*
 * Records small C programs under perf and turns the output of perf script into samples with call
 * frames. record_c_program_with writes the source, compiles it with gcc and runs the binary under
 * perf record, with run_shell carrying out each command. The resulting perf_data path can then go
 * to perf_script_samples, which has perf print the file and hands the text to the parser. Missing
 * tools or a refused recording are reported in the result's unavailable text, while a program that
 * does not compile throws.
 */
#include "testing/recorded_program.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>

#include "testing/shell_text.hpp"

namespace vantor::testing {

// Takes a thread count (default 2) and a duration in milliseconds (default 300). The main thread
// works as index 0, and the index modulo 3 selects the function a thread repeats. With 2 threads
// only mix_bits and count_primes run; sum_of_squares needs at least 3. The deadline is tested
// between calls, so a call in progress finishes after it.
const std::string_view worker_threads_c_source = R"(#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

static double seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

uint64_t mix_bits(uint64_t x)
{
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

uint64_t count_primes(uint64_t limit)
{
    uint64_t count = 0;
    for (uint64_t n = 2; n < limit; ++n) {
        uint64_t d = 2;
        while (d * d <= n && n % d != 0) {
            ++d;
        }
        count += d * d > n;
    }
    return count;
}

uint64_t sum_of_squares(uint64_t n)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        sum += i * i;
    }
    return sum;
}

uint64_t run_mix_bits(uint64_t x) { return mix_bits(x + 1); }
uint64_t run_count_primes(uint64_t x) { return x + count_primes(4000); }
uint64_t run_sum_of_squares(uint64_t x) { return x + sum_of_squares(50000); }

static double end_time;
static volatile uint64_t sink;

static void* worker(void* argument)
{
    const uintptr_t index = (uintptr_t)argument;
    uint64_t x = index;
    while (seconds() < end_time) {
        switch (index % 3) {
        case 0: x = run_mix_bits(x); break;
        case 1: x = run_count_primes(x); break;
        default: x = run_sum_of_squares(x); break;
        }
    }
    sink = x;
    return NULL;
}

int main(int argc, char** argv)
{
    const int threads = argc > 1 ? atoi(argv[1]) : 2;
    const double milliseconds = argc > 2 ? atof(argv[2]) : 300;
    end_time = seconds() + milliseconds / 1000;
    pthread_t others[64];
    int started = 0;
    for (; started + 1 < threads && started < 64; ++started) {
        pthread_create(&others[started], NULL, worker, (void*)(uintptr_t)(started + 1));
    }
    worker(NULL);
    for (int i = 0; i < started; ++i) {
        pthread_join(others[i], NULL);
    }
    return 0;
}
)";

// Captures standard output only; a command that wants its errors captured must redirect them
// itself. If popen fails, the result keeps its default status and empty output.
shell_result_t run_shell(const std::string& command)
{
    shell_result_t result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    // A line longer than the buffer arrives in several pieces, which appending joins again.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        result.output += buffer;
    }
    const int status = ::pclose(pipe);
    // A normal exit gives its code, so "exit 3" yields 3; ending by a signal yields -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Samples user-mode CPU time with call chains and CPU numbers. The cpu-clock event counts
// nanoseconds, so a period of 1000000 asks for about one sample per millisecond of CPU time.
recorded_program_t record_c_program(const std::filesystem::path& directory, std::string_view name,
                                    std::string_view source, std::uint64_t period, std::string_view arguments)
{
    return record_c_program_with(directory, name, source,
                                 "-e cpu-clock:u -c " + std::to_string(period) + " -g --sample-cpu", arguments);
}

// The name gives three files in the directory: for "spin" they are spin, spin.c and spin.data.
// perf_options and arguments are inserted unquoted so that the shell splits them into words.
// Callers must check unavailable before using perf_data.
recorded_program_t record_c_program_with(const std::filesystem::path& directory, std::string_view name,
                                         std::string_view source, std::string_view perf_options,
                                         std::string_view arguments)
{
    recorded_program_t recorded;
    recorded.binary = directory / name;
    recorded.perf_data = directory / (std::string(name) + ".data");
    if (run_shell("command -v gcc >/dev/null").status != 0) {
        recorded.unavailable = "gcc is not installed";
        return recorded;
    }
    if (run_shell("command -v perf >/dev/null").status != 0) {
        recorded.unavailable = "perf is not installed";
        return recorded;
    }
    const std::filesystem::path source_path = directory / (std::string(name) + ".c");
    std::ofstream(source_path) << source;
    // Frame pointers let perf's -g follow the call chain, and -fno-inline keeps small functions
    // visible as frames of their own. Redirecting the errors puts gcc's messages into the
    // exception below.
    const shell_result_t compiled =
        run_shell("gcc -g -O1 -fno-inline -fno-omit-frame-pointer -pthread -o " + shell_quoted(recorded.binary) + " " +
                  shell_quoted(source_path) + " 2>&1");
    if (compiled.status != 0) {
        throw std::runtime_error("the recorded program does not compile:\n" + compiled.output);
    }
    const shell_result_t record =
        run_shell("perf record -q -N " + std::string(perf_options) + " -o " + shell_quoted(recorded.perf_data) +
                  " -- " + shell_quoted(recorded.binary) + " " + std::string(arguments) + " 2>&1");
    std::error_code error;
    // The order matters: file_size sets error before the last operand reads it. A missing file
    // returns the largest value instead of 0, so the size test alone would not catch it.
    if (record.status != 0 || std::filesystem::file_size(recorded.perf_data, error) == 0 || error) {
        recorded.unavailable = "perf record was refused: " + record.output;
    }
    return recorded;
}

// A line that does not start with a tab opens a sample, and tabbed lines add frames to the latest
// one. Blank lines are skipped. Text that does not fit throws, so a changed perf layout does not
// pass as fewer frames.
std::vector<perf_script_sample_t> parse_perf_script_samples(std::string_view text)
{
    std::vector<perf_script_sample_t> samples;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline. Without the npos case, end + 1 would wrap to 0 and the
        // same text would be parsed forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            continue;
        }
        if (line.front() != '\t') {
            perf_script_sample_t& sample = samples.emplace_back();
            // The copy supplies the terminating null that strtoul needs. Leading padding is
            // skipped and parsing stops after the digits.
            sample.tid = static_cast<std::uint32_t>(std::strtoul(std::string(line).c_str(), nullptr, 10));
            continue;
        }
        if (samples.empty()) {
            throw std::runtime_error("a frame before any sample: " + std::string(line));
        }
        line.remove_prefix(line.find_first_not_of(" \t"));
        const auto space = line.find(' ');
        // Searching from the right keeps spaces and parentheses inside a symbol. For "4011a6 main
        // (/tmp/spin)", space is 6 and open is 11, which gives ip 0x4011a6, symbol "main" and dso
        // "/tmp/spin".
        const auto open = line.rfind(" (");
        if (space == std::string_view::npos || open == std::string_view::npos || open < space || line.back() != ')') {
            throw std::runtime_error("not a frame: " + std::string(line));
        }
        perf_script_frame_t& frame = samples.back().frames.emplace_back();
        frame.ip = std::strtoull(std::string(line.substr(0, space)).c_str(), nullptr, 16);
        frame.symbol = std::string(line.substr(space + 1, open - space - 1));
        frame.dso = std::string(line.substr(open + 2, line.size() - open - 3));
    }
    return samples;
}

// The -F list fixes the fields and therefore the line layout that parse_perf_script_samples
// expects; change the two together.
std::vector<perf_script_sample_t> perf_script_samples(const std::filesystem::path& perf_data)
{
    // perf's warnings must not read as samples.
    const shell_result_t script =
        run_shell("perf script -i " + shell_quoted(perf_data) + " -F tid,ip,sym,dso 2>/dev/null");
    if (script.status != 0) {
        throw std::runtime_error("perf script failed:\n" + script.output);
    }
    return parse_perf_script_samples(script.output);
}

} // namespace vantor::testing
