#pragma once

#include <filesystem>
#include <set>

#include "core/warning.hpp"

namespace vantor::analysis::db::read {

// The warnings of directory / "warnings.xml", in warning order, each distinct
// warning once. A missing, unreadable or malformed file, or one without a
// `warnings` root, gives an empty set. A category or severity name outside
// the tables (a missing one included) fails the whole read with
// codec_exception_t code 9.
std::set<warning_t> read_warnings_metadata(const std::filesystem::path& directory);

// Whether directory / "warnings.xml" is a whole warnings document: it
// parses, has its `warnings` root and every warning names a known category
// and severity. A report takes it as its completion marker, so a file cut
// short marks nothing.
bool is_complete_warnings_metadata(const std::filesystem::path& directory);

} // namespace vantor::analysis::db::read
