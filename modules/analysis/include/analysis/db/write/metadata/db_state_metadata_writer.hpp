#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "analysis/db/state_metadata.hpp"

namespace vantor::analysis::db::write {

// Writes directory / "state.xml" in one call: version, name, edition, created
// (now, in microseconds since the Unix epoch), stop_time, application_mode
// only when on, backtraces_enabled only when off, and time_unit. Generators
// call it last, once every other document and the database itself are
// complete. A file that cannot be written throws codec_exception_t code 0
// ("state.xml could not be written due to <n>").
void write_state_metadata(const std::filesystem::path& directory, std::string_view edition, std::string_view name,
                          std::int64_t stop_time, time_unit_t time_unit, bool application_mode, bool backtraces_enabled,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace vantor::analysis::db::write
