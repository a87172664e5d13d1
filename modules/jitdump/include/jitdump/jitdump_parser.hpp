#pragma once

// Reads a report's jitdump files into the jitted code map. A damaged file is
// reported with one warning per problem and the rest of it skipped; what was
// read before the problem still counts, and the other files are read.

#include <filesystem>
#include <set>

#include "jitdump/jitted_code_map.hpp"

namespace vantor::jitdump {

// The files in the set's order. Fails as a whole only for a path that is not
// an existing regular file (an assertion failure) or a file that cannot be
// mapped (elfdwarf::exception_t).
jitted_code_map_t parse_jitdump_files(const std::set<std::filesystem::path>& paths);

} // namespace vantor::jitdump
