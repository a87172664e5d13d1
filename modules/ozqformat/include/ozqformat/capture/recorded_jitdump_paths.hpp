#pragma once

#include <string>

#include "core/capture_layout.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::ozqformat::capture {

// The executable paths of the capture's database that name jitdump files: a
// path ending in ".dump" with "/jit" anywhere in it (case-sensitive), whether
// referenced or not. Empty when the database has no usable state.xml (no
// other document is read then). The metadata readers' failures pass through.
input_set_t<std::string> collect_recorded_jitdump_paths(const analysis::capture_directory_t& capture_directory);

} // namespace vantor::ozqformat::capture
