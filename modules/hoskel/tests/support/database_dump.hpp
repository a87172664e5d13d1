#pragma once

// A capture database read back as text: one line per record, "<node path>
// <key>/<sequence>: <hex bytes>", the node path being the chain of keys from
// the root. Equal databases give equal texts, whatever order their nodes
// were numbered in.

#include <filesystem>
#include <string>

namespace vantor::hoskel::testing {

std::string dump_database(const std::filesystem::path& db_directory);

} // namespace vantor::hoskel::testing
