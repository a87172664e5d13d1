#pragma once

// DWARF attribute forms come from the input: an abbreviation table or a
// DWARF 5 line-table header names the form of every value that follows.
// LLVM's value reader handles the forms it knows and jumps astray on any
// other, so the forms are checked here, before LLVM reads a value.

#include <cstdint>

#include "core/span_utils.hpp"

namespace vantor::elfdwarf::detail {

// A form whose values LLVM reads. DW_FORM_indirect is refused: the real
// form would come from each value's own bytes.
bool is_readable_form(std::uint64_t form) noexcept;

// The abbreviation table that starts at `offset` of .debug_abbrev uses only
// readable forms (a table that ends early is left to the reader).
bool abbreviation_table_is_readable(byte_span_t section, std::uint64_t offset);

// The entry formats of the line-table header at `offset` of .debug_line
// (DWARF 5 only; older headers name no forms) are readable.
bool line_table_header_is_readable(byte_span_t section, std::uint64_t offset);

} // namespace vantor::elfdwarf::detail
