#pragma once

#include <filesystem>
#include <optional>

#include "analysis/db/state_metadata.hpp"

namespace vantor::analysis::db::read {

// The record of directory / "state.xml"; none when the file is missing,
// malformed, lacks its `state` root or carries another version than
// state_metadata_version. Never throws for the document's sake: unreadable
// numbers read as 0 and unknown flag words as the defaults.
std::optional<state_metadata_t> read_state_metadata(const std::filesystem::path& directory);

} // namespace vantor::analysis::db::read
