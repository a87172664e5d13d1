/*
 * Runs one test case in a fresh process by executing the test binary again with a filter and an
 * altered environment, and returns its exit status. Around that, generate_in_child_process()
 * clears old results, has the caller write the capture, hands both paths over in variables, and
 * collects what the child left behind.
 */
#include "testing/child_test_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace vantor::testing {

int run_test_case_in_child_process(std::string_view test_case, const environment_variables_t& variables)
{
    // Everything the child needs is made before the fork: the test process
    // may run threads, and between fork and exec the child may only make
    // calls that take no lock.
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) {
        texts.push_back(name + "=" + value);
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text(*variable);
        bool replaced = false;
        for (const auto& [name, value] : variables) {
            // The '=' must follow the name directly, so replacing PATH does not drop PATH_INFO.
            replaced = replaced || (text.starts_with(name) && text.substr(name.size()).starts_with('='));
        }
        if (!replaced) {
            texts.emplace_back(text);
        }
    }
    std::vector<char*> environment;
    for (std::string& text : texts) {
        // These pointers lead into the strings of `texts`, which must not grow or change from here
        // until the exec.
        environment.push_back(text.data());
    }
    environment.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + std::string(test_case);
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* arguments[] = {program.data(), filter.data(), disabled.data(), nullptr};

    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        ::execve(program.c_str(), arguments, environment.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so only errors other than EINTR
    // give up.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A failed exec shows as 127; -1 stands for a child ended by a signal as well as for a failed
    // fork or wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

child_generation_t generate_in_child_process(std::string_view test_case, const std::filesystem::path& capture,
                                             const std::function<void(const std::filesystem::path&)>& write_capture,
                                             const std::string& capture_variable,
                                             const std::string& output_variable)
{
    const std::filesystem::path output = capture.parent_path() / (capture.filename().string() + ".output");
    // Results of an earlier run must go first, or a child that writes nothing would seem to have
    // produced them.
    std::filesystem::remove_all(capture);
    std::filesystem::remove(output);
    write_capture(capture);
    child_generation_t generation;
    generation.status = run_test_case_in_child_process(
        test_case, {{capture_variable, capture.string()}, {output_variable, output.string()}});
    generation.files = read_generated_files(capture);
    std::ifstream in(output, std::ios::binary);
    // If the child wrote no output file, the stream fails to open and the output is empty.
    generation.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return generation;
}

} // namespace vantor::testing
