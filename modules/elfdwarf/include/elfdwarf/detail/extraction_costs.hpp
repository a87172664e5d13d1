#pragma once

// Work done while an image is read, counted where a shape of DWARF could
// make it grow faster than the image: the tests of such shapes check these
// counts, which a clock cannot show reliably.

#include <cstdint>

namespace vantor::elfdwarf::detail {

struct extraction_costs_t {
    // Abstract-origin and declaration links followed to find an entry's
    // names.
    std::uint64_t reference_steps = 0;
    // Intervals inserted into or moved between the coverages of an inline
    // tree's nodes.
    std::uint64_t coverage_steps = 0;
    // Entries looked at to find a function's subprogram and the inlined
    // subroutines below it.
    std::uint64_t entries_visited = 0;
    // Address ranges kept in the nodes of inline trees.
    std::uint64_t inline_ranges_kept = 0;
    // Frame records looked at to partition them against the functions.
    std::uint64_t frame_records_walked = 0;
    // Walks of a unit's entries that LLVM makes to map its subroutines'
    // addresses, asked for by a function's look-up: LLVM walks again on
    // each look-up while the map holds no range.
    std::uint64_t address_map_walks = 0;
    // The work the DWARF screen's budget counted, in its units, and the
    // budget it had: the units of entries and attributes, of code
    // comparisons, and of range-list entries claimed.
    std::uint64_t screened_attribute_visits = 0;
    std::uint64_t screened_code_comparisons = 0;
    std::uint64_t screened_range_claims = 0;
    std::uint64_t screen_budget = 0;
    // The meter's figures of every image read (work_meter_t), summed.
    std::uint64_t predicted_range_entries = 0;
    std::uint64_t range_entries_read = 0;
    std::uint64_t predicted_entry_visits = 0;
    std::uint64_t entry_visits = 0;
    std::uint64_t predicted_attribute_reads = 0;
    std::uint64_t attribute_reads = 0;
    // Bytes of inline names read whole to tell names of one start and size
    // apart.
    std::uint64_t inline_name_bytes_read = 0;
};

// The work an image's extraction asks of LLVM, beside what the DWARF screen
// predicted of it before anything was read: range-list entries read (for
// the extraction's own reads and LLVM's address maps), entries visited
// with the attributes of their declarations (counted only in a build that
// checks the meter), and the attributes that every look-up reads of the
// entries' declarations, the extraction's own and LLVM's. The screen counts each entry
// and each use of a list once; the extraction reads them a fixed number of
// times by design (below), so the prediction is the screen's count times
// that number. Line tables are screened, not counted: what finds them is a
// look-up, counted as any other.
struct work_meter_t {
    // An entry's ranges are read for the unit's address map (by LLVM as it
    // builds it, and once more to learn whether it holds any range when
    // LLVM finds nothing in it), by the
    // function or inline tree that holds the entry, and, for a unit entry,
    // for the unit's extent: a unit entry that is itself a subprogram is
    // read all four ways.
    static constexpr std::uint64_t range_reads_per_claim = 4;
    // An entry is visited by LLVM's extraction of the unit, the subprogram
    // index, the address map (LLVM's and the look for a range), the inline
    // tree that holds it, the walk up from an entry an address names, and
    // up to four times along other entries' links to a name, a declaration
    // line, or borrowed ranges.
    static constexpr std::uint64_t visits_per_entry = 10;
    // A look-up reads at most twice an entry's attributes (a search of its
    // declaration, then a step over the values before the one it takes),
    // and an entry is asked at most 65 times. 36 by the look-ups made for
    // functions: as an inlined subroutine of a tree, its call site (2), the
    // entries whose ranges it borrows (2), its linkage and short names (4
    // and 3: the attributes, then its two links); as the outermost or
    // called entry of a function's frame, its declaration line (3) and call
    // site (2); as an entry another links to, for each of the three linked
    // attributes (4, 3, 3) once by the short walks and once by the walk
    // that keeps answers. 3 as a unit entry: its line table's offset (ours,
    // then LLVM's) and compilation directory, once for the extraction. 2 as
    // a subprogram indexed by its low and high pc. 12 by reads of its ranges
    // (low pc, high pc, ranges: 3 each): as a subprogram, an inlined
    // subroutine, an entry another borrows from, and to learn whether its
    // unit's map holds a range. 12 by LLVM's own reads of its ranges, each
    // charged as ours and then LLVM's: for its unit's address map and, as a
    // unit entry, for the unit's extent.
    static constexpr std::uint64_t attribute_reads_per_entry = 2 * (36 + 3 + 2 + 12 + 12);

    std::uint64_t predicted_range_entries = 0;
    std::uint64_t range_entries_read = 0;
    std::uint64_t predicted_entry_visits = 0;
    std::uint64_t entry_visits = 0;
    std::uint64_t predicted_attribute_reads = 0;
    std::uint64_t attribute_reads = 0;

    // In a build with the meter's check (the fuzz build and one test
    // build), work above the prediction ends the process with both
    // figures: the screen missed a shape, and every such gap is a finding.
    // Elsewhere nothing happens here; the extraction's budgets bound it.
    void check() const noexcept;
};

// Whether this build checks the meter.
bool work_meter_checks() noexcept;

// The counts of the calling thread, which processes an image from start to
// end. Never reset by the library.
extraction_costs_t& extraction_costs() noexcept;

} // namespace vantor::elfdwarf::detail
