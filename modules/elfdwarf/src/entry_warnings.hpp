#pragma once

#include <filesystem>

#include "core/warning_tracker.hpp"

namespace vantor::elfdwarf {

// Writes an entry's warnings.xml: the entry's completion marker, written
// after everything else.
void save_entry_warnings(const std::filesystem::path& entry_directory, const warning_tracker_t& warnings);

} // namespace vantor::elfdwarf
