#pragma once

// Whether a report's jitted code metadata still describes the capture's
// jitdump files, so that the report may be loaded again instead of rebuilt.

#include <filesystem>
#include <set>

#include "core/capture_layout.hpp"

namespace vantor::analysis {
struct db_generation_result_t;
}

namespace vantor::jitdump {

// Current when there are neither jitdump files nor metadata, or when the
// metadata's functions.bin records the image hash of exactly these files.
// A functions.bin or opcodes.bin that exists but is not metadata raises the
// metadata readers' codec_exception_t.
bool is_valid_jitdump_metadata(const analysis::db_generation_result_t& result,
                               const std::set<std::filesystem::path>& jitdump_files, report_sub_item_t item);

} // namespace vantor::jitdump
