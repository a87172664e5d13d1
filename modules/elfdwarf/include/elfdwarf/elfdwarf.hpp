#pragma once

// Image processing: every listed image of a capture (a plain ELF file, or
// each ".so" member of an APK archive) with its split debug file becomes one
// image-metadata entry; entries still current for their image, debug file
// and options are reused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/processed_image.hpp"
#include "core/capture_layout.hpp"
#include "core/span_utils.hpp"
#include "elfdwarf/file.hpp"
#include "elfdwarf/image_progress.hpp"

namespace vantor::elfdwarf {

// One run over a capture's images.
struct image_processing_context_t {
    const analysis::capture_directory_t& capture;
    image_progress_t& progress;
    std::vector<processed_image_t>& images;
    bool use_debug_info = true;
    bool bare_metal_capture = false;
};

// One archive of the run.
struct apk_context_t {
    std::filesystem::path images_directory;
    std::filesystem::path debug_files_directory;
    image_processing_context_t& context;
    std::string archive_name; // as listed
    // The archive's account, which everything inflated from it draws on;
    // none: each member's own.
    inflation_budget_t* inflation = nullptr;
    // The archive's floor of demangled text, which its members share.
    demangled_text_floor_t* demangled_text_floor = nullptr;
};

// Processes the images of `names` found directly in the capture's images
// directory, in name order. The result holds one record per image whose
// metadata is current afterwards; it is empty when the run was stopped.
// Images that are not ELF or are damaged, and archives whose bytes the ZIP
// reader refuses, get a progress warning and no record; other failures leave
// with their exception.
std::optional<std::vector<processed_image_t>> process_capture_images(const analysis::capture_directory_t& capture,
                                                                     const analysis::images::image_name_set_t& names,
                                                                     bool use_debug_info, bool bare_metal_capture,
                                                                     image_progress_t& progress,
                                                                     const cancellation_callable_t& cancelled);

// The debug file named by an image's build id (<hex>.debug, <hex>.dbg,
// <h2>/<rest>.debug, <rest>.debug) or debug link, inside the debug-files
// directory.
std::optional<std::filesystem::path> find_debug_file_by_build_id(const std::filesystem::path& debug_files_directory,
                                                                 const image_identity_t& identity);

// The debug file of an archive member: by build id, by the archive and member
// names, else any file of the debug-files directory with the member's build
// id. Empty when none is found.
std::filesystem::path find_apk_member_debug_file(const std::filesystem::path& debug_files_directory,
                                                 const std::filesystem::path& archive_path, std::string_view member,
                                                 const elf_file_t& member_file);

// Processes one member whose bytes are at hand (in place in the archive, at
// `offset`, or copied out, offset 0). `archive_bytes` are the member's bytes
// as the archive holds them, which the image's budgets count (0: the bytes
// at hand). False: the run must stop.
bool process_apk_member(apk_context_t& apk, const std::filesystem::path& archive_path, std::string_view member,
                        byte_span_t bytes, std::uint64_t offset, const cancellation_callable_t& cancelled,
                        std::uint64_t archive_bytes = 0);

// Makes (or reuses) the entry of one image. False: the run must stop.
bool write_image_metadata(image_processing_context_t& context, const std::string& listed_name, const file_view_t& image,
                          const file_view_t* debug_file, const cancellation_callable_t& cancelled);

} // namespace vantor::elfdwarf
