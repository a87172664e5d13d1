#pragma once

// Hand-built DWARF whose cost grows with one count: x86-64 assembly for
// llvm-mc-19, each a single unit over one-byte functions s0, s1, ... The
// tests build them small, the benchmarks and the bound checks at full size.

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace vantor::elfdwarf::testing {

// `count` one-byte functions s0 ... s<count - 1>, one after the other.
inline std::string one_byte_functions(std::uint64_t count)
{
    std::ostringstream text;
    text << "    .text\n";
    for (std::uint64_t i = 0; i < count; ++i) {
        text << "    .globl s" << i << "\n    .type s" << i << ",@function\ns" << i << ":\n    .byte 0x90\n    .size s"
             << i << ", 1\n";
    }
    return text.str();
}

// `bytes` of read-only data: room in the image for what its DWARF claims.
inline std::string padding(std::uint64_t bytes)
{
    return "    .section .rodata,\"a\",@progbits\n    .fill " + std::to_string(bytes) + ", 1, 0\n";
}

// A one-file line table with one row over the functions' bytes.
inline std::string line_table(std::uint64_t bytes)
{
    std::ostringstream text;
    text << R"(
    .section .debug_line,"",@progbits
.Lline:
    .long .Lline_end - .Lline_start
.Lline_start:
    .short 4
    .long .Lline_header_end - .Lline_header
.Lline_header:
    .byte 1, 1, 1, -5, 14, 13
    .byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1
    .asciz "/src"
    .byte 0
    .asciz "shape.c"
    .byte 1, 0, 0
    .byte 0
.Lline_header_end:
    .byte 0, 9, 2
    .quad s0
    .byte 1
    .byte 2
    .uleb128 )" << bytes
         << R"(
    .byte 0, 1, 1
.Lline_end:
)";
    return text.str();
}

// A DWARF 4 unit header; the unit runs from .Lcu to .Lcu_end.
inline const char* unit_header_4 = R"(
    .section .debug_info,"",@progbits
.Lcu:
    .long .Lcu_end - .Lcu_start
.Lcu_start:
    .short 4
    .long 0
    .byte 8
)";

// A DWARF 5 compile unit header.
inline const char* unit_header_5 = R"(
    .section .debug_info,"",@progbits
.Lcu:
    .long .Lcu_end - .Lcu_start
.Lcu_start:
    .short 5
    .byte 1, 8
    .long 0
)";

// `inlines` inlined subroutines without ranges in s0's subprogram, each
// naming as its abstract origin the head of a chain of `chain` entries; the
// last entry of the chain holds the name.
inline std::string origin_chain_assembly(std::uint64_t chain, std::uint64_t inlines)
{
    std::ostringstream text;
    text << one_byte_functions(1) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x1d, 0, 0x31, 0x13, 0, 0
    .byte 4, 0x2e, 0, 0x31, 0x13, 0, 0
    .byte 5, 0x2e, 0, 0x03, 0x08, 0, 0
    .byte 0
)" << unit_header_4
         << R"(
    .byte 1
    .asciz "chain.c"
    .quad s0
    .long 1
    .byte 2
    .asciz "s0"
    .quad s0
    .long 1
    .rept )" << inlines
         << R"(
    .byte 3
    .long .Lhead - .Lcu
    .endr
    .byte 0
.Lhead:
    .rept )" << chain - 1
         << R"(
    .byte 4
    .long . + 4 - .Lcu
    .endr
    .byte 5
    .asciz "tail"
    .byte 0
.Lcu_end:
)";
    return text.str();
}

// A .debug_rnglists section whose list .Llist holds `ranges` disjoint
// one-byte ranges from s0 on, 64 to a base address.
inline std::string one_byte_rnglist(std::uint64_t ranges)
{
    std::ostringstream text;
    text << R"(
    .section .debug_rnglists,"",@progbits
    .long .Lrnglists_end - .Lrnglists_start
.Lrnglists_start:
    .short 5
    .byte 8, 0
    .long 0
.Llist:
)";
    for (std::uint64_t first = 0; first < ranges; first += 64) {
        text << "    .byte 5\n    .quad s0 + " << 2 * first << "\n";
        for (std::uint64_t i = first; i < ranges && i < first + 64; ++i) {
            text << "    .byte 4, " << 2 * (i - first) << ", " << 2 * (i - first) + 1 << "\n";
        }
    }
    text << "    .byte 0\n.Lrnglists_end:\n";
    return text.str();
}

// One inlined subroutine in s0's subprogram with `ranges` disjoint one-byte
// ranges, 64 to a base address, from s0 on (a DWARF 5 range list).
inline std::string ranged_inline_assembly(std::uint64_t ranges)
{
    std::ostringstream text;
    text << one_byte_functions(1) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x1d, 0, 0x03, 0x08, 0x55, 0x17, 0, 0
    .byte 0
)" << unit_header_5
         << R"(
    .byte 1
    .asciz "ranges.c"
    .quad s0
    .long 1
    .byte 2
    .asciz "s0"
    .quad s0
    .long 1
    .byte 3
    .asciz "spread"
    .long .Llist
    .byte 0
    .byte 0
.Lcu_end:
)" << one_byte_rnglist(ranges);
    return text.str();
}

// `functions` one-byte functions inside one subprogram, which also holds
// `blocks` lexical blocks without attributes or children.
inline std::string blocks_assembly(std::uint64_t functions, std::uint64_t blocks)
{
    std::ostringstream text;
    text << one_byte_functions(functions) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x0b, 0, 0, 0
    .byte 0
)" << unit_header_4
         << R"(
    .byte 1
    .asciz "blocks.c"
    .quad s0
    .long )" << functions
         << R"(
    .byte 2
    .asciz "whole"
    .quad s0
    .long )" << functions
         << R"(
    .rept )" << blocks
         << R"(
    .byte 3
    .endr
    .byte 0
    .byte 0
.Lcu_end:
)";
    return text.str();
}

// `functions` one-byte functions inside one subprogram, in which `depth`
// inlined subroutines nest, each over all the functions' bytes and called
// from line 7 of the unit's one file.
inline std::string nested_inlines_assembly(std::uint64_t functions, std::uint64_t depth)
{
    std::ostringstream text;
    text << one_byte_functions(functions) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x1d, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0x58, 0x0b, 0x59, 0x0b, 0, 0
    .byte 0
)" << unit_header_4
         << R"(
    .byte 1
    .asciz "nested.c"
    .long .Lline
    .quad s0
    .long )" << functions
         << R"(
    .byte 2
    .asciz "whole"
    .quad s0
    .long )" << functions
         << R"(
    .rept )" << depth
         << R"(
    .byte 3
    .asciz "n"
    .quad s0
    .long )" << functions
         << R"(
    .byte 1, 7
    .endr
    .fill )" << depth
         << R"(, 1, 0
    .byte 0
    .byte 0
.Lcu_end:
)" << line_table(functions);
    return text.str();
}

// `functions` one-byte functions inside one subprogram, whose abstract
// origin is a declaration of `attributes` attributes of no bytes
// (DW_FORM_flag_present) before its declaration line, 42.
inline std::string wide_origin_assembly(std::uint64_t functions, std::uint64_t attributes)
{
    std::ostringstream text;
    text << one_byte_functions(functions) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 0, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0x31, 0x13, 0, 0
    .byte 3, 0x2e, 0
    .rept )" << attributes
         << R"(
    .byte 0x3c, 0x19
    .endr
    .byte 0x3b, 0x0b, 0, 0
    .byte 0
)" << unit_header_4
         << R"(
    .byte 1
    .asciz "wide.c"
    .long .Lline
    .quad s0
    .long )" << functions
         << R"(
    .byte 2
    .asciz "whole"
    .quad s0
    .long )" << functions
         << R"(
    .long .Lorigin - .Lcu
.Lorigin:
    .byte 3, 42
    .byte 0
.Lcu_end:
)" << line_table(functions);
    return text.str();
}

// `inlines` inlined subroutines over s0, each with an abstract origin of its
// own; the origins share a declaration of `attributes` attributes of no
// bytes (DW_FORM_flag_present) and no name, so each name asked for looks
// through all of them.
inline std::string wide_origins_assembly(std::uint64_t inlines, std::uint64_t attributes)
{
    std::ostringstream text;
    text << one_byte_functions(1) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x1d, 0, 0x11, 0x01, 0x12, 0x06, 0x31, 0x13, 0, 0
    .byte 4, 0x2e, 0
    .rept )" << attributes
         << R"(
    .byte 0x3c, 0x19
    .endr
    .byte 0, 0
    .byte 0
)" << unit_header_4
         << R"(
    .byte 1
    .asciz "origins.c"
    .long .Lline
    .quad s0
    .long 1
    .byte 2
    .asciz "s0"
    .quad s0
    .long 1
)";
    for (std::uint64_t k = 0; k < inlines; ++k) {
        text << "    .byte 3\n    .quad s0\n    .long 1\n    .long .Lorigin" << k << " - .Lcu\n";
    }
    text << "    .byte 0\n";
    for (std::uint64_t k = 0; k < inlines; ++k) {
        text << ".Lorigin" << k << ":\n    .byte 4\n";
    }
    text << R"(    .byte 0
.Lcu_end:
)" << line_table(1);
    return text.str();
}

// `inlines` inlined subroutines in s0, each of an abstract subprogram of its
// own named (DW_FORM_strp) from 8·k bytes into one string of `length` bytes,
// whose every 8 bytes are a number of their own: each name a distinct tail,
// whose first bytes differ too.
inline std::string inline_names_of_one_string_assembly(std::uint64_t inlines, std::uint64_t length)
{
    std::ostringstream text;
    text << one_byte_functions(1) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x1d, 0, 0x31, 0x13, 0, 0
    .byte 4, 0x2e, 0, 0x03, 0x0e, 0, 0
    .byte 0
    .section .debug_str,"MS",@progbits,1
.Lstring:
    .ascii ")";
    char number[24];
    for (std::uint64_t i = 0; i < length / 8; ++i) {
        std::snprintf(number, sizeof number, "%08llu", static_cast<unsigned long long>(i));
        text << number;
    }
    text << "\"\n    .byte 0\n" << unit_header_4 << R"(
    .byte 1
    .asciz "tails.c"
    .quad s0
    .long 1
    .byte 2
    .asciz "s0"
    .quad s0
    .long 1
)";
    for (std::uint64_t k = 0; k < inlines; ++k) {
        text << "    .byte 3\n    .long .Lorigin" << k << " - .Lcu\n";
    }
    text << "    .byte 0\n";
    for (std::uint64_t k = 0; k < inlines; ++k) {
        text << ".Lorigin" << k << ":\n    .byte 4\n    .long .Lstring + " << 8 * k << "\n";
    }
    text << "    .byte 0\n.Lcu_end:\n";
    return text.str();
}

// `depth` subprograms, each nested in the one before, subprogram k over the
// one-byte functions s<k> to the last; in each, before the next, an inlined
// subroutine "n" over its first function alone, called from line 7 of the
// unit's one file.
inline std::string nested_subprograms_assembly(std::uint64_t depth)
{
    std::ostringstream text;
    text << one_byte_functions(depth) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x1d, 0, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0x58, 0x0b, 0x59, 0x0b, 0, 0
    .byte 0
)" << unit_header_4
         << R"(
    .byte 1
    .asciz "nested.c"
    .long .Lline
    .quad s0
    .long )" << depth
         << "\n";
    for (std::uint64_t k = 0; k < depth; ++k) {
        text << "    .byte 2\n    .asciz \"s" << k << "\"\n    .quad s" << k << "\n    .long " << depth - k
             << "\n    .byte 3\n    .asciz \"n\"\n    .quad s" << k << "\n    .long 1\n    .byte 1, 7\n";
    }
    text << "    .fill " << depth << R"(, 1, 0
    .byte 0
.Lcu_end:
)" << line_table(depth);
    return text.str();
}

// `functions` one-byte functions in a unit whose subprograms and inlined
// subroutines give no range: `entries` inlined subroutines nested right in
// the unit, each with a length but no start (DWARF 4); or a subprogram
// without a start holding `entries` inlined subroutines that name a list of
// a .debug_rnglists the image lacks (DWARF 5).
enum class unranged_t {
    nested_lengths_4,
    missing_lists_5,
};
inline std::string unranged_subroutines_assembly(unranged_t kind, std::uint64_t functions, std::uint64_t entries)
{
    const bool nested = kind == unranged_t::nested_lengths_4;
    std::ostringstream text;
    text << one_byte_functions(functions) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x12, 0x06, 0, 0
    .byte 3, 0x1d, 1, 0x03, 0x08, 0x12, 0x06, 0x59, 0x0b, 0, 0
    .byte 4, 0x1d, 0, 0x03, 0x08, 0x55, 0x17, 0, 0
    .byte 0
)" << (nested ? unit_header_4 : unit_header_5)
         << R"(
    .byte 1
    .asciz "unranged.c"
    .long .Lline
    .quad s0
    .long )" << functions
         << "\n";
    if (nested) {
        text << "    .rept " << entries << "\n    .byte 3\n    .asciz \"n\"\n    .long " << functions
             << "\n    .byte 7\n    .endr\n    .fill " << entries << ", 1, 0\n";
    } else {
        text << "    .byte 2\n    .asciz \"whole\"\n    .long " << functions << "\n    .rept " << entries
             << "\n    .byte 4\n    .asciz \"n\"\n    .long 12\n    .endr\n    .byte 0\n";
    }
    text << "    .byte 0\n.Lcu_end:\n" << line_table(functions);
    return text.str();
}

// Entries that all name one range list of `length` one-byte ranges from s0
// on: inlined subroutines in s0's subprogram (a DWARF 5 or a DWARF 4 list),
// or subprograms of the unit; or inlined subroutines without ranges that
// take those of their abstract origin, which has the list (their
// declaration has no ranges). Or inlined subroutines each naming its own
// place in one DWARF 4 list that the section's end cuts short: entry i
// starts at the list's i-th pair. Or inlined subroutines of a DWARF 4 unit
// naming a list of one range at offset 0, while the unit entry's
// DW_AT_rnglists_base points at the long list (LLVM adds it). Or inlined
// subroutines naming a list of `length` base-address selections (DWARF 4
// and 5). Or inlined subroutines of a DWARF 4 unit whose DW_AT_ranges is a
// DW_FORM_data1 constant of 0, the long list at offset 0 of .debug_ranges.
// s0 has a line row.
enum class list_users_t {
    inlines_5,
    inlines_4,
    subprograms_5,
    borrowing_inlines_5,
    cut_short_inlines_4,
    based_inlines_4,
    selection_inlines_4,
    selection_inlines_5,
    constant_inlines_4
};

inline std::string shared_list_assembly(list_users_t kind, std::uint64_t users, std::uint64_t length)
{
    const bool version_5 = kind != list_users_t::inlines_4 && kind != list_users_t::cut_short_inlines_4 &&
                           kind != list_users_t::based_inlines_4 && kind != list_users_t::selection_inlines_4 &&
                           kind != list_users_t::constant_inlines_4;
    const bool based = kind == list_users_t::based_inlines_4;
    const bool constant = kind == list_users_t::constant_inlines_4;
    std::ostringstream text;
    text << one_byte_functions(1) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06)"
         << (based ? ", 0x74, 0x17" : "") << R"(, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, )" << (kind == list_users_t::subprograms_5 ? "0x2e" : "0x1d")
         << (kind == list_users_t::borrowing_inlines_5 ? ", 0, 0x47, 0x13, 0x31, 0x13, 0, 0"
             : constant                               ? ", 0, 0x55, 0x0b, 0, 0"
                                                      : ", 0, 0x55, 0x17, 0, 0")
         << R"(
    .byte 4, 0x2e, 0, 0x03, 0x08, 0, 0
    .byte 5, 0x2e, 0, 0x55, 0x17, 0, 0
    .byte 0
)" << (version_5 ? unit_header_5 : unit_header_4)
         << R"(
    .byte 1
    .asciz "shared.c"
    .long .Lline
    .quad s0
    .long 1
)" << (based ? "    .long .Llist\n" : "")
         << R"(    .byte 2
    .asciz "s0"
    .quad s0
    .long 1
)";
    const auto users_text = [&] {
        if (kind == list_users_t::cut_short_inlines_4) {
            for (std::uint64_t i = 0; i < users; ++i) {
                text << "    .byte 3\n    .long .Llist + " << 16 * (i % length) << "\n";
            }
            return;
        }
        text << "    .rept " << users << "\n    .byte 3\n";
        text << (kind == list_users_t::borrowing_inlines_5 ? "    .long .Ldeclaration - .Lcu, .Lorigin - .Lcu\n"
                 : based                                   ? "    .long 0\n"
                 : constant                                ? "    .byte 0\n"
                                                           : "    .long .Llist\n");
        text << "    .endr\n";
    };
    if (kind != list_users_t::subprograms_5) {
        users_text();
    }
    text << "    .byte 0\n";
    if (kind == list_users_t::subprograms_5) {
        users_text();
    }
    if (kind == list_users_t::borrowing_inlines_5) {
        text << ".Ldeclaration:\n    .byte 4\n    .asciz \"declared\"\n.Lorigin:\n    .byte 5\n    .long .Llist\n";
    }
    text << "    .byte 0\n.Lcu_end:\n";
    if (kind == list_users_t::selection_inlines_5) {
        text << "    .section .debug_rnglists,\"\",@progbits\n    .long .Lrnglists_end - .Lrnglists_start\n"
                ".Lrnglists_start:\n    .short 5\n    .byte 8, 0\n    .long 0\n.Llist:\n    .rept "
             << length << "\n    .byte 5\n    .quad s0\n    .endr\n    .byte 0\n.Lrnglists_end:\n";
    } else if (version_5) {
        text << one_byte_rnglist(length);
    } else if (kind == list_users_t::selection_inlines_4) {
        text << "    .section .debug_ranges,\"\",@progbits\n.Llist:\n    .rept " << length
             << "\n    .quad -1, s0\n    .endr\n    .quad 0, 0\n";
    } else {
        // Addresses relative to the unit's base, s0.
        text << "    .section .debug_ranges,\"\",@progbits\n";
        if (based) {
            text << "    .quad 0, 1\n    .quad 0, 0\n";
        }
        text << ".Llist:\n";
        for (std::uint64_t i = 0; i < length; ++i) {
            text << "    .quad " << 2 * i << ", " << 2 * i + 1 << "\n";
        }
        if (kind != list_users_t::cut_short_inlines_4) {
            text << "    .quad 0, 0\n";
        }
    }
    text << line_table(1);
    return text.str();
}

// `entries` entries without children in s0's subprogram, each of one byte:
// the code of a declaration of `attributes` attributes of no bytes
// (DW_FORM_flag_present).
inline std::string wide_declaration_assembly(std::uint64_t entries, std::uint64_t attributes)
{
    std::ostringstream text;
    text << one_byte_functions(1) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x34, 0
    .rept )" << attributes
         << R"(
    .byte 0x3f, 0x19
    .endr
    .byte 0, 0
    .byte 0
)" << unit_header_4
         << R"(
    .byte 1
    .asciz "wide.c"
    .long .Lline
    .quad s0
    .long 1
    .byte 2
    .asciz "s0"
    .quad s0
    .long 1
    .fill )" << entries
         << R"(, 1, 3
    .byte 0
    .byte 0
.Lcu_end:
)" << line_table(1);
    return text.str();
}

// Inlined subroutines in s0's subprogram that all read one list of `length`
// one-byte ranges from s0 on, where a count of the lists they name would
// place them elsewhere: a low and high pc that LLVM does not take (a
// tombstone low pc, a low pc that is a constant, a high pc that is a
// signed constant) beside a DW_AT_ranges of the list (DWARF 4); a
// DW_FORM_rnglistx index in a DWARF 4 unit with DW_AT_rnglists_base,
// whose base LLVM adds twice (once read, the offset leads to a list of no
// range, twice to the long one); or an empty list of their own, which makes
// them take the ranges of the declaration they complete, or, that having
// none, of their abstract origin (DWARF 5). s0 has a line row.
enum class misplaced_list_t {
    tombstone_low_pc,
    constant_low_pc,
    signed_high_pc,
    index_past_base_twice,
    empty_list_borrowing,
    empty_list_borrowing_from_origin,
};

inline std::string misplaced_list_assembly(misplaced_list_t kind, std::uint64_t users, std::uint64_t length)
{
    const bool from_origin = kind == misplaced_list_t::empty_list_borrowing_from_origin;
    const bool version_5 = kind == misplaced_list_t::empty_list_borrowing || from_origin;
    const bool indexed = kind == misplaced_list_t::index_past_base_twice;
    const char* user_declaration = nullptr;
    const char* user_values = nullptr;
    switch (kind) {
    case misplaced_list_t::tombstone_low_pc:
        user_declaration = "0x11, 0x01, 0x12, 0x06, 0x55, 0x17";
        user_values = "    .quad -1\n    .long 1\n    .long .Llist\n";
        break;
    case misplaced_list_t::constant_low_pc:
        user_declaration = "0x11, 0x07, 0x12, 0x06, 0x55, 0x17";
        user_values = "    .quad s0\n    .long 1\n    .long .Llist\n";
        break;
    case misplaced_list_t::signed_high_pc:
        user_declaration = "0x11, 0x01, 0x12, 0x0d, 0x55, 0x17";
        user_values = "    .quad s0\n    .sleb128 1\n    .long .Llist\n";
        break;
    case misplaced_list_t::index_past_base_twice:
        user_declaration = "0x55, 0x23";
        user_values = "    .uleb128 0\n";
        break;
    case misplaced_list_t::empty_list_borrowing:
        user_declaration = "0x55, 0x17, 0x47, 0x13";
        user_values = "    .long .Lempty\n    .long .Ldeclaration - .Lcu\n";
        break;
    case misplaced_list_t::empty_list_borrowing_from_origin:
        user_declaration = "0x55, 0x17, 0x47, 0x13, 0x31, 0x13";
        user_values = "    .long .Lempty\n    .long .Ldeclaration - .Lcu\n    .long .Lorigin - .Lcu\n";
        break;
    }
    std::ostringstream text;
    text << one_byte_functions(1) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06)"
         << (indexed ? ", 0x74, 0x17" : "") << R"(, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x1d, 0, )" << user_declaration << R"(, 0, 0
    .byte 4, 0x2e, 0, 0x03, 0x08, 0, 0
    .byte 5, 0x2e, 0, 0x03, 0x08, 0x55, 0x17, 0, 0
    .byte 0
)" << (version_5 ? unit_header_5 : unit_header_4)
         << R"(
    .byte 1
    .asciz "misplaced.c"
    .long .Lline
    .quad s0
    .long 1
)" << (indexed ? "    .long 16\n" : "")
         << R"(    .byte 2
    .asciz "s0"
    .quad s0
    .long 1
    .rept )" << users << "\n    .byte 3\n" << user_values << R"(    .endr
    .byte 0
)";
    if (from_origin) {
        text << ".Ldeclaration:\n    .byte 4\n    .asciz \"declared\"\n"
                ".Lorigin:\n    .byte 5\n    .asciz \"origin\"\n    .long .Llist\n";
    } else if (version_5) {
        text << ".Ldeclaration:\n    .byte 5\n    .asciz \"declared\"\n    .long .Llist\n";
    }
    text << "    .byte 0\n.Lcu_end:\n";
    if (version_5) {
        text << one_byte_rnglist(length) << "    .section .debug_rnglists,\"\",@progbits\n.Lempty:\n    .byte 0\n";
    } else {
        // Addresses relative to the unit's base, s0. An index reads its
        // offset at the base (16), 0, and the list past the base twice.
        text << "    .section .debug_ranges,\"\",@progbits\n";
        if (indexed) {
            text << "    .quad 0, 0\n    .long 0, 0\n    .quad 0\n";
        }
        text << ".Llist:\n";
        for (std::uint64_t i = 0; i < length; ++i) {
            text << "    .quad " << 2 * i << ", " << 2 * i + 1 << "\n";
        }
        text << "    .quad 0, 0\n";
    }
    text << line_table(1);
    return text.str();
}

// `functions` one-byte functions in a unit whose unit entry is itself a
// subprogram over all of them, holding one inlined subroutine over them
// too: its ranges are the unit's extent, and its subprogram's.
inline std::string subprogram_unit_assembly(std::uint64_t functions)
{
    std::ostringstream text;
    text << one_byte_functions(functions) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x2e, 1, 0x03, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x1d, 0, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 0
)" << unit_header_4
         << R"(
    .byte 1
    .asciz "unit"
    .long .Lline
    .quad s0
    .long )" << functions
         << R"(
    .byte 3
    .asciz "n"
    .quad s0
    .long )" << functions
         << R"(
    .byte 0
.Lcu_end:
)" << line_table(functions);
    return text.str();
}

// How the functions of the two units of alternating_units_assembly find
// their unit.
enum class unit_finding_t {
    // .debug_aranges sets, the even functions in one unit and the odd in
    // the other; no subprogram describes them.
    address_sets,
    // Each function a subprogram of the first unit, whose unit entry has no
    // ranges; the second unit's entry claims all the functions by its own
    // low and high pc, so each function's outermost frame finds that one.
    subprograms_and_unit_ranges,
};

// `functions` one-byte functions between two units whose unit entries each
// hold `attributes` attributes of no bytes (DW_FORM_flag_present), and
// neither a line table nor a compilation directory: LLVM looks through all
// of them for either. Consecutive functions lie in different units.
inline std::string alternating_units_assembly(unit_finding_t finding, std::uint64_t functions,
                                              std::uint64_t attributes)
{
    const bool address_sets = finding == unit_finding_t::address_sets;
    std::ostringstream text;
    text << one_byte_functions(functions) << R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1
    .rept )" << attributes
         << R"(
    .byte 0x3c, 0x19
    .endr
    .byte 0x03, 0x08, 0, 0
    .byte 2, 0x11, 0
    .rept )" << attributes
         << R"(
    .byte 0x3c, 0x19
    .endr
    .byte 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x2e, 0, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 0
    .section .debug_info,"",@progbits
.Lfirst:
    .long .Lfirst_end - .Lfirst_start
.Lfirst_start:
    .short 4
    .long 0
    .byte 8
    .byte 1
    .asciz "first.c"
)";
    if (!address_sets) {
        for (std::uint64_t i = 0; i < functions; ++i) {
            text << "    .byte 3\n    .asciz \"s" << i << "\"\n    .quad s" << i << "\n    .long 1\n";
        }
    }
    text << R"(    .byte 0
.Lfirst_end:
.Lsecond:
    .long .Lsecond_end - .Lsecond_start
.Lsecond_start:
    .short 4
    .long 0
    .byte 8
    .byte 2
    .asciz "second.c"
    .quad s0
    .long )" << (address_sets ? 0 : functions)
         << R"(
.Lsecond_end:
)";
    if (address_sets) {
        for (const char* unit : {".Lfirst", ".Lsecond"}) {
            const std::uint64_t first = unit == std::string_view(".Lfirst") ? 0 : 1;
            text << R"(
    .section .debug_aranges,"",@progbits
    .long 1f - 0f
0:
    .short 2
    .long )" << unit
                 << R"(
    .byte 8, 0
    .long 0
)";
            for (std::uint64_t i = first; i < functions; i += 2) {
                text << "    .quad s" << i << ", 1\n";
            }
            text << "    .quad 0, 0\n1:\n";
        }
    }
    return text.str();
}

} // namespace vantor::elfdwarf::testing
