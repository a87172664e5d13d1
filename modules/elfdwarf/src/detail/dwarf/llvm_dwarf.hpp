#pragma once

// What the DWARF reader's own sources share: LLVM's DWARF readers, which
// only the sources of this folder include.

#include <cstdint>
#include <memory>
#include <optional>

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDataExtractor.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFFormValue.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>

#include "../llvm_extraction.hpp"
#include "image_dwarf.hpp"
#include "elfdwarf/detail/frame_screen.hpp"

namespace vantor::elfdwarf::detail {

struct dwarf_file_t::state_t {
    std::unique_ptr<llvm::DWARFContext> context;
};

// The line-table handle is LLVM's table itself, seen through a type of ours.
inline const llvm::DWARFDebugLine::LineTable& llvm_table(const dwarf_line_table_t& table)
{
    return reinterpret_cast<const llvm::DWARFDebugLine::LineTable&>(table);
}
inline const dwarf_line_table_t* table_handle(const llvm::DWARFDebugLine::LineTable* table)
{
    return reinterpret_cast<const dwarf_line_table_t*>(table);
}

// The frame section as the reader will read it: `data` is made as the DWARF
// context makes it for the reader (relocated, in the object's byte order).
frame_refusal_t screen_frame_section(const llvm::DWARFDataExtractor& data, frame_section_t kind);

inline constexpr const char* unsupported_form_message = "unsupported DWARF form";

// A unit of types, which no address leads to.
inline bool is_type_unit(const llvm::DWARFUnit& unit)
{
    return unit.getUnitType() == llvm::dwarf::DW_UT_type || unit.getUnitType() == llvm::dwarf::DW_UT_split_type;
}

// Where LLVM's range reader reads the range list of a DW_AT_ranges value
// that LLVM's value reader read for `unit`: not known when the form gives no
// offset (LLVM reads one it does not have); no offset when LLVM reads no
// list (an index past the unit's offsets).
struct range_list_place_t {
    bool known = true;
    std::optional<std::uint64_t> offset;
};
range_list_place_t range_list_place(llvm::DWARFUnit& unit, const llvm::DWARFFormValue& ranges);

// The range-list entries LLVM reads for such a value, whatever their kind:
// base selections, the list's end, and what a reader reads before it fails
// all count, as LLVM builds each of them again on every read.
inline constexpr std::uint64_t unknown_range_list_entries = ~std::uint64_t{0} / 4;
std::uint64_t range_list_entries(llvm::DWARFUnit& unit, const llvm::DWARFFormValue& ranges);

// Whether LLVM takes these low and high pc values (read for `unit`) as an
// entry's one range: a low pc in an address form that resolves and is not
// the unit's tombstone, and a high pc that is an address or an unsigned
// constant. Otherwise LLVM reads the entry's DW_AT_ranges instead.
bool low_and_high_pc_read(llvm::DWARFUnit& unit, const std::optional<llvm::DWARFFormValue>& low_pc,
                          const std::optional<llvm::DWARFFormValue>& high_pc);

} // namespace vantor::elfdwarf::detail
