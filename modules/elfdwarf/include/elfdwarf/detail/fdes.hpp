#pragma once

// Frame description records: for each function-sized range of code, the rows
// that say where the canonical frame address, the frame pointer and the
// return address are, from a given offset on. How they are read from the
// CFI is fdes_llvm; what follows is the part that needs no DWARF library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analysis/images/image_metadata.hpp"

namespace vantor::elfdwarf::detail {

using analysis::images::basic_architecture_t;
using analysis::images::frame_location_t;

struct fde_row_t {
    std::uint64_t address_offset = 0; // from the record's start
    frame_location_t frame_pointer;
    frame_location_t return_address;
    frame_location_t cfa;

    friend bool operator==(const fde_row_t&, const fde_row_t&) = default;
};

struct fde_record_t {
    std::vector<fde_row_t> rows; // ascending by address_offset
    std::uint64_t start = 0;
    std::uint64_t size = 0; // 0: emptied
    std::int32_t stack_frame_size = 0;

    [[nodiscard]] std::uint64_t end() const noexcept { return start + size; }
};

// An unwind rule as the CFI evaluator gives it, in the kinds that matter here.
struct unwind_rule_t {
    enum class kind_t : std::uint8_t {
        unspecified,
        undefined,
        same,
        cfa_plus_offset,
        reg_plus_offset,
        dwarf_expression,
        constant,
    };
    kind_t kind = kind_t::unspecified;
    std::uint32_t register_number = 0;
    std::int32_t offset = 0;
    bool dereference = false;

    // Undefined, an offset, an expression or a constant: a rule that says
    // something; unspecified and same-value leave the value in its register.
    [[nodiscard]] bool has_rule() const noexcept { return kind != kind_t::unspecified && kind != kind_t::same; }
};

// The architecture's registers for the frame pointer and the return address,
// and their standard frame-record slots.
struct frame_registers_t {
    std::uint32_t frame_pointer = 0;
    std::int32_t frame_pointer_slot = 0;
    std::uint32_t return_address = 0;
    std::int32_t return_address_slot = 0;
};
// None for an architecture without rows.
std::optional<frame_registers_t> frame_registers(basic_architecture_t architecture);

// Where a register's caller value is, given the CFA rule and the register's
// rule (none when the row has no entry for it).
frame_location_t frame_location_from_rule(const unwind_rule_t& cfa, const std::optional<unwind_rule_t>& rule,
                                          std::int32_t standard_slot);
frame_location_t cfa_location(const unwind_rule_t& cfa);

// Sorts the records of both frame sections (stable: .debug_frame first),
// keeps one of identical neighbours, and empties every record that starts
// inside an earlier one.
void resolve_fde_list(std::vector<fde_record_t>& records);

struct fde_partition_t {
    std::span<const fde_record_t> rest;     // for the next symbol
    const fde_record_t* covering = nullptr; // the record containing the symbol's address
    std::span<const fde_record_t> gap;      // between the previous symbol and this one
};

// Partitions the records left by the previous symbol against a symbol at
// symbol_address, the previous one having ended at from_address. Emptied
// records decide nothing; those met before the walk stops are passed with
// the others, so the rest starts at the first record the walk did not reach
// and no record is walked again for a later symbol.
fde_partition_t resolve_fde_overlaps(std::span<const fde_record_t> records, std::uint64_t from_address,
                                     std::uint64_t symbol_address);

struct fde_row_cursor_t {
    const fde_row_t* current = nullptr;
    std::size_t left = 0;
};

// The row in force at `offset` (asked in ascending order), none at or past
// `limit` or before the first row.
const fde_row_t* find_fde_row(std::uint64_t offset, std::uint64_t limit, fde_row_cursor_t& cursor);

} // namespace vantor::elfdwarf::detail
