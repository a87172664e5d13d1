#pragma once

// A case of the running test program, run again in a child process of its
// own: what a process draws once (the seed of the tables keyed by input)
// differs between the two, so a parent can compare what each wrote.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/generated_files.hpp"

namespace vantor::testing {

using environment_variables_t = std::vector<std::pair<std::string, std::string>>;

// Runs the test program again with `test_case` (suite.name, a disabled case
// as well) as its only case and `variables` set in its environment over this
// process's; the child's exit status, -1 when it did not exit.
int run_test_case_in_child_process(std::string_view test_case, const environment_variables_t& variables);

// What one generation in a child process left.
struct child_generation_t {
    int status = -1;
    // The files under the capture folder, as read_generated_files reads them.
    file_tree_t files;
    // What the child wrote to the file its output variable names.
    std::string output;
};

// Makes the capture afresh at `capture` (write_capture is given the path,
// which no longer exists), then runs `test_case` in a child process whose
// environment names the capture in `capture_variable` and, in
// `output_variable`, a file beside it for the child to write to. Two such
// runs at one path meet the same capture: its documents name their files.
child_generation_t generate_in_child_process(std::string_view test_case, const std::filesystem::path& capture,
                                             const std::function<void(const std::filesystem::path&)>& write_capture,
                                             const std::string& capture_variable,
                                             const std::string& output_variable);

} // namespace vantor::testing
