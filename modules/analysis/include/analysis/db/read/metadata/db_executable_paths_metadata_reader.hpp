#pragma once

#include <filesystem>

#include "analysis/db/executable_path.hpp"

namespace vantor::analysis::db::read {

// The pool of directory / "executable_paths.xml", with the kernel's build id
// and the ids marked referenced. Strict: codec_exception_t code 9 with
// "Could not load executable paths metadata" when the file cannot be loaded,
// "invalid executable paths metadata" for another root or a version other
// than 0, and "invalid executable paths metadata path" for a `path` without
// a usable id, with an empty path, or whose id (above 2) is not the one its
// path receives in document order. A build id written "invalid" reads as
// none; malformed hexadecimal fails as build_id_t::from_hex_string does.
executable_path_pool_storage_t read_executable_paths_metadata(const std::filesystem::path& directory);

} // namespace vantor::analysis::db::read
