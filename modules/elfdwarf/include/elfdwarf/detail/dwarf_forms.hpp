#pragma once

// DWARF attribute forms come from the input: an abbreviation table or a
// DWARF 5 line-table header names the form of every value that follows.
// LLVM's value reader handles the forms it knows and jumps astray on any
// other, so the forms are checked here, before LLVM reads a value.
//
// Every check reads what LLVM will read, at LLVM's widths and in its steps:
// abbreviation codes at 32 bits, tags, attributes and forms at 16, a
// LEB128 number that does not fit 64 bits or runs past the data as 0
// without moving on. A check that reads more generously than LLVM would
// pass input that LLVM follows somewhere else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/span_utils.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::elfdwarf::detail {

// Reads as LLVM's DataExtractor reads when it is given no error to set: a
// fixed-size value past the end gives 0 and leaves the offset where it was,
// and so does a LEB128 number that runs past the end or does not fit 64
// bits. Numbers are in the object's byte order: a block's length read in
// the other order skips elsewhere than LLVM does. `beyond()` tells when the
// offset has been moved past the end (LLVM moves it so by a block or a
// fixed-size skip without looking).
class dwarf_reader_t {
public:
    dwarf_reader_t(byte_span_t bytes, std::uint64_t at, bool little_endian = true)
        : bytes_(bytes), at_(at), little_endian_(little_endian)
    {}

    [[nodiscard]] std::uint64_t position() const noexcept { return at_; }
    [[nodiscard]] bool beyond() const noexcept { return at_ > bytes_.size(); }
    [[nodiscard]] bool at_end() const noexcept { return at_ >= bytes_.size(); }

    // The next `size` bytes as a number (of up to 8 bytes: longer values
    // are only skipped).
    std::optional<std::uint64_t> fixed(std::uint64_t size)
    {
        if (beyond() || size > bytes_.size() - at_) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (std::uint64_t i = 0; i < size && size <= 8; ++i) {
            const std::uint64_t shift = 8 * (little_endian_ ? i : size - 1 - i);
            value |= std::uint64_t{bytes_[at_ + i]} << shift;
        }
        at_ += size;
        return value;
    }

    std::optional<std::uint64_t> uleb()
    {
        std::uint64_t value = 0;
        unsigned shift = 0;
        for (std::uint64_t at = at_;; ++at) {
            if (at >= bytes_.size()) {
                return std::nullopt;
            }
            const std::uint64_t slice = bytes_[at] & 0x7f;
            if (shift >= 63 && ((shift == 63 && (slice << shift >> shift) != slice) || (shift > 63 && slice != 0))) {
                return std::nullopt;
            }
            value += shift < 64 ? slice << shift : 0;
            shift += 7;
            if ((bytes_[at] & 0x80) == 0) {
                at_ = at + 1;
                return value;
            }
        }
    }

    // Only the bytes it takes matter here, not its value: the overflow rule
    // of decodeSLEB128 looks at the sign of what has been read so far.
    bool sleb()
    {
        std::uint64_t value = 0;
        unsigned shift = 0;
        for (std::uint64_t at = at_;; ++at) {
            if (at >= bytes_.size()) {
                return false;
            }
            const std::uint64_t slice = bytes_[at] & 0x7f;
            const bool negative = (value >> 63) != 0;
            if (shift >= 63 &&
                ((shift == 63 && slice != 0 && slice != 0x7f) || (shift > 63 && slice != (negative ? 0x7f : 0)))) {
                return false;
            }
            value |= shift < 64 ? slice << shift : 0;
            shift += 7;
            if ((bytes_[at] & 0x80) == 0) {
                at_ = at + 1;
                return true;
            }
        }
    }

    // Moves on by `size` without reading (as LLVM skips a block or a
    // fixed-size value); false when that leaves the data.
    bool advance(std::uint64_t size)
    {
        if (beyond() || size > bytes_.size() - at_) {
            at_ = bytes_.size() + 1;
            return false;
        }
        at_ += size;
        return true;
    }

    // Moves past the NUL that ends a string, as LLVM's getCStr finds it; an
    // unterminated string, or one read from beyond the data, leaves the
    // offset where it is.
    void skip_string()
    {
        if (beyond()) {
            return;
        }
        for (std::uint64_t at = at_; at < bytes_.size(); ++at) {
            if (bytes_[at] == 0) {
                at_ = at + 1;
                return;
            }
        }
    }

private:
    byte_span_t bytes_;
    std::uint64_t at_;
    bool little_endian_;
};

// A form whose values LLVM reads. DW_FORM_indirect is refused: the real
// form would come from each value's own bytes.
bool is_readable_form(std::uint64_t form) noexcept;

// Where a declaration's entries keep what decides the address ranges they
// claim: the index among its attributes of the first of each name, as
// LLVM's look-ups find it (no_attribute: none of that name).
struct range_attributes_t {
    static constexpr std::uint32_t no_attribute = ~std::uint32_t{0};
    std::uint32_t low_pc = no_attribute;
    std::uint32_t high_pc = no_attribute;
    std::uint32_t ranges = no_attribute;
    std::uint32_t completes = no_attribute; // DW_AT_specification: the declaration it completes
    std::uint32_t abstract_origin = no_attribute;
    bool inlined = false; // DW_TAG_inlined_subroutine

    [[nodiscard]] bool low_and_high() const noexcept { return low_pc != no_attribute && high_pc != no_attribute; }
    // Its entries claim ranges of their own, or may take another entry's.
    [[nodiscard]] bool claims() const noexcept { return low_and_high() || ranges != no_attribute || inlined; }
};

// The size LLVM's extraction moves an entry on by when every value of its
// declaration has a fixed size, in LLVM's own counters: bytes modulo 2^16,
// and addresses, references to other units and section offsets modulo
// 2^8 each. 300 addresses move an entry on by 44 of them: the next entry
// LLVM reads starts among the values.
struct fixed_entry_size_t {
    std::uint16_t bytes = 0;
    std::uint8_t addresses = 0;
    std::uint8_t references = 0;
    std::uint8_t offsets = 0;

    [[nodiscard]] std::uint64_t of(std::uint64_t address_size, std::uint64_t reference_size,
                                   std::uint64_t offset_size) const noexcept
    {
        return bytes + addresses * address_size + references * reference_size + offsets * offset_size;
    }
};

// One abbreviation declaration as LLVM keeps it.
struct abbreviation_declaration_t {
    std::uint32_t code = 0;
    std::uint64_t code_size = 0; // the bytes its code takes in the table, modulo 256 as LLVM keeps them
    std::uint16_t tag = 0;
    bool has_children = false;
    std::vector<std::uint16_t> forms; // of its attributes, in order
    range_attributes_t range_attributes;
    std::optional<fixed_entry_size_t> fixed_size; // none: a value of its entries has no fixed size
};

// An abbreviation table as LLVM parses it: its declarations, and whether
// every form they name is readable. LLVM keeps the first declaration of a
// code when codes repeat.
struct abbreviation_table_t {
    std::vector<abbreviation_declaration_t> declarations;
    // Compilers number the declarations 1, 2, 3...: their codes then index
    // the table from the first; other tables are looked up by code.
    bool consecutive = true;
    input_map_t<std::uint32_t, std::size_t> by_code;
    bool readable = true;

    [[nodiscard]] const abbreviation_declaration_t* find(std::uint32_t code) const;
};

// The table that starts at `offset` of .debug_abbrev; none when LLVM cannot
// parse it (a unit naming it then reads no entries at all).
std::optional<abbreviation_table_t> parse_abbreviation_table(byte_span_t section, std::uint64_t offset);

// The abbreviation tables read, by their offset in .debug_abbrev: many units
// may share one, and each is parsed once.
struct abbreviation_tables_t {
    input_map_t<std::uint64_t, std::optional<abbreviation_table_t>> by_offset;
    std::uint64_t declarations_parsed = 0; // what the parses cost
};

// The table at `offset`, parsed on first use.
const std::optional<abbreviation_table_t>& find_abbreviation_table(abbreviation_tables_t& tables,
                                                                   byte_span_t section, std::uint64_t offset);

// Where a unit's entries lie and how its values are sized.
struct unit_layout_t {
    byte_span_t section; // the unit's .debug_info
    std::uint64_t entries_offset = 0;
    std::uint64_t end_offset = 0; // where the next unit starts
    std::uint64_t abbreviation_offset = 0;
    std::uint64_t version = 0;
    std::uint64_t address_size = 0;
    std::uint64_t offset_size = 0;
    bool little_endian = true; // the object's byte order
};

// What a walk over a unit's entries finds, walked as LLVM walks them: from
// the unit entry to the end of its children, stopping where LLVM stops.
struct unit_entries_t {
    // Every form of the unit's abbreviation table is one LLVM reads (a table
    // LLVM cannot parse is left to it: it reads no entry by that table).
    bool readable_forms = true;
    // Every value LLVM reads ends inside the unit's section. LLVM skips a
    // block by the length the input gives, without looking: a length that
    // reaches past the section sends its next read far outside the file,
    // and one that wraps sends it back for ever. An entry whose code takes
    // another number of bytes than its declaration's fails too: LLVM looks
    // up an attribute's value by the declaration's code size, so it would
    // read the values from where this walk did not check them.
    bool stay_in_section = true;
    // LLVM reads a unit entry (its own walks take every unit to have one).
    bool has_unit_entry = false;
    // How deep the entries nest, the unit entry at 0 (LLVM's own walks
    // recurse once per level).
    std::uint64_t deepest_nesting = 0;
    // The declarations LLVM compares codes with to find the entries': it
    // indexes a table numbered 1, 2, 3..., and searches any other from its
    // start for each entry.
    std::uint64_t code_comparisons = 0;
    // The entries and the attributes of their declarations, forms of no
    // bytes included: LLVM steps through a declaration's attributes to
    // extract an entry and again on each look-up of one of its values.
    std::uint64_t attribute_visits = 0;
    // The walk stopped after an entry once its comparisons and visits
    // passed the limit it was given: what lies after it is not known. The
    // unit entry is always walked whole.
    bool over_limit = false;

    [[nodiscard]] std::uint64_t work() const noexcept { return code_comparisons + attribute_visits; }
};

// An entry whose declaration claims address ranges, and where its values
// that decide them lie in the unit's section (no_value: its declaration
// has no such attribute). The values are left for LLVM's own value reader
// to read where they lie: it relocates them as it will when it looks them
// up.
struct claiming_entry_t {
    static constexpr std::uint64_t no_value = ~std::uint64_t{0};
    std::uint64_t offset = 0;
    const abbreviation_declaration_t* declaration = nullptr;
    std::uint64_t low_pc_at = no_value;
    std::uint64_t high_pc_at = no_value;
    std::uint64_t ranges_at = no_value;
    std::uint64_t completes_at = no_value;
    std::uint64_t abstract_origin_at = no_value;
};

// What the walk keeps of a unit's entries for the range count, in entry
// order: the offset of every entry (an inline takes ranges only from an
// entry that starts where its reference points), and the entries that
// claim ranges.
struct unit_claims_t {
    std::vector<std::uint64_t> entry_offsets;
    std::vector<claiming_entry_t> claiming;

    void clear() noexcept
    {
        entry_offsets.clear();
        claiming.clear();
    }
};

// `known_tables` keeps the abbreviation tables read. The walk stops once
// its work (`unit_entries_t::work`) passes `work_limit`. With `claims`, it
// keeps there what the range count needs of the entries it walks (cleared
// first).
unit_entries_t walk_unit_entries(const unit_layout_t& unit, byte_span_t abbreviations,
                                 abbreviation_tables_t& known_tables, std::uint64_t work_limit = ~std::uint64_t{0},
                                 unit_claims_t* claims = nullptr);

// Why LLVM must not parse a line table.
enum class line_table_refusal_t : std::uint8_t {
    none,
    header,       // a header it cannot parse
    form,         // a form it cannot read, or more entries than bytes to hold them
    address_size, // a header address size it cannot read, or not its unit's
    program,      // an extended opcode that ends before it starts or past the program
    warnings,     // more malformed extended opcodes than an image keeps warnings
};

// The line table at `offset` of `section` as LLVM parses it for a unit of
// `unit_address_size`: DWARF 5 headers name the forms of their entries and
// an address size; every program has extended opcodes that give their own
// lengths.
line_table_refusal_t screen_line_table(byte_span_t section, std::uint64_t offset, std::uint8_t unit_address_size,
                                       bool little_endian = true);

} // namespace vantor::elfdwarf::detail
