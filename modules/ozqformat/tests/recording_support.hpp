#pragma once

// What the tests of real recordings share: the folder of the committed
// recordings and a shell for perf.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace vantor::ozqformat::recording_support {

inline std::filesystem::path recordings_directory()
{
    // ctest sets it; run the program by hand with VANTOR_SOURCE_DIR=<the source tree>.
    const char* source = std::getenv("VANTOR_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "VANTOR_SOURCE_DIR is not set";
    return std::filesystem::path(source != nullptr ? source : ".") / "modules/testing/data/perf";
}

// The command's output and errors, then "exit=<status>".
inline std::string shell(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1; echo \"exit=$?\"").c_str(), "r"), &::pclose);
    std::string output;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        output += buffer;
    }
    return output;
}

} // namespace vantor::ozqformat::recording_support
