#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "elf_fixtures.hpp"
#include "elfdwarf/detail/dwarf_forms.hpp"
#include "elfdwarf/detail/frame_screen.hpp"
#include "testing/elf_dwarf_writer.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using bytes_t = std::vector<std::uint8_t>;

TEST(dwarf_forms, readable_forms_are_the_ones_llvm_reads)
{
    for (const std::uint64_t form : {0x01, 0x03, 0x0e, 0x15, 0x17, 0x21, 0x2c, 0x1f01, 0x1f21}) {
        EXPECT_TRUE(is_readable_form(form)) << form;
    }
    // Reserved, indirect (the form would come from the data), beyond the
    // standard range, and vendor forms LLVM does not take.
    for (const std::uint64_t form : {0x00, 0x02, 0x16, 0x2d, 0x7f, 0x1f03, 0x2001, 0xffff}) {
        EXPECT_FALSE(is_readable_form(form)) << form;
    }
}

TEST(dwarf_forms, abbreviation_tables)
{
    // code 1: compile unit with children, name/string, low_pc/addr, an
    // implicit constant (its value, -3, follows the form); then the end.
    const bytes_t good{0x01, 0x11, 0x01, 0x03, 0x08, 0x11, 0x01, 0x0b, 0x21, 0x7d, 0x00, 0x00, 0x00};
    const auto readable = [](const bytes_t& section, std::uint64_t offset) {
        return parse_abbreviation_table(section, offset).value().readable;
    };
    EXPECT_TRUE(readable(good, 0));
    bytes_t unknown = good;
    unknown[6] = 0x2d;
    EXPECT_FALSE(readable(unknown, 0));
    bytes_t indirect = good;
    indirect[4] = 0x16;
    EXPECT_FALSE(readable(indirect, 0));
    // A table that ends early, or an offset past the section, LLVM does not
    // parse, and it reads no entries by it.
    EXPECT_FALSE(parse_abbreviation_table(bytes_t(good.begin(), good.begin() + 5), 0));
    EXPECT_FALSE(parse_abbreviation_table(good, 100));
}

using vantor::testing::elf::joined;

// A DWARF 5 line table: the header's address size, its directory and file
// tables (each a format count, (content type, form) pairs, an entry count
// and the entries' values), then the program.
struct line_table_t {
    std::uint8_t address_size = 8;
    bytes_t directories{1, 1, 0x08, 1, 'd', 0}; // one path, a string
    bytes_t files{1, 1, 0x08, 1, 'f', 0};
    bytes_t program{0x01}; // DW_LNS_copy
};

bytes_t little_endian_32(std::uint64_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Before version 5 the header has no address size, and its tables are
// strings and numbers of fixed meaning.
bytes_t line_table_bytes(const line_table_t& table, std::uint8_t version = 5)
{
    // Instruction length 1, 1 operation, is_stmt, line base -5, line range
    // 14, opcode base 13 and the standard opcodes' operand counts.
    const bytes_t header =
        joined({{1, 1, 1, 0xfb, 14, 13, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}, table.directories, table.files});
    const bytes_t version_fields = version >= 5 ? bytes_t{version, 0, table.address_size, 0} : bytes_t{version, 0};
    const bytes_t after_length = joined({version_fields, little_endian_32(header.size()), header, table.program});
    return joined({little_endian_32(after_length.size()), after_length});
}

// The old fixture's shape: a directory of path/string, then `files` files
// of path/`file_form`, each of 2 bytes when the form reads as many.
bytes_t line_header(std::uint8_t file_form, std::uint8_t directories, std::uint8_t files)
{
    line_table_t table;
    table.directories = {1, 1, 0x08, directories};
    for (std::uint8_t i = 0; i < directories; ++i) {
        table.directories.insert(table.directories.end(), {'d', 0});
    }
    table.files = {1, 1, file_form, files};
    table.files.insert(table.files.end(), 8, 0);
    table.program.clear();
    return line_table_bytes(table);
}

TEST(dwarf_forms, line_table_headers)
{
    using enum line_table_refusal_t;
    EXPECT_EQ(screen_line_table(line_header(0x1f, 2, 2), 0, 8), none);
    EXPECT_EQ(screen_line_table(line_header(0x16, 2, 2), 0, 8), form);
    EXPECT_EQ(screen_line_table(line_header(0x55, 2, 2), 0, 8), form);
    // Entries that take no bytes, or more entries than bytes are left: the
    // reader would loop over the count for ever.
    EXPECT_EQ(screen_line_table(line_header(0x19, 0, 1), 0, 8), form);
    EXPECT_EQ(screen_line_table(line_header(0x0b, 0, 100), 0, 8), form);
    // Version 4 names no forms: a directory "U" (0x55) and a file "f".
    line_table_t v4;
    v4.directories = {0x55, 0, 0};
    v4.files = {'f', 0, 0, 0, 0, 0};
    EXPECT_EQ(screen_line_table(line_table_bytes(v4, 4), 0, 8), none);
}

// The reads of a line table that LLVM makes without looking.
TEST(dwarf_forms, line_tables_as_llvm_reads_them)
{
    using enum line_table_refusal_t;
    // A file entry of a path and an address (a content type LLVM ignores,
    // 0x2000), and a directory whose path is an address.
    const bytes_t file_with_address{2, 1, 0x08, 0x80, 0x40, 0x01, 1, 'f', 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const bytes_t directory_as_address{1, 1, 0x01, 1, 1, 2, 3, 4, 5, 6, 7, 8};
    const auto with = [](auto change) {
        line_table_t table;
        change(table);
        return line_table_bytes(table);
    };
    const auto repeated = [](const bytes_t& bytes, int times) {
        bytes_t out;
        for (int i = 0; i < times; ++i) {
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        return out;
    };
    const auto with_byte = [](bytes_t table, std::size_t at, std::uint8_t value) {
        table.at(at) = value;
        return table;
    };
    // ULEB128 2^64 - 12: the opcode then ends 12 bytes before its operands,
    // on the DW_LNS_copy before it.
    const bytes_t wrapping_length{0xf4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    struct case_t {
        const char* name;
        bytes_t table;
        line_table_refusal_t refusal;
    };
    const case_t cases[] = {
        {"a sound table", with([](line_table_t&) {}), none},
        // A header the reader cannot parse leaves a table without a version,
        // which its file look-ups assert against.
        {"an unsupported version", with_byte(with([](line_table_t&) {}), 4, 6), header},
        {"a header cut in its opcode lengths", with_byte(with([](line_table_t&) {}), 8, 10), header},
        // DataExtractor::getUnsigned has no case for an address of 0 or 16
        // bytes; LineTable::parse asserts the header's size is the unit's.
        {"a file's address of size 0", with([&](line_table_t& t) {
             t.address_size = 0;
             t.files = file_with_address;
         }),
         address_size},
        {"a file's address of size 16",
         with([&](line_table_t& t) {
             t.address_size = 16;
             t.files = file_with_address;
         }), address_size},
        {"a file's address of size 8", with([&](line_table_t& t) { t.files = file_with_address; }), none},
        {"a directory's path as an address of size 0",
         with([&](line_table_t& t) {
             t.address_size = 0;
             t.directories = directory_as_address;
         }), address_size},
        {"address size 0 and no address read", with([](line_table_t& t) { t.address_size = 0; }), none},
        {"address size 4 in a unit of 8", with([](line_table_t& t) { t.address_size = 4; }), address_size},
        // Other directory values are skipped, and a skip of an address of
        // size 0 fails safely.
        {"a directory's other value as an address of size 0",
         with([](line_table_t& t) {
             t.address_size = 0;
             t.directories = {2, 1, 0x08, 0x80, 0x40, 0x01, 1, 'd', 0};
         }),
         none},
        // Forms are kept at 16 bits: 0x10001 is DW_FORM_addr.
        {"a form of 0x10001 read with address size 0",
         with([](line_table_t& t) {
             t.address_size = 0;
             t.files = {1, 1, 0x81, 0x80, 0x04, 1, 1, 2, 3, 4, 5, 6, 7, 8};
         }),
         address_size},
        // Content types are an enumeration of no fixed type: 0x4000 is none
        // of its values, even in a table of no entries.
        {"a content type beyond the enumeration's",
         with([](line_table_t& t) { t.files = {2, 1, 0x08, 0x80, 0x80, 0x01, 0x0b, 0}; }), form},
        {"the largest content type", with([](line_table_t& t) { t.files = {2, 1, 0x08, 0xff, 0x7f, 0x0b, 0}; }), none},
        // A directory index, time stamp or size is taken as an unsigned
        // constant without looking.
        {"a directory index of a string", with([](line_table_t& t) { t.files = {2, 1, 0x08, 2, 0x08, 1, 'f', 0, 'x', 0}; }),
         form},
        {"a directory index of sdata", with([](line_table_t& t) { t.files = {2, 1, 0x08, 2, 0x0d, 1, 'f', 0, 0}; }), form},
        {"a directory index of udata", with([](line_table_t& t) { t.files = {2, 1, 0x08, 2, 0x0f, 1, 'f', 0, 0}; }), none},
        {"a size of a block", with([](line_table_t& t) { t.files = {2, 1, 0x08, 4, 0x0a, 1, 'f', 0, 0}; }), form},
        // A skipped block moves on by its length unchecked: 2^64 - 20 bytes
        // lead 10 bytes back, 0x7f past the header.
        {"a directory's block whose length leads back",
         with([](line_table_t& t) {
             t.directories = {2, 1, 0x08, 0x80, 0x40, 0x09, 1, 'd', 0, 0xec, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xff, 0x01};
         }),
         form},
        {"a directory's block past the header",
         with([](line_table_t& t) { t.directories = {2, 1, 0x08, 0x80, 0x40, 0x09, 1, 'd', 0, 0x7f}; }), form},
        {"an extended opcode whose length wraps",
         with([&](line_table_t& t) { t.program = joined({{0x01, 0x00}, wrapping_length, {0x01}}); }), program},
        {"an extended opcode past the program", with([](line_table_t& t) { t.program = {0x00, 0x10, 0x01}; }), program},
        {"an extended opcode of length 0", with([](line_table_t& t) { t.program = {0x00, 0x00, 0x01}; }), none},
        // LLVM warns once or twice for each malformed extended
        // opcode; a program of more of them than an image keeps warnings
        // is not read. An address of 3 bytes warns twice (not the unit's
        // size, nor one it reads), an end of sequence of 2 bytes once.
        {"51 addresses of 3 bytes", with([&](line_table_t& t) { t.program = repeated({0x00, 0x04, 0x02, 1, 2, 3}, 51); }),
         warnings},
        {"50 addresses of 3 bytes", with([&](line_table_t& t) { t.program = repeated({0x00, 0x04, 0x02, 1, 2, 3}, 50); }),
         none},
        {"101 ends of sequence of 2 bytes", with([&](line_table_t& t) { t.program = repeated({0x00, 0x02, 0x01, 0}, 101); }),
         warnings},
        {"101 ends of sequence", with([&](line_table_t& t) { t.program = repeated({0x00, 0x01, 0x01}, 101); }), none},
        {"a sequence", with([](line_table_t& t) {
             t.program = {0x00, 0x09, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x02, 0x04, 0x01, 0x00, 0x01, 0x01};
         }),
         none},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(screen_line_table(c.table, 0, 8), c.refusal) << c.name;
    }
}

// Units whose entries read their values from this table: code 1, a unit
// with children, name/string and a block4; code 2, an entry without
// children, an exprloc (a LEB128 length) and ref_addr.
const bytes_t unit_abbreviations{0x01, 0x11, 0x01, 0x03, 0x08, 0x02, 0x04, 0x00, 0x00, 0x02,
                                 0x34, 0x00, 0x02, 0x18, 0x01, 0x10, 0x00, 0x00, 0x00};

// A unit entry ("a", a 2-byte block), a child with a 1-byte expression and a
// 4-byte reference, the end of the children; then 4 bytes of a next unit.
const bytes_t unit_entries{0x01, 'a',  0x00, 0x02, 0x00, 0x00, 0x00, 0xaa, 0xbb, 0x02, 0x01,
                           0x9c, 0x10, 0x00, 0x00, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};

// LLVM keeps 32 bits of an abbreviation code and 16 of an
// attribute and a form. This table's second declaration, with an attribute
// and form 0x10000, reads as ended there, so its next bytes are a third:
// code 3, a lexical block with a block-formed name.
const bytes_t table_of_16_bit_ends{0x01, 0x11, 0x01, 0x03, 0x08, 0x00, 0x00, 0x02, 0x34, 0x00, 0x80, 0x80,
                                   0x04, 0x00, 0x03, 0x0b, 0x00, 0x03, 0x09, 0x00, 0x00, 0x00};

// ULEB128 2^64 - 4: a block of that length ends 4 bytes before it starts.
const bytes_t wrapping_block_length{0xfc, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};

TEST(dwarf_forms, unit_entries_stay_in_their_section)
{
    const bytes_t& good = unit_entries;
    struct case_t {
        const char* name;
        bytes_t info;
        std::uint64_t end;
        std::uint64_t version;
        bool readable;
        const bytes_t& abbreviations = unit_abbreviations;
        bool other_order = false; // its numbers are in the other byte order than the object's
    };
    bytes_t block_past_section = good;
    block_past_section[3] = 0xff; // the block4's length
    bytes_t expression_past_section = good;
    expression_past_section[10] = 0x7f;
    bytes_t unknown_code = good;
    unknown_code[9] = 0x05;
    // The child coded 2^32 + 2 (LLVM reads 2), its expression's length
    // wrapping back to it.
    const bytes_t code_of_33_bits =
        joined({bytes_t(good.begin(), good.begin() + 9), {0x82, 0x80, 0x80, 0x80, 0x10}, wrapping_block_length});
    // Code 2 padded to two bytes: LLVM finds the attributes' values by the
    // declaration's one-byte code.
    const bytes_t padded_code =
        joined({bytes_t(good.begin(), good.begin() + 9), {0x82, 0x00}, bytes_t(good.begin() + 10, good.end())});
    const bytes_t block_after_16_bit_end = joined({{0x01, 'a', 0x00, 0x03}, wrapping_block_length, {0x00, 0x00}});
    const std::vector<case_t> cases{
        {"well formed", good, 17, 4, true},
        {"values running on into the next unit, inside the section", good, 12, 4, true},
        {"a block longer than the section", block_past_section, 17, 4, false},
        {"an expression longer than the section", expression_past_section, 17, 4, false},
        {"a value cut by the section's end", bytes_t(good.begin(), good.begin() + 14), 14, 4, false},
        // DWARF 2 sizes ref_addr as an address: 8 bytes run past the end.
        {"a DWARF 2 reference sized as an address", bytes_t(good.begin(), good.begin() + 17), 17, 2, false},
        {"a code the table lacks, which LLVM stops at", unknown_code, 17, 4, true},
        {"a code of 2^32 + 2", code_of_33_bits, code_of_33_bits.size(), 4, false},
        {"a code longer than its declaration's", padded_code, 18, 4, false},
        {"a declaration ended by a 16-bit terminator", block_after_16_bit_end, block_after_16_bit_end.size(),
         4, false, table_of_16_bit_ends},
        // LLVM stops at the end of the unit entry's children, whatever lies
        // after it in the unit.
        {"bytes after the unit entry's children", joined({good, wrapping_block_length}), 17 + 10, 4, true},
        // The unit entry's block4 length, 2, written in the other
        // byte order, reads as 2^25 and runs past the section.
        {"a block length in the other byte order", good, 17, 4, false, unit_abbreviations, true},
    };
    // The cases as a little-endian and as a big-endian object holds them:
    // the unit entry's block4 length, at bytes 3 to 6, in the object's
    // order (or in the other one).
    for (const bool little_endian : {true, false}) {
        SCOPED_TRACE(little_endian ? "little-endian" : "big-endian");
        for (const case_t& c : cases) {
            bytes_t info = c.info;
            if (&c.abbreviations == &unit_abbreviations && little_endian == c.other_order) {
                std::reverse(info.begin() + 3, info.begin() + 7);
            }
            abbreviation_tables_t tables;
            const unit_layout_t unit{info, 0, c.end, 0, c.version, 8, 4, little_endian};
            EXPECT_EQ(walk_unit_entries(unit, c.abbreviations, tables).stay_in_section, c.readable) << c.name;
            EXPECT_EQ(tables.by_offset.size(), 1u) << c.name;
        }
    }
}

// LLVM moves past an entry whose values all have a fixed size by the sum it
// kept for the declaration, addresses counted in 8 bits: 257 addresses move
// it on by one, and the next entry it reads lies among them. There, an
// entry's block runs past the section.
TEST(dwarf_forms, entries_move_on_as_llvm_counts_a_fixed_size)
{
    bytes_t table{0x01, 0x11, 0x01};
    for (int i = 0; i < 257; ++i) {
        table.insert(table.end(), {0x3b, 0x01}); // DW_AT_decl_line, DW_FORM_addr
    }
    table.insert(table.end(), {0x00, 0x00, 0x02, 0x34, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00});
    for (const std::size_t addresses : {257, 256}) {
        SCOPED_TRACE(std::to_string(addresses) + " addresses");
        bytes_t declarations = table;
        if (addresses == 256) {
            declarations.erase(declarations.begin() + 3, declarations.begin() + 5);
        }
        // The unit entry, then a code 2 and a block4 length of 2^32 - 256
        // where LLVM looks for the next entry (8 bytes on for 257 addresses,
        // none for 256), among values that end the unit (a 0 after them).
        bytes_t info{0x01};
        bytes_t values(addresses * 8, 0);
        const std::size_t next = addresses == 257 ? 8 : 0;
        if (addresses == 257) {
            values[next] = 0x02;
            values[next + 4] = 0xff;
            values[next + 3] = 0xff;
            values[next + 2] = 0xff;
        }
        info.insert(info.end(), values.begin(), values.end());
        info.push_back(0x00);
        abbreviation_tables_t tables;
        const unit_entries_t entries = walk_unit_entries({info, 0, info.size(), 0, 4, 8, 4}, declarations, tables);
        EXPECT_EQ(entries.stay_in_section, addresses == 256);
    }
}

// A table's value layouts depend on the sizes of the unit that reads it.
// Units of other sizes that share one table each get the answer they get
// alone: the 17 bytes end in a reference that fits in 4 bytes, not in 8.
TEST(dwarf_forms, units_of_other_sizes_sharing_a_table)
{
    const bytes_t info(unit_entries.begin(), unit_entries.begin() + 17);
    struct sizes_t {
        std::uint64_t version, address_size, offset_size;
        bool readable;
    };
    // DWARF 2 sizes ref_addr as an address, later versions as an offset.
    const sizes_t sizes[] = {{4, 8, 4, true},  {2, 8, 4, false}, {2, 4, 4, true},
                             {4, 8, 8, false}, {3, 8, 4, true},  {2, 8, 4, false}};
    abbreviation_tables_t shared;
    for (const sizes_t& s : sizes) {
        SCOPED_TRACE("version " + std::to_string(s.version) + ", address size " + std::to_string(s.address_size) +
                     ", offset size " + std::to_string(s.offset_size));
        const unit_layout_t unit{info, 0, 17, 0, s.version, s.address_size, s.offset_size};
        abbreviation_tables_t fresh;
        EXPECT_EQ(walk_unit_entries(unit, unit_abbreviations, fresh).stay_in_section, s.readable);
        EXPECT_EQ(walk_unit_entries(unit, unit_abbreviations, shared).stay_in_section, s.readable);
    }
}

// Units sharing one table read it once, whatever their number.
TEST(dwarf_forms, units_sharing_a_table_parse_it_once)
{
    // 4,000 declarations of compile units without children; then 2,000
    // units of one entry each, coded 1 to 2,000.
    bytes_t table;
    for (std::uint64_t code = 1; code <= 4000; ++code) {
        table.insert(table.end(), {static_cast<std::uint8_t>(0x80 | (code & 0x7f)), static_cast<std::uint8_t>(code >> 7),
                                   0x11, 0x00, 0x00, 0x00});
    }
    table.push_back(0);
    bytes_t info;
    for (std::uint64_t code = 1; code <= 2000; ++code) {
        info.insert(info.end(), {static_cast<std::uint8_t>(0x80 | (code & 0x7f)), static_cast<std::uint8_t>(code >> 7)});
    }
    abbreviation_tables_t tables;
    for (std::uint64_t unit = 0; unit < 2000; ++unit) {
        const unit_layout_t layout{info, 2 * unit, 2 * unit + 2, 0, 4, 8, 4};
        const unit_entries_t entries = walk_unit_entries(layout, table, tables);
        ASSERT_TRUE(entries.readable_forms && entries.stay_in_section && entries.has_unit_entry) << unit;
    }
    EXPECT_EQ(tables.declarations_parsed, 4000u);
}

// LLVM finds an entry's declaration in a table numbered 1, 2, 3... by its
// code, in any other table by searching it from the start.
TEST(dwarf_forms, entries_of_tables_out_of_order_cost_a_search)
{
    // A unit entry with children (code 1), then declarations 2 and 3 of
    // entries without children, in either order; then a unit of the unit
    // entry and three entries coded 3.
    const bytes_t in_order{0x01, 0x11, 0x01, 0x00, 0x00, 0x02, 0x0b, 0x00, 0x00, 0x00, 0x03, 0x0b, 0x00, 0x00, 0x00, 0x00};
    bytes_t out_of_order = in_order;
    out_of_order[5] = 0x03;
    out_of_order[10] = 0x02;
    const bytes_t info{0x01, 0x03, 0x03, 0x03, 0x00};
    // Out of order: 1 comparison for the unit entry, 2 for each entry.
    for (const auto& [table, comparisons] : {std::pair{in_order, 0u}, std::pair{out_of_order, 7u}}) {
        abbreviation_tables_t tables;
        const unit_entries_t entries = walk_unit_entries({info, 0, info.size(), 0, 4, 8, 4}, table, tables);
        EXPECT_TRUE(entries.stay_in_section && entries.has_unit_entry);
        EXPECT_EQ(entries.code_comparisons, comparisons);
    }
}

// The first value of an attribute in each entry llvm-dwarfdump-19 prints:
// a number, an offset, or a reference as an offset in the section.
std::map<std::uint64_t, std::map<std::string, std::uint64_t>> dwarfdump_values(const std::string& text)
{
    std::map<std::uint64_t, std::map<std::string, std::uint64_t>> values;
    std::map<std::string, std::uint64_t>* current = nullptr;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // "0x0000000b:   DW_TAG_compile_unit", "    DW_AT_name\t(\"unit.c\")"
        if (line.starts_with("0x") && line.find(": ") != std::string::npos &&
            line.find("DW_TAG_") != std::string::npos) {
            current = &values[std::stoull(line, nullptr, 16)];
            continue;
        }
        const std::size_t name = line.find("DW_AT_");
        const std::size_t open = line.find('(');
        if (current == nullptr || name == std::string::npos || open == std::string::npos || open + 1 >= line.size() ||
            std::isdigit(static_cast<unsigned char>(line[open + 1])) == 0) {
            continue;
        }
        const std::size_t name_end = line.find_first_of(" \t", name);
        current->try_emplace(line.substr(name, name_end - name), std::stoull(line.substr(open + 1), nullptr, 0));
    }
    return values;
}

// The range count reads an entry's DW_AT_ranges, DW_AT_specification and
// DW_AT_abstract_origin where the walk found them: those places must be
// where LLVM's look-ups read, after values of every layout (a block's
// length in the object's byte order, LEB128 numbers, forms of no bytes, a
// DWARF 2 reference sized as an address), in DWARF 2 to 5, 32- and 64-bit,
// in both byte orders; and only the first attribute of a name counts.
TEST(dwarf_forms, values_that_decide_ranges_lie_where_llvm_reads_them)
{
    using namespace vantor::testing::elf;
    using dwarf::attribute_spec_t;
    constexpr std::uint64_t tag_compile_unit = 0x11, tag_subprogram = 0x2e, tag_inlined = 0x1d;
    constexpr std::uint64_t at_name = 0x03, at_low_pc = 0x11, at_high_pc = 0x12, at_ranges = 0x55,
                            at_specification = 0x47, at_abstract_origin = 0x31, at_location = 0x02, at_byte_size = 0x0b,
                            at_const_value = 0x1c, at_decl_line = 0x3b, at_declaration = 0x3c, at_encoding = 0x3e,
                            at_call_line = 0x59, at_upper_bound = 0x2f, at_count = 0x37;
    struct case_t {
        std::uint16_t version;
        bool dwarf64;
        bool big_endian;
    };
    const case_t cases[] = {{2, false, false}, {3, true, false}, {4, false, false}, {4, false, true},
                            {5, false, false}, {5, true, true},  {2, false, true}};
    for (const case_t& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + (c.dwarf64 ? ", DWARF64" : "") +
                     (c.big_endian ? ", big-endian" : ""));
        const std::uint64_t offset_size = c.dwarf64 ? 8 : 4;
        const std::uint64_t reference_size = c.version <= 2 ? 8 : offset_size;
        const std::uint64_t form_sec_offset = c.version >= 4 ? 0x17 : (c.dwarf64 ? 0x07 : 0x06);
        byte_writer_t abbreviations(c.big_endian);
        const attribute_spec_t unit_attributes[] = {{at_name, 0x08}, {at_ranges, form_sec_offset}};
        dwarf::abbreviation(abbreviations, 1, 0, tag_compile_unit, true, unit_attributes);
        // Values of every layout before the ones that decide ranges, and a
        // second DW_AT_ranges that LLVM's look-up never reaches.
        std::vector<attribute_spec_t> inline_attributes{
            {at_location, 0x18},      {at_byte_size, 0x03},       {at_const_value, 0x04},
            {at_decl_line, 0x0f},     {at_upper_bound, 0x0d},     {at_declaration, 0x19},
            {at_name, 0x08},          {at_count, 0x0a},           {at_call_line, 0x05},
            {at_specification, 0x13}, {at_abstract_origin, 0x15}, {at_ranges, form_sec_offset},
            {at_ranges, 0x06}};
        if (c.version >= 5) {
            inline_attributes.insert(inline_attributes.begin() + 5, {{at_encoding, 0x21, -7}, {0x3f, 0x1e}});
        }
        dwarf::abbreviation(abbreviations, 2, 0, tag_inlined, false, inline_attributes);
        const attribute_spec_t subprogram_attributes[] = {
            {at_low_pc, 0x01}, {at_high_pc, 0x06}, {at_specification, 0x10}};
        dwarf::abbreviation(abbreviations, 3, 0, tag_subprogram, false, subprogram_attributes);
        abbreviations.u8(0);

        byte_writer_t info(c.big_endian);
        dwarf::unit_header_t header;
        header.version = c.version;
        header.dwarf64 = c.dwarf64;
        const std::size_t length = dwarf::begin_unit(info, header);
        const std::size_t unit_entry = info.size();
        info.uleb(1).cstr("unit.c").offset(0x40, c.dwarf64);
        std::vector<std::size_t> inlines;
        for (std::uint64_t i = 0; i < 3; ++i) {
            inlines.push_back(info.size());
            info.uleb(2).uleb(3).u8(0x9c).u8(0x30 + i).u8(0x9f); // exprloc of 3 bytes
            info.u16(2).u8(1).u8(2);                             // block2
            info.u32(1).u8(7);                                   // block4
            info.uleb(300 + i).sleb(-1000);
            if (c.version >= 5) {
                info.fill(16, 0xab); // data16 after an implicit constant
            }
            info.cstr("inline").u8(2).u8(5).u8(6).u16(40 + i);
            info.u32(unit_entry).uleb(200 + 4 * i);
            info.offset(0x100 + 0x10 * i, c.dwarf64).u32(0xdead);
        }
        const std::size_t subprogram = info.size();
        info.uleb(3).u64(0x1000).u32(0x10).uint(inlines[1], static_cast<unsigned>(reference_size));
        info.u8(0);
        info.end_length(length, c.dwarf64);

        elf_writer_t elf(c.big_endian ? machine_t::aarch64 : machine_t::x86_64, c.big_endian, et_dyn);
        elf.add_section({".debug_abbrev", sht_progbits, 0, abbreviations.bytes()});
        elf.add_section({".debug_info", sht_progbits, 0, info.bytes()});
        const testing::temporary_directory_t directory;
        const auto image = directory.path() / "image.so";
        const bytes_t bytes = elf.write();
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // It fails for the lists and entries the offsets name, which the
        // image leaves out, after printing every entry.
        const auto dumped = dwarfdump_values(
            testing::run("(llvm-dwarfdump-19 --debug-info " + image.string() + " 2>/dev/null || true)"));

        const unit_layout_t layout{info.bytes(), unit_entry, info.size(), 0, c.version, 8, offset_size, !c.big_endian};
        abbreviation_tables_t tables;
        unit_claims_t claims;
        const unit_entries_t entries =
            walk_unit_entries(layout, abbreviations.bytes(), tables, ~std::uint64_t{0}, &claims);
        ASSERT_TRUE(entries.readable_forms && entries.stay_in_section && entries.has_unit_entry);
        // Every entry LLVM lists, and no other; those that claim ranges.
        std::vector<std::uint64_t> listed;
        for (const auto& [offset, values] : dumped) {
            listed.push_back(offset);
        }
        EXPECT_EQ(claims.entry_offsets, listed);
        std::vector<std::uint64_t> claiming;
        for (const claiming_entry_t& entry : claims.claiming) {
            claiming.push_back(entry.offset);
        }
        EXPECT_EQ(claiming, (std::vector<std::uint64_t>{unit_entry, inlines[0], inlines[1], inlines[2], subprogram}));
        const auto read = [&](std::uint64_t at, std::uint64_t size) {
            dwarf_reader_t reader(info.bytes(), at, !c.big_endian);
            return size == 0 ? reader.uleb() : reader.fixed(size);
        };
        for (const claiming_entry_t& entry : claims.claiming) {
            SCOPED_TRACE("entry at " + std::to_string(entry.offset));
            const auto& values = dumped.at(entry.offset);
            const auto dumped_value = [&](const char* name) {
                const auto found = values.find(name);
                return found != values.end() ? std::optional(found->second) : std::nullopt;
            };
            const range_attributes_t& attributes = entry.declaration->range_attributes;
            EXPECT_EQ(attributes.inlined, entry.offset != unit_entry && entry.offset != subprogram);
            EXPECT_EQ(attributes.low_and_high(), entry.offset == subprogram);
            if (entry.offset == subprogram) {
                EXPECT_EQ(entry.ranges_at, claiming_entry_t::no_value);
                EXPECT_EQ(read(entry.completes_at, reference_size), dumped_value("DW_AT_specification"));
                continue;
            }
            EXPECT_EQ(read(entry.ranges_at, offset_size), dumped_value("DW_AT_ranges"));
            if (entry.offset == unit_entry) {
                EXPECT_EQ(entry.completes_at, claiming_entry_t::no_value);
                continue;
            }
            EXPECT_EQ(read(entry.completes_at, 4), dumped_value("DW_AT_specification"));
            const std::optional<std::uint64_t> origin = read(entry.abstract_origin_at, 0);
            ASSERT_TRUE(origin.has_value());
            EXPECT_EQ(*origin, dumped_value("DW_AT_abstract_origin").value_or(0));
        }
    }
}

// A frame entry: 32-bit length, then the body.
bytes_t frame_entry(const bytes_t& body)
{
    bytes_t entry{static_cast<std::uint8_t>(body.size()), 0, 0, 0};
    entry.insert(entry.end(), body.begin(), body.end());
    return entry;
}

const bytes_t debug_frame_cie_id{0xff, 0xff, 0xff, 0xff};
const bytes_t eh_frame_cie_id{0x00, 0x00, 0x00, 0x00};

// A CIE's body: its id, version, augmentation "", then (version 4) address
// and segment sizes, code and data alignment, return register.
bytes_t cie_body(std::uint8_t version, std::uint8_t address_size, const bytes_t& id = debug_frame_cie_id)
{
    bytes_t body = joined({id, {version, 0x00}});
    if (version >= 4) {
        body.insert(body.end(), {address_size, 0x00});
    }
    body.insert(body.end(), {0x01, 0x78, 0x10});
    return body;
}

bytes_t cie(std::uint8_t version, std::uint8_t address_size, const bytes_t& id = debug_frame_cie_id)
{
    return frame_entry(cie_body(version, address_size, id));
}

// A frame entry of 64-bit length: the escape, the length, then the body;
// .eh_frame keeps a 32-bit id.
bytes_t frame_entry_64(const bytes_t& body)
{
    return joined({{0xff, 0xff, 0xff, 0xff, static_cast<std::uint8_t>(body.size()), 0, 0, 0, 0, 0, 0, 0}, body});
}

// An entry whose length runs past the section.
bytes_t cut(bytes_t entry)
{
    entry[0] = 0x24;
    entry[1] = entry[2] = entry[3] = 0xff;
    return entry;
}

// A frame section and what the screen says of it.
struct frame_case_t {
    const char* name;
    bytes_t section;
    frame_section_t kind;
    frame_refusal_t refusal;
};

TEST(dwarf_forms, frame_address_sizes)
{
    using enum frame_refusal_t;
    const bytes_t fde = frame_entry({0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
    for (const frame_section_t kind : {frame_section_t::debug_frame, frame_section_t::eh_frame}) {
        const bytes_t& id = kind == frame_section_t::eh_frame ? eh_frame_cie_id : debug_frame_cie_id;
        for (const std::uint8_t size : {2, 4, 8}) {
            EXPECT_EQ(screen_frame_section(joined({cie(4, size, id), fde}), kind), none) << int{size};
        }
        // 1 byte reads, but expressions and .eh_frame pointers cannot take it.
        for (const std::uint8_t size : {0, 1, 3, 5, 6, 7, 16, 255}) {
            EXPECT_EQ(screen_frame_section(joined({cie(4, size, id), fde}), kind), address_size) << int{size};
        }
    }

    // A version 4 CIE whose augmentation meets no zero byte before the
    // section's end: the string reads as empty and the byte after the
    // version becomes the address size (here 0x10, then a segment size, the
    // alignments, the return register and a DW_CFA_set_loc).
    const bytes_t unterminated_body{0xff, 0xff, 0xff, 0xff, 4, 0x10, 0x01, 0x04, 0x78, 0x1e, 0x01, 0x11, 0x22, 0x33};
    bytes_t unterminated_readable = unterminated_body;
    unterminated_readable[5] = 8;
    // Its terminator in the next entry's length: the size is the byte after
    // it, 0 here, 8 when the next length is 0x800.
    const bytes_t unterminated_in_entry{0xff, 0xff, 0xff, 0xff, 4, 'z', 'R', 0x08, 0x01};
    const bytes_t next_length_0x800{0x00, 0x08, 0x00, 0x00};
    using enum frame_section_t;
    const frame_case_t cases[] = {
        {"before version 4 the object's address size holds", joined({cie(1, 3), fde}), debug_frame, none},
        {"a later CIE", joined({cie(4, 8), fde, cie(4, 3)}), debug_frame, address_size},
        {"an entry cut before its id", {0x40, 0, 0, 0, 0xff}, debug_frame, none},
        {"a CIE running past the section", joined({cie(4, 8), fde, cut(cie(4, 0))}), debug_frame, address_size},
        {"a CIE of a readable size running past the section", cut(cie(4, 8)), debug_frame, none},
        {".eh_frame: a CIE running past the section", cut(cie(4, 0, eh_frame_cie_id)), eh_frame, address_size},
        {"a 64-bit CIE", frame_entry_64(cie_body(4, 0, bytes_t(8, 0xff))), debug_frame, address_size},
        {".eh_frame: a 64-bit CIE", frame_entry_64(cie_body(4, 0, eh_frame_cie_id)), eh_frame, address_size},
        // The reader stops at a zero length (the terminator of .eh_frame) and
        // at a reserved one.
        {"a CIE after a zero length", joined({{0, 0, 0, 0}, cie(4, 0)}), debug_frame, none},
        {".eh_frame: a CIE after its terminator", joined({{0, 0, 0, 0}, cie(4, 0, eh_frame_cie_id)}), eh_frame, none},
        {"a CIE after a reserved length", joined({{0xf0, 0xff, 0xff, 0xff}, cie(4, 0)}), debug_frame, none},
        // Each section marks its CIEs by its own id; the other's is an FDE.
        {"an .eh_frame CIE in .debug_frame", cie(4, 0, eh_frame_cie_id), debug_frame, none},
        {"an augmentation unterminated to the section's end", joined({cie(4, 8), fde, frame_entry(unterminated_body)}),
         debug_frame, address_size},
        {"the same, the byte after the version 8", frame_entry(unterminated_readable), debug_frame, none},
        {".eh_frame: an augmentation unterminated to the section's end",
         frame_entry(joined({eh_frame_cie_id, bytes_t(unterminated_body.begin() + 4, unterminated_body.end())})),
         eh_frame, address_size},
        {"an augmentation whose terminator lies in the next entry", joined({frame_entry(unterminated_in_entry), fde}),
         debug_frame, address_size},
        {"the same, the next length 0x800", joined({frame_entry(unterminated_in_entry), next_length_0x800}),
         debug_frame, none},
        {"an augmentation whose terminator is the section's last byte",
         frame_entry({0xff, 0xff, 0xff, 0xff, 4, 'z', 0x00}), debug_frame, address_size},
    };
    for (const frame_case_t& c : cases) {
        EXPECT_EQ(screen_frame_section(c.section, c.kind), c.refusal) << c.name;
    }

    // The reader reads lengths and ids in the object's byte order: read as
    // little-endian, the first length below runs past the section.
    const bytes_t big_endian{0, 0, 0, 0x0c, 0xff, 0xff, 0xff, 0xff, 4, 0, 8, 0, 1, 0x78, 0x1e, 0,
                             0, 0, 0, 0x0c, 0xff, 0xff, 0xff, 0xff, 4, 0, 3, 0, 1, 0x78, 0x1e, 0};
    EXPECT_EQ(screen_frame_section(big_endian, debug_frame, false), address_size);
    EXPECT_EQ(screen_frame_section(big_endian, debug_frame, true), none);
}

// The reader finds an FDE's CIE in a map keyed by the CIE's offset, whose
// two largest keys mark its empty and removed slots: an .eh_frame FDE one
// byte past its own id names the empty key, and the reader took a slot's
// stale contents for the CIE.
TEST(dwarf_forms, frame_cie_pointers)
{
    using enum frame_refusal_t;
    using enum frame_section_t;
    const bytes_t eh_cie = cie(1, 0, eh_frame_cie_id); // 13 bytes: the FDE's id sits at 17
    const auto eh_fde = [](std::uint8_t pointer) { return frame_entry({pointer, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}); };
    const auto fde_64 = [](std::uint64_t pointer) {
        bytes_t body;
        for (int shift = 0; shift < 64; shift += 8) {
            body.push_back(static_cast<std::uint8_t>(pointer >> shift));
        }
        body.resize(body.size() + 16, 1);
        return frame_entry_64(body);
    };
    const frame_case_t cases[] = {
        {"back to the CIE", joined({eh_cie, eh_fde(17)}), eh_frame, none},
        {"to an offset without a CIE", joined({eh_cie, eh_fde(16)}), eh_frame, none},
        {"one byte before the section: the empty key", joined({eh_cie, eh_fde(18)}), eh_frame, cie_pointer},
        {"two bytes before: the removed key", joined({eh_cie, eh_fde(19)}), eh_frame, cie_pointer},
        {"far before", joined({eh_cie, eh_fde(0xff)}), eh_frame, cie_pointer},
        {"a cut FDE", joined({eh_cie, cut(eh_fde(18))}), eh_frame, cie_pointer},
        {"64-bit .debug_frame: the removed key", fde_64(~std::uint64_t{1}), debug_frame, cie_pointer},
        {"64-bit .debug_frame: below it", fde_64(~std::uint64_t{2}), debug_frame, none},
        {"32-bit .debug_frame: the largest offset", frame_entry({0xfe, 0xff, 0xff, 0xff, 1, 2, 3, 4}), debug_frame,
         none},
    };
    for (const frame_case_t& c : cases) {
        EXPECT_EQ(screen_frame_section(c.section, c.kind), c.refusal) << c.name;
    }
}

} // namespace
} // namespace vantor::elfdwarf::detail
