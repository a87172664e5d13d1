#pragma once

// The image metadata of the jitted code that samples hit: one synthetic image
// whose symbols are the resolved jitted functions, written like any image's
// entry (functions.bin, opcodes.bin, sources.xml, inlines.xml) so that it
// loads as a function record map.

#include <filesystem>
#include <vector>

#include "analysis/images/image_metadata.hpp"
#include "analysis/images/name_files.hpp"
#include "analysis/profile/address_visitor.hpp"

namespace vantor::analysis::images {

// Writes the entry into metadata_dir (created when missing). The symbols
// must carry uids 1, 2, 3, ... in order ("The vector of resolved jit symbols
// is not sorted"); image_path, recorded by sources.xml, must exist. AArch64
// and AArch32 code gets one record per 4-byte instruction with its source
// lines and inlined subroutine; code of other machines, or of a size that is
// no multiple of 4, gets none.
void write_jitdump_metadata(const std::filesystem::path& metadata_dir, const std::filesystem::path& image_path,
                            const std::vector<profile::resolved_jitted_symbol_t>& symbols,
                            const inline_name_table_t& inline_names, const image_metadata_header_t& header);

} // namespace vantor::analysis::images
