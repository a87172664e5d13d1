#pragma once

// The records of an image-metadata entry: what the ELF/DWARF reader writes
// for every image and what the image model reads back. Their stored form is
// image_metadata_writer.hpp's and image_metadata_reader.hpp's.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/types/build_id.hpp"

namespace vantor::analysis::images {

// The machine of an image, as far as the readers of its metadata care.
enum class basic_architecture_t : std::uint32_t {
    unknown = 0,
    aarch32 = 1,
    aarch64 = 2,
    x86_64 = 3,
};

// How the bytes of a region are cut into instruction slots.
enum class instruction_family_t : std::uint8_t {
    other = 0, // one slot per byte; decoded one instruction at a time, or one gap
    data = 1,  // one slot per byte; never decoded
    a32 = 2,   // 4-byte instructions
    a64 = 3,   // 4-byte instructions
    thumb = 4, // 2- or 4-byte instructions
};
inline constexpr std::uint8_t max_instruction_family = 4;

// Names an inlined subroutine within one image's metadata.
enum class inlined_subroutine_uid_t : std::uint64_t {
    unknown_name = 0,
};

// Names a source file within one image's metadata; 0 is no file.
enum class source_file_uid_t : std::uint64_t {
    none = 0,
};

// Readers number the symbols of an entry from 1 in file order.
enum class symbol_uid_t : std::uint64_t {
    unknown_symbol = 0,
};

// A position or a size inside one symbol's bytes.
using symbol_pos_t = std::uint64_t;
using instruction_size_t = std::uint64_t;
// An offset inside opcodes.bin.
using symbol_offset_t = std::uint64_t;

// Where a register's value (or the canonical frame address) can be found.
struct frame_location_t {
    enum class type_t : std::uint8_t {
        unknown = 0,           // no usable rule
        same_value = 1,        // still in its register
        frame_record_slot = 2, // saved at CFA + offset, in the architecture's frame-record slot
        cfa_offset = 3,        // saved at CFA + offset, elsewhere
        register_offset = 4,   // register + offset
    };

    std::int64_t offset = 0;
    std::uint32_t register_number = 0;
    type_t type = type_t::unknown;

    friend bool operator==(const frame_location_t&, const frame_location_t&) = default;
};
inline constexpr std::uint8_t max_frame_location_type = 4;

struct source_line_t {
    source_file_uid_t source_file_uid = source_file_uid_t::none;
    std::uint32_t line_no = 0;

    friend bool operator==(const source_line_t&, const source_line_t&) = default;
};

struct symbol_names_t {
    std::string name;
    std::string unmangled_name;

    friend bool operator==(const symbol_names_t&, const symbol_names_t&) = default;
};

// One opcode of a region: an instruction with its properties (valid), or a
// gap of bytes that are no decoded instruction, whose properties are zero.
struct opcode_properties_t {
    symbol_pos_t pos = 0; // from the start of the region
    instruction_size_t size = 0;
    source_line_t outer_source_line; // in the symbol's own function
    source_line_t inner_source_line; // in the outermost inlined subroutine
    inlined_subroutine_uid_t inlined_subroutine_uid = inlined_subroutine_uid_t::unknown_name;
    frame_location_t cfa;
    frame_location_t frame_pointer;
    frame_location_t return_address;
    bool valid = false;

    friend bool operator==(const opcode_properties_t&, const opcode_properties_t&) = default;
};

// One function as the writer is given it.
struct symbol_record_t {
    std::uint64_t file_offset = 0;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint64_t stack_frame_size = 0;
    symbol_names_t names;
    std::vector<symbol_names_t> aliases;
    std::optional<source_line_t> source_line_mapping;

    friend bool operator==(const symbol_record_t&, const symbol_record_t&) = default;
};

// The first record of functions.bin: what the entry was made from.
struct image_metadata_header_t {
    basic_architecture_t architecture = basic_architecture_t::unknown;
    std::uint64_t image_hash = 0;
    std::uint64_t debug_file_hash = 0;
    std::string target_features;
    std::string target_triple;
    std::uint64_t image_offset = 0; // of the image's bytes inside the file that holds them
    std::uint64_t image_size = 0;
    build_id_t build_id;
    bool absolute_addresses = false; // addresses are run-time addresses
    bool dwarf_processed = false;

    friend bool operator==(const image_metadata_header_t&, const image_metadata_header_t&) = default;
};

// A source file named by sources.xml; key 0 of that map is the image itself.
struct source_file_t {
    std::string path;
    std::int64_t modified = 0;

    friend bool operator==(const source_file_t&, const source_file_t&) = default;
};

// One entry directory below the image-metadata root.
struct image_metadata_location_t {
    std::filesystem::path metadata_dir;
    std::string image_name; // top-level directory: the image or archive file name
    std::string entry_name; // the member path inside an archive, '/'-joined; empty for a plain image

    // "'img' ('entry')" quoted, "img(entry)" unquoted; the name alone
    // (quoted or not) without an entry.
    [[nodiscard]] std::string display_name(bool quoted) const;

    friend bool operator==(const image_metadata_location_t&, const image_metadata_location_t&) = default;
};

std::ostream& operator<<(std::ostream& out, basic_architecture_t architecture);
std::ostream& operator<<(std::ostream& out, instruction_family_t family);
std::ostream& operator<<(std::ostream& out, inlined_subroutine_uid_t uid);
std::ostream& operator<<(std::ostream& out, source_file_uid_t uid);
std::ostream& operator<<(std::ostream& out, symbol_uid_t uid);
std::ostream& operator<<(std::ostream& out, const frame_location_t& location);
// "{ source_file_uid=<uid or <no-source>>, line_no=<n> }"
std::ostream& operator<<(std::ostream& out, const source_line_t& line);
// "{ name=<name>, unmangled_name=<name> }"
std::ostream& operator<<(std::ostream& out, const symbol_names_t& names);
// "[" elements joined by ", " "]"
std::ostream& operator<<(std::ostream& out, const std::vector<symbol_names_t>& names);
std::ostream& operator<<(std::ostream& out, const image_metadata_location_t& location);

} // namespace vantor::analysis::images
