// The dwarf_shapes target's seeds and their images.
//
//   vantor_dwarf_shapes_seeds write <folder>
//       every shape below as a description file named after it
//   vantor_dwarf_shapes_seeds image <description> <output>
//       the description's image and debug file as one elf_image input (the
//       debug file found by its build id: mode 1), for check_bounds.py
//
// Each shape is one the image run has met or should meet: images that once
// crashed, hung or exhausted the DWARF readers, and those the screens and the
// cost budget refuse or bound, as descriptions, so that mutating them keeps
// the shape.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_files.hpp"
#include "testing/dwarf_shapes.hpp"

namespace {

using namespace vantor::testing::elf;
using pair_t = shape_description_t::pair_t;

// Flags of the description header.
constexpr std::uint8_t big_endian = 1;
constexpr std::uint8_t aarch64 = 2;
constexpr std::uint8_t image_rel = 4;
constexpr std::uint8_t separate = 8;
constexpr std::uint8_t debug_rel = 16;
constexpr std::uint8_t compressed = 32;
constexpr std::uint8_t dwarf64 = 64;
constexpr std::uint8_t address_4 = 128;

// Indices into the selector tables (shape_tags, shape_attributes, shape_forms).
enum tag : std::uint8_t { compile_unit = 0, subprogram = 1, inlined = 2, lexical_block = 3, skeleton_unit = 7 };
enum attribute : std::uint8_t {
    name = 0,
    low_pc = 1,
    high_pc = 2,
    stmt_list = 3,
    ranges = 4,
    abstract_origin = 5,
    declaration_completed = 6, // DW_AT_specification: the declaration a definition completes
    call_file = 7,
    call_line = 8,
    str_offsets_base = 9,
    addr_base = 10,
    rnglists_base = 11,
    dwo_name = 14,
    gnu_dwo_name = 15,
    linkage_name = 19,
    declaration_flag = 34, // DW_AT_declaration
};
enum form : std::uint8_t {
    addr = 0,
    block2 = 1,
    block4 = 2,
    data4 = 4,
    string = 6,
    data1 = 9,
    strp = 12,
    udata = 13,
    ref4 = 17,
    indirect = 20,
    sec_offset = 21,
    flag_present = 23,
    strx1 = 35,
    addrx = 25,
    rnglistx = 33,
    unassigned = 43,
};

// Entry value modes.
constexpr std::uint8_t next_entry = 1;
constexpr std::uint8_t described_block = 4;
constexpr std::uint8_t counting = 8;
constexpr std::uint8_t one_function = 16;
constexpr std::uint8_t shortest_code = 32;
constexpr std::uint8_t tombstone = 64;
constexpr std::uint8_t described_values = 128;

// A unit of `version` over all functions, with a line table: declaration 0
// the unit entry, 1 a subprogram of one function.
shape_description_t& unit_prologue(shape_description_t& d, std::uint16_t version, std::uint64_t table = 0,
                                   bool subprogram_children = true)
{
    d.unit(version, 1, table);
    if (table == 0) {
        d.abbrev(compile_unit, true, 4, {{name, string}, {low_pc, addr}, {high_pc, data4}, {stmt_list, sec_offset}});
        d.abbrev(subprogram, subprogram_children, 3, {{name, string}, {low_pc, addr}, {high_pc, data4}});
    }
    return d.entry(0, 0, 0);
}

// Plain units of each version, byte order, machine, file type and format.
shape_description_t plain(std::uint8_t flags, std::uint16_t version, std::uint64_t functions = 8)
{
    shape_description_t d(flags, functions);
    unit_prologue(d, version, 0, false).entry(1, counting | one_function, 0, functions).end(1);
    d.lines(static_cast<std::uint8_t>(version - 2), 1, 0, functions);
    d.frames(0, 2, functions).frames(1, 2, functions);
    return d;
}

using shapes_t = std::vector<std::pair<std::string, shape_description_t>>;

shapes_t shapes()
{
    shapes_t out;
    const auto add = [&](std::string name, shape_description_t d) { out.emplace_back(std::move(name), std::move(d)); };

    for (std::uint16_t version = 2; version <= 5; ++version) {
        add("plain_v" + std::to_string(version), plain(0, version));
    }
    add("plain_v4_dwarf64", plain(dwarf64, 4));
    add("plain_v5_be_aarch64", plain(big_endian | aarch64, 5));
    add("plain_v4_aarch64_rel", plain(aarch64 | image_rel, 4));
    add("plain_v5_debug_file", plain(separate, 5));
    add("plain_v4_debug_file_rel_be", plain(separate | debug_rel | big_endian | aarch64, 4));
    add("plain_v5_compressed", plain(compressed, 5));
    add("plain_v4_address_4", plain(address_4, 4));

    // Every unit type of DWARF 5 and a .debug_types unit.
    {
        shape_description_t d(0, 4);
        for (std::uint8_t type = 1; type <= 6; ++type) {
            d.unit(5, type).abbrev(compile_unit, false, 2, {{name, string}, {low_pc, addr}}).entry(0, 0, type);
        }
        d.unit(4, 2, 0, false, true).abbrev(9, false, 1, {{name, string}}).entry(0, 0, 1);
        add("unit_types", std::move(d));
    }

    // A form the reader cannot size, and one not assigned, beside a
    // good unit.
    {
        shape_description_t d(0, 4);
        unit_prologue(d, 4).entry(1, 0, 1).end(2);
        d.unit(4).abbrev(compile_unit, false, 2, {{name, string}, {low_pc, indirect}}).entry(0, 0, 0);
        d.unit(4).abbrev(compile_unit, false, 2, {{name, string}, {high_pc, unassigned}}).entry(0, 0, 0);
        d.lines(2, 1, 0, 4);
        add("unsized_forms", std::move(d));
    }
    // A CIE whose augmentation has no terminator, so the version's
    // next byte is read as the address size.
    {
        shape_description_t d(0, 4);
        d.frames(0x10 | (2 << 2), 4, 4).frames(0x10 | 1, 4, 4);
        add("unterminated_augmentation", std::move(d));
    }
    // Skeleton units naming a DWO file.
    {
        shape_description_t d(0, 4);
        d.unit(5, 4).abbrev(skeleton_unit, true, 3, {{dwo_name, string}, {low_pc, addr}, {high_pc, data4}});
        d.abbrev(inlined, false, 2, {{low_pc, addr}, {high_pc, data4}}).entry(0, 0, 0).entry(1, one_function, 1).end();
        d.unit(4).abbrev(compile_unit, true, 3, {{gnu_dwo_name, string}, {low_pc, addr}, {high_pc, data4}});
        d.abbrev(inlined, false, 2, {{low_pc, addr}, {high_pc, data4}}).entry(0, 0, 0).entry(1, one_function, 2).end();
        add("skeleton_units_naming_a_dwo", std::move(d));
    }
    // An abbreviation code above 2^32, a DWARF 5 line table with
    // address sizes 0 and 16, an extended opcode whose length wraps.
    {
        shape_description_t d(0, 4);
        d.unit(4).abbrev(compile_unit, true, 4,
                         {{name, string}, {low_pc, addr}, {high_pc, data4}, {stmt_list, sec_offset}}, 1,
                         (std::uint64_t{1} << 32) + 1);
        d.abbrev(compile_unit, true, 4, {{name, string}, {low_pc, addr}, {high_pc, data4}, {stmt_list, sec_offset}}, 1,
                 1);
        d.entry(1, 0, 0).end();
        d.lines(3 | (2 << 3), 1, 0, 4).lines(3 | (3 << 3), 1, 0, 4).lines(2 | 0x20, 1, 0, 4, ~std::uint64_t{0} - 2);
        add("wide_codes_and_line_address_sizes", std::move(d));
    }
    // Many headers over one compressed section, and claims far above the
    // compressed bytes.
    {
        shape_description_t d(0, 4);
        d.string(false, 0, 4096).compress(4 | 0x80, 4096 * 1032, 1000);
        add("shared_compressed", std::move(d));
        shape_description_t claims(compressed, 4);
        claims.string(false, 1, 60000).compress(4 | 0x80, 400'000'000);
        add("compressed_claimed_size", std::move(claims));
    }
    // Executable code without file bytes, and many symbols in it.
    {
        shape_description_t d(0, 4);
        d.code(1, 7000);
        add("nobits_code", std::move(d));
    }
    // Many units over one line table and one abbreviation table.
    {
        shape_description_t d(0, 2000);
        unit_prologue(d, 4).entry(1, one_function, 0).end(2);
        d.lines(2, 1, 0, 2000);
        d.unit(4, 1, 1).entry(0, 0, 0).entry(1, one_function | counting, 1).end(2).repeat(1999);
        add("shared_tables", std::move(d));
    }
    // Inlines whose ranges LLVM reads from another list than the one a
    // count of low and high pc or of the named offset would: a tombstone
    // low pc beside DW_AT_ranges; a DWARF 4 unit with DW_AT_rnglists_base
    // whose DW_FORM_rnglistx offset gets the base twice; an empty list of
    // their own, which makes them take the declaration's ranges.
    {
        shape_description_t d(0, 8);
        unit_prologue(d, 4);
        d.abbrev(inlined, false, 3, {{low_pc, addr}, {high_pc, data4}, {ranges, sec_offset}});
        d.entry(1, 0, 0).entry(2, tombstone, 0, 200).end(2);
        d.ranges(false, 1, 200);
        d.lines(2, 1, 0, 8);
        add("inlines_with_a_tombstone_low_pc_and_ranges", std::move(d));
    }
    {
        shape_description_t d(0, 8);
        d.unit(4);
        d.abbrev(compile_unit, true, 5,
                 {{name, string}, {low_pc, addr}, {high_pc, data4}, {stmt_list, sec_offset}, {rnglists_base, sec_offset}});
        d.abbrev(subprogram, true, 3, {{name, string}, {low_pc, addr}, {high_pc, data4}});
        d.abbrev(inlined, false, 1, {{ranges, rnglistx}});
        d.entry(0, 0, 0).entry(1, 0, 0).entry(2, 0, 0, 200).end(2);
        d.ranges(false, 1, 2).ranges(false, 1, 200);
        d.lines(2, 1, 0, 8);
        add("rnglistx_past_a_dwarf4_list_base_twice", std::move(d));
    }
    {
        shape_description_t d(0, 8);
        unit_prologue(d, 5);
        d.abbrev(inlined, false, 2, {{ranges, sec_offset}, {declaration_completed, ref4}});
        d.abbrev(subprogram, false, 2, {{name, string}, {ranges, sec_offset}});
        // Each names the first list (202 of 2) and entry 202, the
        // declaration after them.
        d.entry(1, 0, 0).entry(2, 0, 202, 200).end(1).entry(3, 0, 1).end(1);
        d.ranges(true, 0, 0).ranges(true, 0, 200);
        d.lines(3, 1, 0, 8);
        add("inlines_with_an_empty_list_borrowing_the_declarations", std::move(d));
    }
    // Units of indexed strings and addresses through their bases, one
    // named by a .debug_aranges set, one whose unit entry's address is a
    // tombstone.
    {
        shape_description_t d(0, 8);
        d.table(true, 4).table(false, 8).string(false, 2, 8);
        d.unit(5);
        d.abbrev(compile_unit, true, 6,
                 {{name, strx1}, {low_pc, addrx}, {high_pc, data4}, {stmt_list, sec_offset}, {str_offsets_base, sec_offset},
                  {addr_base, sec_offset}});
        d.abbrev(subprogram, false, 3, {{name, strx1}, {low_pc, addrx}, {high_pc, data4}});
        d.abbrev(subprogram, true, 3, {{name, strx1}, {low_pc, addrx}, {high_pc, data4}});
        d.abbrev(inlined, false, 3, {{name, strx1}, {low_pc, addrx}, {high_pc, data4}});
        // f0's subprogram holds an inline named through the string offsets.
        d.entry(0, 0, 0).entry(2, one_function, 0).entry(3, one_function, 0).end(1);
        d.entry(1, counting | one_function, 1, 7).end(1);
        d.address_ranges(8);
        d.unit(5, 1, 1).entry(0, tombstone, 0).entry(1, one_function, 2).end(1);
        d.lines(3, 1, 0, 8);
        add("indexed_strings_and_addresses_with_address_ranges", std::move(d));
    }
    // Symbols and inline linkage names of their own, mangled, for the
    // demangler and its limits.
    {
        shape_description_t d(0, 4);
        d.symbol_name(0, "_ZN5outer5innerIiE3runEv").symbol_name(1, "_Z1fPFPFPFivEvEv").symbol_name(2, "?f@@YAXXZ");
        unit_prologue(d, 4);
        d.abbrev(inlined, false, 4, {{name, string}, {linkage_name, string}, {low_pc, addr}, {high_pc, data4}});
        d.entry(1, 0, 0).entry(2, described_values, 0, 2);
        const std::string_view names[] = {"n", "_ZN5outer5innerIiE3runEv", "m", "_Z1gIJiEEvDpT_"};
        for (const std::string_view text : names) {
            d.number(text.size()).bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
            if (text.size() > 1) {
                // The low and high pc's bytes: function 0, one instruction.
                const std::uint8_t low[8] = {0x00, 0x10, 0, 0, 0, 0, 0, 0};
                const std::uint8_t high[4] = {4, 0, 0, 0};
                d.bytes(low).bytes(high);
            }
        }
        d.end(2);
        d.lines(2, 1, 0, 4);
        add("names_of_their_own", std::move(d));
    }
    // Abstract-origin chains many inlines name.
    {
        shape_description_t d(0, 4);
        unit_prologue(d, 4);
        d.abbrev(inlined, false, 1, {{abstract_origin, ref4}});
        d.abbrev(subprogram, false, 1, {{abstract_origin, ref4}});
        d.abbrev(subprogram, false, 1, {{name, string}});
        d.entry(1, one_function, 0).entry(2, 0, 2000, 2000).end();
        d.entry(3, next_entry, 0, 5000).entry(4, 0, 5);
        d.end(1);
        add("origin_chain", std::move(d));
    }
    // Blocks in one subprogram over many functions; nested inlines.
    {
        shape_description_t d(0, 5000);
        unit_prologue(d, 4).entry(1, 0, 0);
        d.abbrev(lexical_block, false, 0, {});
        d.entry(2, 0, 0, 20000).end(2);
        add("blocks_over_many_functions", std::move(d));
        shape_description_t nested(0, 2000);
        unit_prologue(nested, 4).entry(1, 0, 0);
        nested.abbrev(inlined, true, 4, {{name, string}, {low_pc, addr}, {high_pc, data4}, {call_line, data1}});
        nested.entry(2, 0, 0, 3000).end(3002);
        nested.lines(2, 1, 0, 2000);
        add("nested_inlines", std::move(nested));
    }
    // 20,000 functions in one subprogram whose abstract origin holds
    // 200,000 attributes of no bytes: each function asks for the
    // subprogram's declaration line, which LLVM looks for through them all.
    {
        shape_description_t d(0, 20000);
        unit_prologue(d, 4, 0, false);
        d.abbrev(subprogram, false, 4, {{name, string}, {low_pc, addr}, {high_pc, data4}, {abstract_origin, ref4}});
        d.abbrev(subprogram, false, 200000, {{declaration_flag, flag_present}});
        d.entry(2, next_entry, 0).entry(3, 0, 0).end(1);
        d.lines(2, 1, 0, 20000);
        add("functions_in_a_subprogram_whose_origin_holds_many_attributes", std::move(d));
    }
    // 22,000 functions, each a subprogram of a unit whose unit entry holds
    // 100,000 attributes of no bytes and no ranges; a second unit claims
    // them all by its own low and high pc. Each function's frame is placed
    // through the second unit and its inlines read through the first, so
    // consecutive reads change unit, and each change looked through every
    // attribute for the unit's line table and compilation directory. Also
    // with every DWARF section compressed.
    for (const std::uint8_t flags : {std::uint8_t{0}, compressed}) {
        shape_description_t d(flags, 22000);
        d.unit(4).abbrev(compile_unit, true, 100000, {{declaration_flag, flag_present}});
        d.abbrev(subprogram, false, 2, {{low_pc, addr}, {high_pc, data4}});
        d.entry(0, 0, 0).entry(1, counting | one_function, 0, 22000).end(1);
        d.unit(4).abbrev(compile_unit, false, 2, {{low_pc, addr}, {high_pc, data4}}).entry(0, 0, 0);
        add(flags == 0 ? "functions_changing_between_wide_and_ranged_units"
                       : "functions_changing_between_wide_and_ranged_units_compressed",
            std::move(d));
    }
    // 3,000 subprograms nested one in another, subprogram k from function k
    // to the end and so named by it, over 100,000 lexical blocks at the
    // bottom.
    {
        shape_description_t d(0, 3000);
        unit_prologue(d, 4);
        d.abbrev(lexical_block, false, 0, {});
        d.entry(1, counting, 0, 3000).entry(2, 0, 0, 100000).end(3001);
        d.lines(2, 1, 0, 3000);
        add("nested_subprograms_each_named_by_a_function", std::move(d));
    }
    // Executable sections over the same file bytes; FDEs sharing
    // one long CIE program; many tiny units.
    {
        shape_description_t d(0, 2000);
        d.code(2, 2000).code(2, 2000);
        add("overlapping_code", std::move(d));
        shape_description_t frames(0, 4000);
        frames.frames(0, 20000, 4000).frames(1 | 0x20, 20000, 4000);
        add("shared_cie_program", std::move(frames));
        shape_description_t tiny(0, 4);
        tiny.unit(4).abbrev(compile_unit, false, 0, {}).entry(0, 0, 0);
        tiny.unit(4, 1, 1).entry(0, 0, 0).repeat(60000);
        add("tiny_units", std::move(tiny));
    }
    // A DWARF64 unit whose length sends the next unit back to it.
    {
        shape_description_t d(0, 4);
        unit_prologue(d, 4).end();
        d.unit(4, 1, 1, true).entry(0, 0, 0).patch(0, ~std::uint64_t{0} - 11);
        unit_prologue(d, 4, 1);
        add("wrapping_unit", std::move(d));
    }
    // Inlines sharing one range list, DWARF 5 and DWARF 4.
    {
        shape_description_t d(0, 5000);
        unit_prologue(d, 5).entry(1, 0, 0);
        d.abbrev(inlined, false, 2, {{name, string}, {ranges, sec_offset}});
        d.entry(2, 0, 0, 20000).end(2);
        d.ranges(true, 1, 5000, 64);
        add("shared_rnglist", std::move(d));
        shape_description_t four(0, 5000);
        unit_prologue(four, 4).entry(1, 0, 0);
        four.abbrev(inlined, false, 2, {{name, string}, {ranges, sec_offset}});
        four.entry(2, 0, 0, 20000).end(2);
        four.ranges(false, 1, 5000);
        add("shared_ranges_4", std::move(four));
    }
    // A line program of many warnings (addresses of another size
    // than the header's), in many tables.
    {
        shape_description_t d(0, 4);
        d.lines(3 | (1 << 3) | (2 << 6), 1, 0, 60000);
        add("line_warnings", std::move(d));
    }
    // A big-endian AArch64 unit with block2 and block4 values whose
    // bytes are the description's.
    {
        shape_description_t d(big_endian | aarch64, 4);
        unit_prologue(d, 4);
        d.abbrev(4, false, 2, {{name, block2}, {low_pc, block4}});
        const std::uint8_t inside[] = {1, 0x61, 0, 0, 0, 0, 0, 0, 0, 0};
        d.entry(2, described_block, 10);
        d.raw(shape_section_t::info, inside);
        d.end(2);
        add("big_endian_blocks", std::move(d));
    }
    // A DWARF 4 unit whose declaration codes take two bytes.
    {
        shape_description_t d(0, 4);
        d.unit(4).abbrev(compile_unit, true, 4,
                         {{name, string}, {low_pc, addr}, {high_pc, data4}, {stmt_list, sec_offset}}, 2);
        d.entry(0, 0, 0).end();
        d.lines(2, 1, 0, 4).lines(2 | 0x20, 1, 0, 0, 0);
        add("padded_codes", std::move(d));
        // The entry's code shorter than its declaration's: LLVM reads its
        // attributes a byte early.
        shape_description_t shorter(0, 4);
        shorter.unit(4).abbrev(compile_unit, true, 4,
                               {{name, string}, {low_pc, addr}, {high_pc, data4}, {stmt_list, sec_offset}}, 2);
        shorter.entry(0, shortest_code, 0).end();
        shorter.lines(2, 1, 0, 4).lines(2 | 0x20, 1, 0, 0, 0);
        add("shortest_entry_code", std::move(shorter));
    }
    // A DWARF 4 unit with a range-list base; lists of base-address
    // entries that many inlines use.
    {
        shape_description_t d(0, 2000);
        d.unit(4).abbrev(
            compile_unit, true, 5,
            {{name, string}, {low_pc, addr}, {high_pc, data4}, {stmt_list, sec_offset}, {rnglists_base, sec_offset}});
        d.abbrev(inlined, false, 1, {{ranges, sec_offset}});
        d.entry(0, 0, 0).entry(1, 0, 0, 2000).end();
        d.ranges(false, 1, 1).ranges(true, 1, 5000, 1);
        d.lines(2, 1, 0, 10);
        add("rnglists_base_4", std::move(d));
        shape_description_t bases(0, 2000);
        unit_prologue(bases, 5).entry(1, 0, 0);
        bases.abbrev(inlined, false, 1, {{ranges, sec_offset}});
        bases.entry(2, 0, 0, 4000).end(2);
        bases.ranges(true, 1, 4000, 1);
        add("base_selections", std::move(bases));
    }
    // Entries of a declaration of thousands of attributes.
    {
        shape_description_t d(0, 4);
        unit_prologue(d, 4).entry(1, 0, 0);
        d.abbrev(4, false, 16000, {{name, flag_present}});
        d.entry(2, 0, 0, 32000).end(2);
        add("attribute_work", std::move(d));
    }
    // A relocatable debug file with CREL sections of huge counts
    // and one whose bytes lie past the file.
    {
        for (const auto& [name, claimed, past] : {std::tuple{"crel_count_2_33", std::uint64_t{1} << 33, false},
                                                  std::tuple{"crel_count_2_27", std::uint64_t{1} << 27, false},
                                                  std::tuple{"crel_past_file", std::uint64_t{0}, true}}) {
            shape_description_t d(separate | debug_rel, 4);
            unit_prologue(d, 4).entry(1, 0, 0).end(2);
            d.lines(2, 1, 0, 4);
            const std::uint8_t mode = 2 | (claimed != 0 ? 0x40 : 0) | (past ? 0x80 : 0);
            d.relocations(mode, 4, claimed, 8);
            add(name, std::move(d));
        }
        shape_description_t rela(separate | debug_rel | big_endian | aarch64, 4);
        unit_prologue(rela, 4).entry(1, 0, 0).end(2);
        rela.lines(2, 1, 0, 4);
        rela.relocations(1, 2, 0, 8).relocations(0 | (1 << 2), 1, 0, 8);
        add("relocated_debug_file", std::move(rela));
    }
    // Functions whose rows name one file of a long name, and FDEs
    // overlapping over many functions.
    {
        shape_description_t d(0, 20000);
        unit_prologue(d, 4).end();
        d.lines(2 | (2 << 6), 1, 300'000, 20000);
        add("long_file_name", std::move(d));
        shape_description_t fdes(0, 20000);
        fdes.frames(0, 1, 28000, 20000, 0);
        add("overlapping_fdes", std::move(fdes));
    }
    // Shapes the dwarf_shapes campaigns found. Nested inlines right in the
    // unit, with a length but no start (their DW_AT_low_pc mutated into
    // another attribute).
    {
        shape_description_t d(0, 2000);
        unit_prologue(d, 4);
        d.abbrev(inlined, true, 4, {{name, string}, {addr_base, addr}, {high_pc, data4}, {call_line, data1}});
        d.entry(2, 0, 0, 3000).end(3001);
        d.lines(2, 1, 0, 2000);
        add("finding_nested_inlines_without_low_pc", std::move(d));
    }
    // Inlines of a subprogram without a start, naming a range list of a
    // .debug_rnglists the image lacks, over many functions.
    {
        shape_description_t d(0, 18000);
        d.unit(5).abbrev(compile_unit, true, 4,
                         {{name, string}, {low_pc, addr}, {high_pc, data4}, {stmt_list, sec_offset}});
        d.abbrev(subprogram, true, 3, {{name, string}, {stmt_list, addr}, {high_pc, data4}});
        d.abbrev(inlined, false, 2, {{name, string}, {ranges, sec_offset}});
        d.entry(0, 0, 0).entry(1, 0, 0).entry(2, counting, 15, 100).end(2);
        add("finding_inlines_without_rnglists", std::move(d));
    }
    // Tables and lists of DWARF 5: string offsets, addresses, location lists.
    {
        shape_description_t d(0, 8);
        d.string(false, 2, 8).string(false, 3, 8).table(true, 2).table(false, 8);
        d.unit(5).abbrev(
            compile_unit, true, 4,
            {{name, strx1}, {str_offsets_base, sec_offset}, {addr_base, sec_offset}, {rnglists_base, sec_offset}});
        d.abbrev(subprogram, false, 2, {{low_pc, addrx}, {ranges, rnglistx}});
        d.entry(0, 0, 0).entry(1, counting, 0, 8).end();
        d.ranges(true, 3, 4, 0, 4).ranges(true, 0, 2, 1).locations(1, 4, 0, 2);
        add("dwarf5_tables", std::move(d));
    }
    return out;
}

int write_images(const char* description_path, const char* output_path)
{
    std::ifstream in(description_path, std::ios::binary);
    const std::vector<std::uint8_t> description((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const shape_images_t images = assemble_shape(description);
    std::vector<std::uint8_t> input{static_cast<std::uint8_t>(images.debug_file.empty() ? 0 : 1)};
    const auto files = vantor::fuzz::join_files({images.image, images.debug_file});
    input.insert(input.end(), files.begin(), files.end());
    std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    return out ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 3) {
        std::filesystem::create_directories(argv[2]);
        for (const auto& [name, description] : shapes()) {
            std::ofstream out(std::filesystem::path(argv[2]) / name, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(description.bytes().data()),
                      static_cast<std::streamsize>(description.bytes().size()));
        }
        return 0;
    }
    if (command == "image" && argc == 4) {
        return write_images(argv[2], argv[3]);
    }
    std::fprintf(stderr, "usage: %s write <folder> | image <description> <output>\n", argv[0]);
    return 2;
}
