#pragma once

// inlines.xml and sources.xml of an image-metadata entry: the names behind
// the inlined-subroutine and source-file uids of functions.bin, and the
// identity of the image file the entry was made from.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "analysis/images/image_metadata.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::images {

using inline_name_table_t = input_map_t<inlined_subroutine_uid_t, symbol_names_t>;
using source_name_table_t = input_map_t<std::string, source_file_uid_t>;
using source_file_map_t = input_map_t<source_file_uid_t, source_file_t>;

// Each writer replaces the file in the entry directory; failures raise
// codec_exception_t 9 with the quoted target path, " could not be written,
// xml result: " and tinyxml2's number.
void write_inlines_xml(const inline_name_table_t& inlines, const std::filesystem::path& metadata_dir);
// The root records the image's canonical path (with `member`, an archive
// member's path, appended) and its modification time. A missing image raises
// codec_exception_t 9 "<path> does not exist, cannot write sources.xml."
void write_sources_xml(const source_name_table_t& sources, const std::filesystem::path& metadata_dir,
                       const std::filesystem::path& image_path, std::string_view member);

// The readers take the file itself and accept nothing partial: every problem
// raises codec_exception_t 9.
inline_name_table_t read_inlines_xml(const std::filesystem::path& path);
// Key 0 holds the image file: its recorded path and modification time.
source_file_map_t read_sources_xml(const std::filesystem::path& path);

} // namespace vantor::analysis::images
