#pragma once

// DWARF shapes: an image and its debug file assembled by the ELF and DWARF
// writer from a compact description, so that a few bytes say "16,000
// attributes", "a range list used by 2,000 inlines" or "a big-endian unit
// with a block2". Every byte string is a description: a read past the end
// gives 0, every selector is taken modulo its table, every count is capped,
// and the images together stay within `shape_image_limit` bytes, so a
// mutated description still assembles an image, usually a meaningful one.
//
// The layout. A header, then operations until the end:
//   flags   byte: bit 0 big-endian, 1 AArch64 (else x86-64), 2 the image is
//           ET_REL (else ET_DYN), 3 the DWARF lies in a debug file found by
//           the image's build id, 4 that debug file is ET_REL, 5 every DWARF
//           section is compressed (zlib), 6 units are DWARF64, 7 units'
//           addresses are 4 bytes (else 8)
//   functions  number: one-instruction functions f0, f1, ... (at least 1;
//           their code and symbols take at most half the limit)
// Numbers are unsigned LEB128 (at most 10 bytes), capped per use. Each
// operation is one byte, taken modulo 16 (shape_op_t), and its operands:
//   unit     byte: version 2 + b % 4, DWARF 5 unit type 1 + (b >> 2) % 6,
//            bit 5 flips DWARF64, bit 6 puts a version 2-4 type unit in
//            .debug_types, bit 7 flips the address size;
//            number: 0 a new abbreviation table, n reuses table n - 1
//   abbrev   byte: tag (shape_tags); byte: bit 0 children, code width
//            1 + (b >> 1) % 5 bytes, bit 4 an explicit code (a number
//            follows); number: attribute count; byte: pattern length
//            1 + b % 8; per pattern pair, bytes: attribute (shape_attributes)
//            and form (shape_forms). The count cycles through the pattern.
//   entry    number: declaration (modulo the table's); byte: value mode;
//            number: value p; number: repeats. Each form gets a value from
//            p: an address of function p, a string of 1 + p % 64 letters, a
//            high PC of a constant form from function p to the end of the
//            code (bit 4 of the mode: function p alone), a
//            block of p bytes (bit 2 of the mode: the description's next
//            bytes, else zeros), a reference by mode bits 0-1 (0 entry p of
//            the unit, 1 the entry p + 1 after this one, 2 the raw offset p,
//            3 entry p of the whole section), a section offset by attribute
//            (line table p, range or location list p, a table's base). Bit
//            3 of the mode adds the repeat's index to p. The entry's code
//            takes its declaration's width (bit 5: the shortest encoding).
//            Bit 6: an address is the unit's tombstone (all ones), an
//            address index names no entry. Bit 7: every value of a fixed
//            size takes its bytes from the description, every LEB128
//            value is the description's next number (an offset, base,
//            index or address the other modes never make), and a
//            DW_FORM_string is a number of the description's bytes (a
//            linkage name of its own).
//   end      number: that many null entries (at least 1)
//   ranges   byte: bit 0 a DWARF 5 list (else .debug_ranges), entry kind
//            (b >> 1) % 4; number: entries; number: a base-address entry
//            every n entries (0 none); number: offsets slots of the table
//   locations  byte: entry kind b % 4, in .debug_loclists; numbers as
//            ranges
//   lines    byte: version 2 + b % 4, bit 2 DWARF64, address size
//            (8, 4, 0, 16)[(b >> 3) % 4], bit 5 an extended opcode of a
//            claimed length ends the program, row kind (b >> 6);
//            numbers: files, file name length, rows, claimed length
//   frames   byte: bit 0 .eh_frame, 1 DWARF64, version (1, 3, 4, 1)[(b >> 2)
//            % 4], bit 4 unterminated augmentation, bit 5 a new CIE, bit 6
//            4-byte addresses; numbers: CIE program length, FDEs, functions
//            per FDE, functions between FDE starts
//   table    byte: bit 0 .debug_str_offsets (else .debug_addr), bit 1 a
//            .debug_aranges set for the unit written last instead; number:
//            entries
//   string   byte: bit 0 .debug_line_str, letter; number: length
//   relocations  byte: format % 3 (REL, RELA, CREL), target section
//            (b >> 2) % 11, bit 6 a claimed count, bit 7 contents past the
//            file; numbers: count, claimed count, offset step
//   raw      byte: section (shape_section_t); number: length; that many
//            bytes of the description
//   repeat   number: the previous operation again, that many times
//   compress byte: section, bit 7 a claimed size; numbers: claimed size,
//            extra headers over the same compressed bytes
//   code     byte: bit 1 alone an executable section over .text's bytes,
//            any other an executable SHT_NOBITS section; number: its
//            symbols. Bit 7 names a function instead: numbers: the
//            function, a length; that many bytes of the description are
//            its symbol's name
//   patch    byte: unit header field % 4 (length, version, abbreviation
//            offset, address size); number: the value written there

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/elf_dwarf_writer.hpp"

namespace vantor::testing::elf {

// All bytes the images of one description may hold together.
inline constexpr std::size_t shape_image_limit = 1'200'000;

enum class shape_op_t : std::uint8_t {
    unit,
    abbrev,
    entry,
    end,
    ranges,
    locations,
    lines,
    frames,
    table,
    string,
    relocations,
    raw,
    repeat,
    compress,
    code,
    patch,
};
inline constexpr unsigned shape_op_count = 16;

// The sections a description writes into, as `raw` and `compress` name them.
enum class shape_section_t : std::uint8_t {
    info,
    types,
    abbrev,
    line,
    str,
    line_str,
    ranges,
    rnglists,
    loclists,
    addr,
    str_offsets,
    frame,
    eh_frame,
    text,
    aranges,
};
inline constexpr unsigned shape_section_count = 15;

// The selector tables of the layout.
std::span<const std::uint64_t> shape_tags();
std::span<const std::uint64_t> shape_attributes();
std::span<const std::uint64_t> shape_forms();

struct shape_images_t {
    bytes_t image;
    bytes_t debug_file;     // empty: the DWARF is in the image
    std::string debug_name; // the debug file's name as the build-id look-up finds it
};

shape_images_t assemble_shape(std::span<const std::uint8_t> description);

// Writes descriptions: the seeds' side of the layout.
class shape_description_t {
public:
    shape_description_t(std::uint8_t flags, std::uint64_t functions);

    shape_description_t& unit(std::uint16_t version, std::uint8_t unit_type = 1, std::uint64_t table = 0,
                              bool flip_dwarf64 = false, bool in_debug_types = false, bool flip_address = false);
    struct pair_t {
        std::uint8_t attribute; // index into shape_attributes()
        std::uint8_t form;      // index into shape_forms()
    };
    shape_description_t& abbrev(std::uint8_t tag, bool children, std::uint64_t count, std::vector<pair_t> pattern,
                                unsigned code_width = 1, std::optional<std::uint64_t> code = std::nullopt);
    shape_description_t& entry(std::uint64_t declaration, std::uint8_t mode, std::uint64_t value,
                               std::uint64_t repeats = 1);
    shape_description_t& end(std::uint64_t count = 1);
    shape_description_t& ranges(bool version_5, unsigned kind, std::uint64_t entries, std::uint64_t base_every = 0,
                                std::uint64_t slots = 0);
    shape_description_t& locations(unsigned kind, std::uint64_t entries, std::uint64_t base_every = 0,
                                   std::uint64_t slots = 0);
    shape_description_t& lines(std::uint8_t mode, std::uint64_t files, std::uint64_t name_length, std::uint64_t rows,
                               std::uint64_t claimed_length = 0);
    shape_description_t& frames(std::uint8_t mode, std::uint64_t program, std::uint64_t fdes,
                                std::uint64_t functions_per_fde = 1, std::uint64_t step = 1);
    shape_description_t& table(bool string_offsets, std::uint64_t entries);
    shape_description_t& address_ranges(std::uint64_t entries);
    shape_description_t& string(bool line_str, std::uint8_t letter, std::uint64_t length);
    shape_description_t& relocations(std::uint8_t mode, std::uint64_t count, std::uint64_t claimed = 0,
                                     std::uint64_t step = 8);
    shape_description_t& raw(shape_section_t section, std::span<const std::uint8_t> bytes);
    shape_description_t& repeat(std::uint64_t times);
    shape_description_t& compress(std::uint8_t mode, std::uint64_t claimed = 0, std::uint64_t extra_headers = 0);
    shape_description_t& code(std::uint8_t mode, std::uint64_t symbols);
    shape_description_t& symbol_name(std::uint64_t function, std::string_view name);
    // Described bytes after an operation (values of mode bit 7).
    shape_description_t& bytes(std::span<const std::uint8_t> bytes);
    shape_description_t& number(std::uint64_t value);
    shape_description_t& patch(unsigned field, std::uint64_t value);

    [[nodiscard]] const bytes_t& bytes() const noexcept { return out_.bytes(); }

private:
    shape_description_t& op(shape_op_t op);
    byte_writer_t out_;
};

} // namespace vantor::testing::elf
