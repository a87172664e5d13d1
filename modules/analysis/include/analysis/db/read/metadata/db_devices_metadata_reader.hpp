#pragma once

#include <filesystem>

#include "analysis/db/device_metadata.hpp"

namespace vantor::analysis::db::read {

// The topology of directory / "devices.xml". A missing or unreadable
// document, or one without its `devices` root or `clusters` element, gives an
// empty result; a cluster id, or a core number within one VM, seen twice is
// a broken invariant ("inserted").
device_metadata_t read_device_metadata(const std::filesystem::path& directory);

} // namespace vantor::analysis::db::read
