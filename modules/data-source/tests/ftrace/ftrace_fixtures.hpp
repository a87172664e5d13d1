#pragma once

#include <cstdlib>
#include <filesystem>

namespace vantor::ds::ftrace {

// The committed ftrace texts and recordings. ctest sets VANTOR_SOURCE_DIR;
// run the program by hand from the source tree or with it set.
inline std::filesystem::path ftrace_fixture_directory()
{
    const char* root = std::getenv("VANTOR_SOURCE_DIR");
    return std::filesystem::path(root != nullptr ? root : ".") / "modules/data-source/tests/fixtures/ftrace";
}

} // namespace vantor::ds::ftrace
