#pragma once

// One ELF image, with its debug file when there is one, turned into the
// content of its image-metadata entry.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "analysis/images/image_metadata_writer.hpp"
#include "core/warning_tracker.hpp"
#include "elfdwarf/detail/bounded_demangle.hpp"
#include "elfdwarf/detail/extraction_records.hpp"
#include "elfdwarf/detail/fdes.hpp"
#include "elfdwarf/detail/inline_subroutines.hpp"
#include "elfdwarf/file.hpp"
#include "elfdwarf/image_progress.hpp"

namespace vantor::elfdwarf::detail {

// Deeper DIE trees are refused before any DWARF walk: LLVM's own walks
// recurse once per level.
inline constexpr std::uint64_t max_die_nesting = 4096;

// The frame records of an image, and of its debug file, as the extractor's
// step reads them: the same DWARF contexts, screen and reader. Problems of
// either file throw exception_t.
std::vector<fde_record_t> read_frame_records(const elf_file_t& image, const elf_file_t* debug_file,
                                             warning_tracker_t& warnings);

class elf_dwarf_metadata_extractor_t {
public:
    struct output_t {
        std::filesystem::path entry_directory;
        // Receives the writer, with every symbol written and not finished.
        std::shared_ptr<analysis::images::image_metadata_writer_t>& writer;
    };

    elf_dwarf_metadata_extractor_t(const elf_file_t& image, const elf_file_t* debug_file, bool use_debug_info,
                                   bool bare_metal_capture)
        : names(budget_bytes(image.view()) + (debug_file != nullptr ? budget_bytes(debug_file->view()) : 0),
                image.view().demangled_text_floor),
          inline_names(&names), image_(image), debug_file_(debug_file), use_debug_info_(use_debug_info),
          bare_metal_capture_(bare_metal_capture)
    {}

    // Runs once. Problems of the image throw exception_t; a cancellation
    // seen on the way throws cancel_exception_t.
    void extract(warning_tracker_t& warnings, image_step_counter_t& steps, const cancellation_callable_t& cancelled,
                 const output_t& output);

    // The image's demangling, shared by its symbols, PLT stubs and inline
    // names, all of whose text its budget covers (both files' bytes).
    name_demangler_t names;
    // Read back by the driver for sources.xml and inlines.xml.
    source_file_table_t source_files;
    inline_name_registry_t inline_names;

    // What the line tables cost, once `extract` has returned.
    struct line_costs_t {
        std::uint64_t tables_read = 0;  // distinct tables whose rows were taken
        std::uint64_t rows_read = 0;    // rows taken, before they became ranges
        std::uint64_t names_formed = 0; // file names formed from table entries
        std::uint64_t name_bytes = 0;   // the bytes of the names formed
    };
    line_costs_t line_costs;

private:
    const elf_file_t& image_;
    const elf_file_t* debug_file_;
    bool use_debug_info_;
    bool bare_metal_capture_;
};

} // namespace vantor::elfdwarf::detail
