#pragma once

// Real recordings of a small C program compiled on the spot: the program is
// built with gcc (frame pointers kept, nothing inlined, so that perf's call
// chains and our image symbols name the same functions), run under
// `perf record -N -e cpu-clock:u -c <period> -g --sample-cpu`, and perf's own
// reading of the recording is taken from `perf script -F tid,ip,sym,dso`.
// The build-id cache is left alone (-N), so recordings never fill the disk.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::testing {

// `worker_threads <threads> <milliseconds>`: threads 0, 1, 2 … spin in
// mix_bits, count_primes and sum_of_squares in turn (the main thread is
// thread 0), each called through its own caller, until the time is over.
extern const std::string_view worker_threads_c_source;

// The leaf functions of worker_threads_c_source, by thread index modulo 3.
inline constexpr std::string_view worker_threads_leaf_functions[] = {"mix_bits", "count_primes", "sum_of_squares"};

struct recorded_program_t {
    std::filesystem::path binary;
    std::filesystem::path perf_data;
    // Why there is no recording (gcc or perf missing, perf refused), else
    // empty.
    std::string unavailable;
};

// Compiles `source` into <directory>/<name> and records one run of it with
// `arguments` (shell words, already quoted) every `period` ns of user CPU
// time into <directory>/<name>.data. Throws std::runtime_error when the
// source does not compile.
recorded_program_t record_c_program(const std::filesystem::path& directory, std::string_view name,
                                    std::string_view source, std::uint64_t period, std::string_view arguments);

// The same, recorded with other options of `perf record` (events, period,
// call chains; shell words, already quoted) than the ones above.
recorded_program_t record_c_program_with(const std::filesystem::path& directory, std::string_view name,
                                         std::string_view source, std::string_view perf_options,
                                         std::string_view arguments);

struct perf_script_frame_t {
    std::uint64_t ip = 0;
    // As perf prints it ("[unknown]" when it has none).
    std::string symbol;
    std::string dso;
};

// One sample of `perf script -F tid,ip,sym,dso`: its thread and its call
// chain, leaf first.
struct perf_script_sample_t {
    std::uint32_t tid = 0;
    std::vector<perf_script_frame_t> frames;
};

// perf's samples in its own order (time order). Throws std::runtime_error
// when perf script fails.
std::vector<perf_script_sample_t> perf_script_samples(const std::filesystem::path& perf_data);

// The parsing half of perf_script_samples: a sample starts at a line that
// does not begin with a tab (its tid, padded with spaces); the lines after it
// that do are its frames, "<hex ip> <symbol> (<dso>)".
std::vector<perf_script_sample_t> parse_perf_script_samples(std::string_view text);

// The command's standard output (add 2>&1 for its errors too) and its exit
// status.
struct shell_result_t {
    std::string output;
    int status = -1;
};
shell_result_t run_shell(const std::string& command);

} // namespace vantor::testing
