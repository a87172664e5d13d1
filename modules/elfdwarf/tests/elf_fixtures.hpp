#pragma once

// Images compiled in the test by the real tools, capture directories around
// them, and the outside tools that check what we read.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/capture_layout.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "elfdwarf/targets.hpp"
#include "recording_progress_monitor.hpp"
#include "testing/shell_text.hpp"
#include "temporary_directory.hpp"

namespace vantor::elfdwarf::testing {

using vantor::testing::read_text_file;
using vantor::testing::temporary_directory_t;
using vantor::testing::write_text_file;

// Runs a shell command; its standard output, or an exception naming the
// command when it fails.
inline std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    if (status != 0) {
        throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
    }
    return output;
}

using vantor::testing::shell_quoted;

// Writes `source` into the directory and runs `command` there, with {src}
// and {out} replaced by the source and output paths.
inline std::filesystem::path build(const std::filesystem::path& directory, const std::string& source_name,
                                   const std::string& source, const std::string& output_name, std::string command)
{
    const auto source_path = directory / source_name;
    const auto output_path = directory / output_name;
    write_text_file(source_path, source);
    for (const auto& [key, value] : {std::pair{std::string("{src}"), shell_quoted(source_path)},
                                     std::pair{std::string("{out}"), shell_quoted(output_path)},
                                     std::pair{std::string("{dir}"), shell_quoted(directory)}}) {
        for (std::size_t at; (at = command.find(key)) != std::string::npos;) {
            command.replace(at, key.size(), value);
        }
    }
    run(command);
    return output_path;
}

// x86-64 assembly of a global function of two bytes, f, and of it and g,
// for the hand-built units that follow them.
inline const std::string function_f = R"(
    .text
    .globl f
    .type f,@function
f:
    nop
    ret
    .size f, .-f
)";
inline const std::string functions_f_and_g = function_f + R"(
    .globl g
    .type g,@function
g:
    nop
    ret
    .size g, .-g
)";

// A capture directory with its images and debug-files directories.
struct capture_fixture_t {
    capture_fixture_t()
    {
        initialize_targets();
        std::filesystem::create_directories(layout.debug_files_directory());
    }

    std::filesystem::path image(const std::string& name) const { return layout.images_directory() / name; }
    std::filesystem::path debug(const std::string& name) const { return layout.debug_files_directory() / name; }
    std::filesystem::path entry(const std::string& name) const { return layout.root / "db" / "image-metadata" / name; }

    temporary_directory_t directory;
    analysis::capture_directory_t layout{directory.path()};
};

// One image-processing run over a capture, with a recording monitor.
struct run_t {
    std::vector<std::string> events;
    vantor::testing::recording_progress_monitor_t monitor{events};
    image_progress_t progress{monitor};
    std::optional<std::vector<processed_image_t>> result;

    run_t(
        const capture_fixture_t& capture, const analysis::images::image_name_set_t& names,
        const cancellation_callable_t& cancelled = [] { return false; }, bool use_debug_info = true,
        bool bare_metal_capture = false)
    {
        result = process_capture_images(capture.layout, names, use_debug_info, bare_metal_capture, progress, cancelled);
    }

    // The texts of the monitor's warnings.
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> out;
        for (const auto& event : events) {
            if (event.starts_with("warning ")) {
                out.push_back(event.substr(8));
            }
        }
        return out;
    }
};

} // namespace vantor::elfdwarf::testing
