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
};

// The counts of the calling thread, which processes an image from start to
// end. Never reset by the library.
extraction_costs_t& extraction_costs() noexcept;

} // namespace vantor::elfdwarf::detail
