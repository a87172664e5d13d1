#pragma once

// What a generation leaves in a folder, for comparing two runs of it byte
// for byte.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vantor::testing {

// Each regular file's bytes by its path relative to the folder.
using file_tree_t = std::map<std::string, std::string>;

// The files under root. A state.xml records when its database was made, the
// one thing two runs of one generation may differ in: that attribute is left
// out of its bytes.
file_tree_t read_generated_files(const std::filesystem::path& root);

// The paths that only one tree holds or whose bytes differ, in path order.
std::vector<std::string> differing_files(const file_tree_t& first, const file_tree_t& second);

} // namespace vantor::testing
