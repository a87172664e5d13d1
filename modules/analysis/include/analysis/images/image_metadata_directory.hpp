#pragma once

// Where image-metadata entries live: one directory per image below
// <capture>/db/image-metadata, named by the image's path relative to the
// capture's images directory, plus the member path for an archive member.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/images/image_metadata.hpp"
#include "core/capture_layout.hpp"
#include "core/types/ids.hpp"

namespace vantor::analysis::images {

inline constexpr const char* inlines_file_name = "inlines.xml";
inline constexpr const char* sources_file_name = "sources.xml";
inline constexpr const char* warnings_file_name = "warnings.xml";

// Image files by their UTF-8 file name, in byte order.
using image_file_map_t = std::map<std::string, std::filesystem::path>;
using image_name_set_t = std::set<std::string, basic_str_less_t>;

std::filesystem::path image_metadata_root(const std::filesystem::path& capture_root);

// The entry directory of an image (and of a member inside it, when
// entry_name is not empty). The image must lie inside the capture's images
// directory and the entry directory inside the image-metadata root.
std::filesystem::path image_metadata_dir(const capture_directory_t& capture, const std::filesystem::path& image_path,
                                         std::string_view entry_name);

// Whether an archive member's name can become directories below an entry
// without leaving it: relative, '/'-separated, with no empty, "." or ".."
// component, no backslash and no drive.
bool is_plain_member_name(std::string_view name);

// Every entry below the root (a directory holding functions.bin and
// opcodes.bin), in directory order; empty when the root is not a directory.
std::vector<image_metadata_location_t> list_image_metadata_entries(const std::filesystem::path& root);

// The regular, non-empty files directly inside a directory.
image_file_map_t list_image_files(const std::filesystem::path& directory);
// The same, only the files whose name is in `names`.
image_file_map_t list_selected_image_files(const std::filesystem::path& directory, const image_name_set_t& names);

} // namespace vantor::analysis::images
