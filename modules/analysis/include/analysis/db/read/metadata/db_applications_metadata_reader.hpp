#pragma once

#include <filesystem>

#include "analysis/model/generic_process_model.hpp"

namespace vantor::analysis::db::read {

// The process model of directory / "applications.xml"; empty when the file
// is missing, malformed or lacks its `applications` root. Process times are
// rebuilt from the threads. Duplicate or conflicting ids fail with the
// model's assertions.
model::generic_process_model_t read_applications_metadata(const std::filesystem::path& directory);

} // namespace vantor::analysis::db::read
