#pragma once

// A writer of ELF images and of the DWARF sections the image run reads,
// assembled in process from the formats' published layouts (no assembler,
// none of our readers' headers): 64-bit x86-64 and AArch64 objects in
// either byte order, shared objects and relocatable files, with symbols,
// code, relocation sections (REL, RELA and the compact CREL), compressed
// sections and a build id or debug link; and the parts of DWARF 2 to 5 in
// the 32- and 64-bit formats: unit headers, abbreviation declarations with
// codes of a chosen width, line tables, range and location lists, address
// and string-offset tables, CIEs and FDEs. Each is written exactly as
// asked, also when the request is not valid DWARF: the tests and the fuzz
// target use it for hostile shapes.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::testing::elf {

using bytes_t = std::vector<std::uint8_t>;

// The parts one after another.
bytes_t joined(std::initializer_list<bytes_t> parts);

// Bytes in one byte order, with LEB128 and DWARF offsets and lengths.
class byte_writer_t {
public:
    explicit byte_writer_t(bool big_endian = false) : big_endian_(big_endian) {}

    [[nodiscard]] bool big_endian() const noexcept { return big_endian_; }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] const bytes_t& bytes() const noexcept { return bytes_; }
    bytes_t& bytes() noexcept { return bytes_; }

    byte_writer_t& u8(std::uint64_t value);
    byte_writer_t& u16(std::uint64_t value) { return uint(value, 2); }
    byte_writer_t& u32(std::uint64_t value) { return uint(value, 4); }
    byte_writer_t& u64(std::uint64_t value) { return uint(value, 8); }
    // The low `size` bytes of `value` (size 1 to 8) in the writer's order.
    byte_writer_t& uint(std::uint64_t value, unsigned size);
    // An unsigned LEB128 of at least `width` bytes (padded with 0x80 bytes
    // and a final 0x00, as assemblers pad); 0 is the shortest encoding.
    byte_writer_t& uleb(std::uint64_t value, unsigned width = 0);
    byte_writer_t& sleb(std::int64_t value);
    byte_writer_t& raw(std::span<const std::uint8_t> data);
    byte_writer_t& zeros(std::size_t count);
    byte_writer_t& fill(std::size_t count, std::uint8_t value);
    // The text and its terminating NUL (none when `terminated` is false).
    byte_writer_t& cstr(std::string_view text, bool terminated = true);
    // A DWARF section offset: 4 or 8 bytes.
    byte_writer_t& offset(std::uint64_t value, bool dwarf64) { return uint(value, dwarf64 ? 8 : 4); }

    // An initial length whose value `end_length` fills in: 0xffffffff and 8
    // bytes in DWARF64, 4 bytes in DWARF32. Returns where the value lies.
    std::size_t begin_length(bool dwarf64);
    // The bytes from after the length field to here.
    void end_length(std::size_t at, bool dwarf64);
    // Overwrites `size` bytes at `at`.
    void patch(std::size_t at, std::uint64_t value, unsigned size);

private:
    bool big_endian_;
    bytes_t bytes_;
};

// --- ELF --------------------------------------------------------------------

enum class machine_t : std::uint16_t { x86_64 = 62, aarch64 = 183 };

inline constexpr std::uint16_t et_rel = 1;
inline constexpr std::uint16_t et_dyn = 3;

inline constexpr std::uint32_t sht_progbits = 1;
inline constexpr std::uint32_t sht_rela = 4;
inline constexpr std::uint32_t sht_note = 7;
inline constexpr std::uint32_t sht_nobits = 8;
inline constexpr std::uint32_t sht_rel = 9;
inline constexpr std::uint32_t sht_crel = 0x40000014;

inline constexpr std::uint64_t shf_write = 1;
inline constexpr std::uint64_t shf_alloc = 2;
inline constexpr std::uint64_t shf_execinstr = 4;
inline constexpr std::uint64_t shf_compressed = 0x800;

inline constexpr std::uint8_t stt_object = 1;
inline constexpr std::uint8_t stt_func = 2;
inline constexpr std::uint8_t stb_local = 0;
inline constexpr std::uint8_t stb_global = 1;

struct section_t {
    std::string name;
    std::uint32_t type = sht_progbits;
    std::uint64_t flags = 0;
    bytes_t data;
    std::uint64_t align = 1;
    std::uint64_t entsize = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    // The size a SHT_NOBITS section claims.
    std::uint64_t nobits_size = 0;
    // Header fields written as given instead of the laid-out values: for
    // sections whose bytes lie elsewhere or past the file.
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> size;
    // An allocated section's address; laid out at its file offset if unset.
    std::optional<std::uint64_t> address;
};

struct symbol_t {
    std::string name;
    std::uint64_t value = 0; // an address; in a relocatable file, the offset in its section
    std::uint64_t size = 0;
    std::uint8_t type = stt_func;
    std::uint8_t bind = stb_global;
    std::uint16_t section = 0; // a section index of the writer (its add_section result)
};

struct relocation_t {
    std::uint64_t offset = 0;
    std::uint32_t symbol = 0; // a symbol index of the writer's .symtab (add_symbol's result)
    std::uint32_t type = 0;
    std::int64_t addend = 0;
};

enum class relocation_format_t { rel, rela, crel };

// The relocation types of an absolute address of 8 and of 4 bytes.
std::uint32_t absolute_relocation(machine_t machine, unsigned size);

// A compressed section's header (ELFCOMPRESS_ZLIB) and the zlib stream of
// `data`; `claimed_size`, if given, is written instead of the data's size.
bytes_t compressed_contents(std::span<const std::uint8_t> data, bool big_endian,
                            std::optional<std::uint64_t> claimed_size = std::nullopt);

// A CREL section's bytes: the header (count, addend flag, no shift) and
// each entry's deltas; `claimed_count`, if given, is written as the count.
bytes_t crel_contents(std::span<const relocation_t> relocations, bool with_addends,
                      std::optional<std::uint64_t> claimed_count = std::nullopt);

class elf_writer_t {
public:
    elf_writer_t(machine_t machine, bool big_endian, std::uint16_t type);

    [[nodiscard]] bool big_endian() const noexcept { return big_endian_; }
    [[nodiscard]] machine_t machine() const noexcept { return machine_; }
    [[nodiscard]] std::uint16_t type() const noexcept { return type_; }

    // Its section index (the null section is 0; the first added is 1).
    std::uint16_t add_section(section_t section);
    section_t& section(std::uint16_t index) { return sections_.at(index - 1); }
    [[nodiscard]] std::size_t section_count() const noexcept { return sections_.size(); }
    // Its index in .symtab (the null symbol is 0).
    std::uint32_t add_symbol(symbol_t symbol);
    // A relocation section for section `target` against .symtab.
    std::uint16_t add_relocations(std::uint16_t target, relocation_format_t format,
                                  std::span<const relocation_t> relocations,
                                  std::optional<std::uint64_t> claimed_count = std::nullopt);
    // A .note.gnu.build-id section.
    void add_build_id(std::span<const std::uint8_t> id);
    // A .gnu_debuglink section naming `file` with the CRC-32 given.
    void add_debug_link(std::string_view file, std::uint32_t crc);

    // The file: header, program headers (a shared object's one PT_LOAD over
    // the allocated bytes, and PT_NOTE for a build id), the sections' bytes,
    // .symtab, .strtab, .shstrtab and the section headers.
    [[nodiscard]] bytes_t write() const;

private:
    machine_t machine_;
    bool big_endian_;
    std::uint16_t type_;
    std::vector<section_t> sections_;
    std::vector<symbol_t> symbols_;
    std::optional<std::uint16_t> build_id_section_;
};

// The bytes of one function that returns: `ret` (x86-64) or `ret` (AArch64).
bytes_t return_instruction(machine_t machine);

// --- DWARF ------------------------------------------------------------------

namespace dwarf {

// Unit types of DWARF 5.
inline constexpr std::uint8_t ut_compile = 1;
inline constexpr std::uint8_t ut_type = 2;
inline constexpr std::uint8_t ut_partial = 3;
inline constexpr std::uint8_t ut_skeleton = 4;
inline constexpr std::uint8_t ut_split_compile = 5;
inline constexpr std::uint8_t ut_split_type = 6;

struct unit_header_t {
    std::uint16_t version = 4;
    std::uint8_t unit_type = ut_compile; // DWARF 5 only
    bool dwarf64 = false;
    std::uint8_t address_size = 8;
    std::uint64_t abbrev_offset = 0;
    // Type units (DWARF 5 type and split-type units, .debug_types units).
    std::uint64_t type_signature = 0;
    std::uint64_t type_offset = 0;
    // DWARF 5 skeleton and split-compile units.
    std::uint64_t dwo_id = 0;
    // A .debug_types unit: a DWARF 4 header with a signature and offset.
    bool in_debug_types = false;
};

// A unit's header; returns its length field's position for end_length.
std::size_t begin_unit(byte_writer_t& out, const unit_header_t& header);
// Where the abbreviation offset of a unit begun at `unit` lies.
std::size_t abbrev_offset_position(std::size_t unit, const unit_header_t& header);

struct attribute_spec_t {
    std::uint64_t attribute = 0;
    std::uint64_t form = 0;
    std::int64_t implicit_const = 0; // DW_FORM_implicit_const's value
};

// One declaration of .debug_abbrev, its code written in `code_width` bytes
// (0: the shortest).
void abbreviation(byte_writer_t& out, std::uint64_t code, unsigned code_width, std::uint64_t tag, bool children,
                  std::span<const attribute_spec_t> attributes);

inline constexpr std::uint64_t form_implicit_const = 0x21;

struct line_file_t {
    std::string name;
    std::uint64_t directory = 0;
};

struct line_table_t {
    std::uint16_t version = 4;
    bool dwarf64 = false;
    std::uint8_t address_size = 8; // DWARF 5's header field
    std::uint8_t minimum_instruction_length = 1;
    std::uint8_t maximum_operations_per_instruction = 1;
    std::uint8_t default_is_stmt = 1;
    std::int8_t line_base = -5;
    std::uint8_t line_range = 14;
    std::uint8_t opcode_base = 13;
    std::vector<std::string> directories; // DWARF 5: entry 0 is the unit's directory
    std::vector<line_file_t> files;       // DWARF 5: entry 0 is the unit's file
    bytes_t program;
};

// A line table: header and program. DWARF 5 tables describe directories as
// (DW_LNCT_path, DW_FORM_string) and files as (path, string), (directory
// index, udata).
void write_line_table(byte_writer_t& out, const line_table_t& table);

// Line program opcodes, written into `program` in the writer's order.
void line_set_address(byte_writer_t& program, std::uint64_t address, unsigned address_size);
// An extended opcode whose length field says `length` whatever follows.
void line_extended(byte_writer_t& program, std::uint8_t opcode, std::uint64_t length,
                   std::span<const std::uint8_t> operands);
void line_end_sequence(byte_writer_t& program);

inline constexpr std::uint8_t lns_copy = 1;
inline constexpr std::uint8_t lns_advance_pc = 2;
inline constexpr std::uint8_t lns_advance_line = 3;
inline constexpr std::uint8_t lns_set_file = 4;

// The header of a DWARF 5 .debug_rnglists or .debug_loclists table; returns
// its length field's position.
std::size_t begin_list_table(byte_writer_t& out, bool dwarf64, std::uint8_t address_size,
                             std::uint32_t offset_entry_count);
// The header of a .debug_addr table (DWARF 5).
std::size_t begin_address_table(byte_writer_t& out, bool dwarf64, std::uint8_t address_size);
// The header of a .debug_str_offsets table (DWARF 5).
std::size_t begin_string_offsets_table(byte_writer_t& out, bool dwarf64);

// DWARF 5 range and location list entry kinds.
inline constexpr std::uint8_t rle_end_of_list = 0;
inline constexpr std::uint8_t rle_base_addressx = 1;
inline constexpr std::uint8_t rle_startx_endx = 2;
inline constexpr std::uint8_t rle_startx_length = 3;
inline constexpr std::uint8_t rle_offset_pair = 4;
inline constexpr std::uint8_t rle_base_address = 5;
inline constexpr std::uint8_t rle_start_end = 6;
inline constexpr std::uint8_t rle_start_length = 7;

struct cie_t {
    bool eh_frame = false;
    bool dwarf64 = false; // .debug_frame only
    std::uint8_t version = 1;
    std::string augmentation;
    bool augmentation_terminated = true;
    std::uint8_t address_size = 8; // version 4
    std::uint64_t code_alignment = 1;
    std::int64_t data_alignment = -8;
    std::uint64_t return_address_register = 16;
    bytes_t augmentation_data; // written after its ULEB128 length when the augmentation starts with 'z'
    bytes_t instructions;
};

// A CIE; returns its offset in the section.
std::uint64_t write_cie(byte_writer_t& out, const cie_t& cie);
// An FDE of the CIE at `cie_offset`, its initial location and range of the
// CIE's address size (absolute in .eh_frame as "zR" with DW_EH_PE_absptr,
// whose augmentation data is written as an empty ULEB128 length).
void write_fde(byte_writer_t& out, const cie_t& cie, std::uint64_t cie_offset, std::uint64_t begin, std::uint64_t range,
               std::span<const std::uint8_t> instructions);

} // namespace dwarf

} // namespace vantor::testing::elf
