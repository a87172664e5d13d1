#pragma once

// DWARF attribute forms come from the input: an abbreviation table or a
// DWARF 5 line-table header names the form of every value that follows.
// LLVM's value reader handles the forms it knows and jumps astray on any
// other, so the forms are checked here, before LLVM reads a value.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/span_utils.hpp"

namespace vantor::elfdwarf::detail {

// A form whose values LLVM reads. DW_FORM_indirect is refused: the real
// form would come from each value's own bytes.
bool is_readable_form(std::uint64_t form) noexcept;

// The abbreviation table that starts at `offset` of .debug_abbrev uses only
// readable forms (a table that ends early is left to the reader).
bool abbreviation_table_is_readable(byte_span_t section, std::uint64_t offset);

// Where a unit's entries lie and how its values are sized.
struct unit_layout_t {
    byte_span_t section; // the unit's .debug_info
    std::uint64_t entries_offset = 0;
    std::uint64_t end_offset = 0; // where the next unit starts
    std::uint64_t abbreviation_offset = 0;
    std::uint64_t version = 0;
    std::uint64_t address_size = 0;
    std::uint64_t offset_size = 0;
};

// How a value of a readable form is laid out: a fixed number of bytes, a
// LEB128 number, a NUL-terminated string, or a block after a length.
struct value_layout_t {
    enum class kind_t : std::uint8_t {
        fixed,
        leb128,
        string,
        block, // a length of `length_size` bytes (0: a LEB128 length), then that many bytes
    };
    kind_t kind = kind_t::fixed;
    std::uint64_t size = 0; // fixed: the bytes; block: the length's bytes
};

// The value layouts of an abbreviation table's entries, by code.
using abbreviation_layouts_t = std::unordered_map<std::uint64_t, std::vector<value_layout_t>>;

// What a table's value layouts depend on: where the table starts and the
// sizes of the unit that reads it. Units of other sizes may share a table.
struct abbreviation_table_key_t {
    std::uint64_t offset = 0;
    std::uint64_t address_size = 0;
    std::uint64_t offset_size = 0;
    std::uint64_t reference_size = 0; // of DW_FORM_ref_addr

    friend bool operator==(const abbreviation_table_key_t&, const abbreviation_table_key_t&) = default;
};

struct abbreviation_table_key_hash_t {
    std::size_t operator()(const abbreviation_table_key_t& key) const noexcept
    {
        // The sizes take a byte each.
        return std::hash<std::uint64_t>{}(key.offset ^ (key.address_size << 56) ^ (key.offset_size << 48) ^
                                          (key.reference_size << 40));
    }
};

// The abbreviation tables read, by table and unit sizes.
using abbreviation_tables_t =
    std::unordered_map<abbreviation_table_key_t, abbreviation_layouts_t, abbreviation_table_key_hash_t>;

// Every value of the unit's entries ends inside its section. LLVM skips a
// block by the length the input gives, without looking: a length that
// reaches past the section sends its next read far outside the file.
// `known_tables` keeps the abbreviation tables read.
bool unit_entries_stay_in_section(const unit_layout_t& unit, byte_span_t abbreviations,
                                  abbreviation_tables_t& known_tables);

// The entry formats of the line-table header at `offset` of .debug_line
// (DWARF 5 only; older headers name no forms) are readable.
bool line_table_header_is_readable(byte_span_t section, std::uint64_t offset);

} // namespace vantor::elfdwarf::detail
