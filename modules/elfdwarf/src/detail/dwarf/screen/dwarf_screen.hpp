#pragma once

// The screens: what LLVM may read of a file's DWARF, decided before it reads
// any of it. Screening ends here; extraction reads only the view it gives.
//
// Interface. The extractor calls screen_dwarf once per image with the
// context of the file the DWARF is read from and that file's size; it gets
// back the context to read (a view of the file's sections in which refused
// units are hidden whole, units over the budget read as their unit entry
// alone, and refused line tables are not named), the refusals to warn of,
// in unit order, and the deepest nesting of the entries LLVM may read. Each unit section is walked once by
// one reader with LLVM's semantics (unit_entries.cpp: byte order, DWARF32
// and DWARF64 sizes, DataExtractor's reads past the end, LEB128 overflow),
// which gives one summary per unit (unit_entries_t); one budget per image,
// in units of LLVM's work per input byte, decides from the summaries and
// the ranges the units claim (range_claims.cpp, counted from what the walk
// kept of the entries that claim them) which units LLVM sees whole. Line
// tables are screened by screen_relocated_line_table (line_tables.cpp), as
// the context reads them. The view's edits keep every byte LLVM reads at its
// offset and are walked again before it is handed out (dwarf_view.cpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDataExtractor.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>

#include "../llvm_dwarf.hpp"
#include "elfdwarf/detail/dwarf_forms.hpp"

namespace vantor::elfdwarf::detail {

// The work that the shape of an image's DWARF can multiply, counted by the
// screen in one unit per unit's summary and budgeted at a fixed number per
// byte of the file the DWARF is read from:
// - an entry, and each attribute of its declaration (LLVM steps through
//   them to extract the entry, and on each look-up of a value): 1;
// - a declaration compared with an entry's code to find its own (a table
//   out of order is searched from its start): 1;
// - an entry of a range list, whatever its kind, on each use of the list
//   (LLVM builds the whole list again each time), or a low and high pc:
//   work_per_claimed_range.
// Real compilers' output stays far below: C++ libraries built by gcc 12
// and clang 19 with -O2 -g (DWARF 4 and 5) cost 0.13 to 0.15 in entries and
// attributes per byte, no code searches (their tables are numbered 1, 2,
// 3...), and claim one range-list entry per 170 to 510 bytes: 1.1 to 3.1
// units of work per byte in all. Ranges claimed alone were measured at one
// per 53 to 170 bytes for a 29-unit C++ library, one per 90 to 110 for
// glibc's compressed debug files, one per 900 for small programs. At the
// budget, what the work costs (LLVM's extraction and look-ups, its address
// map, the inline trees and their records) stays within a few seconds and
// a few hundred bytes per byte of the file in the fuzz build.
inline constexpr std::uint64_t dwarf_work_per_input_byte = 64;
inline constexpr std::uint64_t work_per_claimed_range = 8 * dwarf_work_per_input_byte;
inline constexpr const char* code_search_message =
    "DWARF entries coded out of order, more than the image affords to search";

// Counts the address ranges a unit's entries claim, from what the walk of
// its entries kept (`claims`), in entry order, each use of a range list
// counted with every entry of the list: none when an entry takes its
// ranges from one the count cannot read, or once the count passes `limit`.
// Units are counted in section order; lists met lately are read once.
using range_claims_counter_t = std::function<std::optional<std::uint64_t>(
    llvm::DWARFUnit& unit, const unit_claims_t& claims, std::uint64_t limit)>;
range_claims_counter_t make_range_claims_counter();

// The line table at `offset` of the data's section as LLVM parses it for a
// unit of `unit_address_size`; `data` is made as the context makes it for
// the line-table reader (relocated, in the object's byte order).
line_table_refusal_t screen_relocated_line_table(const llvm::DWARFDataExtractor& data, std::uint64_t offset,
                                                 std::uint8_t unit_address_size);

// A file's DWARF as LLVM may read it. A unit section is cut before the
// first unit whose length leads back or past the section; a unit that LLVM
// cannot read (its abbreviations name a form it cannot size, its entries'
// values run past the section, it has no unit entry) is hidden whole: its
// bytes join the unit before it in its section, so that LLVM lists no unit
// there, finds none of its entries by a reference nor its signature, no set
// of .debug_aranges names it, and every other unit and entry keeps its
// offset. The first unit of a section (or one whose unit before cannot
// grow by it) reads instead as a unit entry without attributes or
// children. A line table LLVM cannot parse is hidden from its unit; and a
// split unit's skeleton no longer names its split
// object, so that no file the image names is ever opened. Each of these is
// a warning (the refusals, in unit order). The deepest nesting of the
// entries is measured over their flat lists before anything walks them
// (LLVM's own walks recurse once per level).
struct screened_dwarf_t {
    std::unique_ptr<llvm::DWARFContext> owned; // none: the file's own context is the view
    llvm::DWARFContext* context = nullptr;
    std::vector<const char*> refusals;
    std::uint64_t deepest_nesting = 0;
    // What the screen counted of the units LLVM reads, for the meter: the
    // ranges their entries claim (each use of a list with all its entries),
    // and their entries with their attributes. A unit over the budget
    // counts its unit entry, which LLVM still reads.
    std::uint64_t range_claims = 0;
    std::uint64_t attribute_visits = 0;
};

// The range-list entries the extraction may read for the image, per range
// the screen lets its entries claim.
inline constexpr std::uint64_t range_entries_per_claim = work_meter_t::range_reads_per_claim;
// `file_context` must outlive the result. LLVM reads no entry of a unit
// that the screen has not walked first. The work LLVM will do on the
// units' entries is budgeted by `input_bytes`, the size of the file the
// DWARF is read from (see dwarf_work_per_input_byte): from the unit that
// passes the budget on, LLVM sees the units' unit entries alone, so they
// give no inline frames, but their lines and the image's symbols stay.
screened_dwarf_t screen_dwarf(llvm::DWARFContext& file_context, dwarf_diagnostics_t& diagnostics,
                              std::uint64_t input_bytes);

} // namespace vantor::elfdwarf::detail
