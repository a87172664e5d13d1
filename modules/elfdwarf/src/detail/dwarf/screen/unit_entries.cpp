#include "elfdwarf/detail/dwarf_forms.hpp"

#include <algorithm>

namespace vantor::elfdwarf::detail {
namespace {

constexpr std::uint64_t form_addr = 0x01;
constexpr std::uint64_t form_block2 = 0x03;
constexpr std::uint64_t form_block4 = 0x04;
constexpr std::uint64_t form_data2 = 0x05;
constexpr std::uint64_t form_data4 = 0x06;
constexpr std::uint64_t form_data8 = 0x07;
constexpr std::uint64_t form_string = 0x08;
constexpr std::uint64_t form_block = 0x09;
constexpr std::uint64_t form_block1 = 0x0a;
constexpr std::uint64_t form_data1 = 0x0b;
constexpr std::uint64_t form_flag = 0x0c;
constexpr std::uint64_t form_sdata = 0x0d;
constexpr std::uint64_t form_strp = 0x0e;
constexpr std::uint64_t form_udata = 0x0f;
constexpr std::uint64_t form_ref_addr = 0x10;
constexpr std::uint64_t form_ref1 = 0x11;
constexpr std::uint64_t form_ref2 = 0x12;
constexpr std::uint64_t form_ref4 = 0x13;
constexpr std::uint64_t form_ref8 = 0x14;
constexpr std::uint64_t form_ref_udata = 0x15;
constexpr std::uint64_t form_indirect = 0x16;
constexpr std::uint64_t form_sec_offset = 0x17;
constexpr std::uint64_t form_exprloc = 0x18;
constexpr std::uint64_t form_flag_present = 0x19;
constexpr std::uint64_t form_strx = 0x1a;
constexpr std::uint64_t form_addrx = 0x1b;
constexpr std::uint64_t form_ref_sup4 = 0x1c;
constexpr std::uint64_t form_strp_sup = 0x1d;
constexpr std::uint64_t form_data16 = 0x1e;
constexpr std::uint64_t form_line_strp = 0x1f;
constexpr std::uint64_t form_ref_sig8 = 0x20;
constexpr std::uint64_t form_implicit_const = 0x21;
constexpr std::uint64_t form_loclistx = 0x22;
constexpr std::uint64_t form_rnglistx = 0x23;
constexpr std::uint64_t form_ref_sup8 = 0x24;
constexpr std::uint64_t form_strx1 = 0x25;
constexpr std::uint64_t form_strx2 = 0x26;
constexpr std::uint64_t form_strx3 = 0x27;
constexpr std::uint64_t form_strx4 = 0x28;
constexpr std::uint64_t form_addrx1 = 0x29;
constexpr std::uint64_t form_addrx2 = 0x2a;
constexpr std::uint64_t form_addrx3 = 0x2b;
constexpr std::uint64_t form_addrx4 = 0x2c;
constexpr std::uint64_t form_gnu_addr_index = 0x1f01;
constexpr std::uint64_t form_gnu_str_index = 0x1f02;
constexpr std::uint64_t form_gnu_ref_alt = 0x1f20;
constexpr std::uint64_t form_gnu_strp_alt = 0x1f21;

constexpr std::uint16_t tag_inlined_subroutine = 0x1d;
constexpr std::uint16_t at_low_pc = 0x11;
constexpr std::uint16_t at_high_pc = 0x12;
constexpr std::uint16_t at_abstract_origin = 0x31;
constexpr std::uint16_t at_specification = 0x47;
constexpr std::uint16_t at_ranges = 0x55;

// The first attribute of each name that decides ranges, as LLVM's
// findAttributeIndex finds it.
void note_range_attribute(range_attributes_t& found, std::uint16_t attribute, std::uint32_t index)
{
    const auto note = [&](std::uint32_t& slot) {
        if (slot == range_attributes_t::no_attribute) {
            slot = index;
        }
    };
    switch (attribute) {
    case at_low_pc:
        note(found.low_pc);
        break;
    case at_high_pc:
        note(found.high_pc);
        break;
    case at_ranges:
        note(found.ranges);
        break;
    case at_specification:
        note(found.completes);
        break;
    case at_abstract_origin:
        note(found.abstract_origin);
        break;
    default:
        break;
    }
}

// How a value of a readable form is laid out: a fixed number of bytes, a
// LEB128 number, a NUL-terminated string, or a block after a length.
struct value_layout_t {
    enum class kind_t : std::uint8_t {
        fixed,
        uleb128,
        sleb128,
        string,
        block, // a length of `size` bytes (0: a ULEB128 length), then that many bytes
    };
    kind_t kind = kind_t::fixed;
    std::uint64_t size = 0; // fixed: the bytes; block: the length's bytes
};

// As DWARFFormValue::skipValue sizes them, for a unit of the given sizes.
value_layout_t layout_of(std::uint16_t form, std::uint64_t address_size, std::uint64_t offset_size,
                         std::uint64_t reference_size)
{
    using kind_t = value_layout_t::kind_t;
    switch (form) {
    case form_addr:
        return {kind_t::fixed, address_size};
    case form_ref_addr:
        return {kind_t::fixed, reference_size};
    case form_data1:
    case form_ref1:
    case form_flag:
    case form_strx1:
    case form_addrx1:
        return {kind_t::fixed, 1};
    case form_data2:
    case form_ref2:
    case form_strx2:
    case form_addrx2:
        return {kind_t::fixed, 2};
    case form_strx3:
    case form_addrx3:
        return {kind_t::fixed, 3};
    case form_data4:
    case form_ref4:
    case form_ref_sup4:
    case form_strx4:
    case form_addrx4:
        return {kind_t::fixed, 4};
    case form_data8:
    case form_ref8:
    case form_ref_sig8:
    case form_ref_sup8:
        return {kind_t::fixed, 8};
    case form_data16:
        return {kind_t::fixed, 16};
    case form_strp:
    case form_line_strp:
    case form_sec_offset:
    case form_strp_sup:
    case form_gnu_ref_alt:
    case form_gnu_strp_alt:
        return {kind_t::fixed, offset_size};
    case form_flag_present:
    case form_implicit_const:
        return {kind_t::fixed, 0};
    case form_string:
        return {kind_t::string, 0};
    case form_block:
    case form_exprloc:
        return {kind_t::block, 0};
    case form_block1:
        return {kind_t::block, 1};
    case form_block2:
        return {kind_t::block, 2};
    case form_block4:
        return {kind_t::block, 4};
    case form_sdata:
        return {kind_t::sleb128, 0};
    default: // udata, ref_udata and the index forms
        return {kind_t::uleb128, 0};
    }
}

// Counts the form into the declaration's fixed size as LLVM's
// DWARFAbbreviationDeclaration::extract does, in its narrow counters; a
// form of no fixed size leaves the declaration without one.
void count_fixed_size(std::optional<fixed_entry_size_t>& size, std::uint16_t form)
{
    if (!size || form == form_implicit_const) {
        return;
    }
    switch (form) {
    case form_addr:
        ++size->addresses;
        return;
    case form_ref_addr:
        ++size->references;
        return;
    case form_strp:
    case form_gnu_ref_alt:
    case form_gnu_strp_alt:
    case form_line_strp:
    case form_sec_offset:
    case form_strp_sup:
        ++size->offsets;
        return;
    default:
        break;
    }
    // Forms whose size no unit changes.
    const value_layout_t layout = layout_of(form, 0, 0, 0);
    if (layout.kind != value_layout_t::kind_t::fixed) {
        size.reset();
        return;
    }
    size->bytes = static_cast<std::uint16_t>(size->bytes + layout.size);
}

// Skips as DWARFFormValue::skipValue does; false when a value that LLVM
// reads would end past the data (LLVM then reads outside it).
bool skip_value(dwarf_reader_t& reader, const value_layout_t& layout)
{
    switch (layout.kind) {
    case value_layout_t::kind_t::fixed:
        return reader.advance(layout.size);
    case value_layout_t::kind_t::uleb128:
        if (reader.beyond()) {
            return false;
        }
        reader.uleb();
        return true;
    case value_layout_t::kind_t::sleb128:
        if (reader.beyond()) {
            return false;
        }
        reader.sleb();
        return true;
    case value_layout_t::kind_t::string:
        reader.skip_string();
        return true;
    case value_layout_t::kind_t::block: {
        if (layout.size == 0) {
            if (reader.beyond()) {
                return false;
            }
            return reader.advance(reader.uleb().value_or(0));
        }
        const std::optional<std::uint64_t> length = reader.fixed(layout.size);
        return reader.advance(length.value_or(0));
    }
    }
    return false;
}


} // namespace

bool is_readable_form(std::uint64_t form) noexcept
{
    return (form == form_addr || (form >= form_block2 && form <= form_addrx4 && form != form_indirect)) ||
           form == form_gnu_addr_index || form == form_gnu_str_index || form == form_gnu_ref_alt ||
           form == form_gnu_strp_alt;
}

const abbreviation_declaration_t* abbreviation_table_t::find(std::uint32_t code) const
{
    if (consecutive) {
        const std::uint64_t index = std::uint64_t{code} - (declarations.empty() ? 0 : declarations.front().code);
        return index < declarations.size() ? &declarations[index] : nullptr;
    }
    const auto found = by_code.find(code);
    return found != by_code.end() ? &declarations[found->second] : nullptr;
}

std::optional<abbreviation_table_t> parse_abbreviation_table(byte_span_t section, std::uint64_t offset)
{
    // DWARFAbbreviationDeclarationSet::extract: every read but an implicit
    // constant's value is checked, and any failure leaves the whole table
    // unread.
    if (offset >= section.size()) {
        return std::nullopt;
    }
    dwarf_reader_t reader(section, offset);
    abbreviation_table_t table;
    for (;;) {
        const std::uint64_t code_offset = reader.position();
        const std::optional<std::uint64_t> code = reader.uleb();
        if (!code) {
            return std::nullopt;
        }
        abbreviation_declaration_t declaration;
        declaration.code = static_cast<std::uint32_t>(*code); // LLVM keeps 32 bits
        // LLVM keeps the size in a byte: a code padded to 257 bytes has
        // its values looked for 1 byte after the entry's start.
        declaration.code_size = static_cast<std::uint8_t>(reader.position() - code_offset);
        if (declaration.code == 0) {
            return table;
        }
        const std::optional<std::uint64_t> tag = reader.uleb();
        if (!tag || static_cast<std::uint16_t>(*tag) == 0) {
            return std::nullopt;
        }
        declaration.tag = static_cast<std::uint16_t>(*tag);
        declaration.range_attributes.inlined = declaration.tag == tag_inlined_subroutine;
        const std::optional<std::uint64_t> children = reader.fixed(1);
        if (!children) {
            return std::nullopt;
        }
        declaration.has_children = *children == 1;
        declaration.fixed_size = fixed_entry_size_t{};
        for (;;) {
            if (reader.at_end()) {
                return std::nullopt; // attributes without their terminator
            }
            const std::optional<std::uint64_t> attribute = reader.uleb();
            const std::optional<std::uint64_t> form = attribute ? reader.uleb() : std::nullopt;
            if (!form) {
                return std::nullopt;
            }
            // Both are kept at 16 bits: 0x10000 reads as 0.
            const auto kept_attribute = static_cast<std::uint16_t>(*attribute);
            const auto kept_form = static_cast<std::uint16_t>(*form);
            if (kept_attribute == 0 && kept_form == 0) {
                break;
            }
            if (kept_attribute == 0 || kept_form == 0) {
                return std::nullopt;
            }
            if (kept_form == form_implicit_const) {
                reader.sleb(); // unchecked: a bad value reads as 0 where it stands
            }
            table.readable = table.readable && is_readable_form(kept_form);
            note_range_attribute(declaration.range_attributes, kept_attribute,
                                 static_cast<std::uint32_t>(declaration.forms.size()));
            count_fixed_size(declaration.fixed_size, kept_form);
            declaration.forms.push_back(kept_form);
        }
        table.consecutive = table.consecutive &&
                            (table.declarations.empty() || table.declarations.back().code + 1 == declaration.code);
        table.by_code.try_emplace(declaration.code, table.declarations.size());
        table.declarations.push_back(std::move(declaration));
    }
}

const std::optional<abbreviation_table_t>& find_abbreviation_table(abbreviation_tables_t& tables,
                                                                   byte_span_t section, std::uint64_t offset)
{
    auto [table, added] = tables.by_offset.try_emplace(offset);
    if (added) {
        table->second = parse_abbreviation_table(section, offset);
        tables.declarations_parsed += table->second ? table->second->declarations.size() : 0;
    }
    return table->second;
}

unit_entries_t walk_unit_entries(const unit_layout_t& unit, byte_span_t abbreviations,
                                 abbreviation_tables_t& known_tables, std::uint64_t work_limit, unit_claims_t* claims)
{
    unit_entries_t walked;
    if (claims != nullptr) {
        claims->clear();
    }
    const std::optional<abbreviation_table_t>& table =
        find_abbreviation_table(known_tables, abbreviations, unit.abbreviation_offset);
    if (!table) {
        return walked; // LLVM reads no entry of the unit
    }
    if (!table->readable) {
        walked.readable_forms = false;
        return walked;
    }
    // DWARF 2 sizes a reference to another unit as an address.
    const std::uint64_t reference_size = unit.version <= 2 ? unit.address_size : unit.offset_size;
    // DWARFUnit::extractDIEsToVector: from the unit entry until the list of
    // its children ends; a unit entry without children is all there is.
    dwarf_reader_t entries(unit.section, unit.entries_offset, unit.little_endian);
    std::uint64_t depth = 0; // the lists of children open
    for (bool unit_entry = true;; unit_entry = false) {
        if (entries.position() >= unit.end_offset) {
            return walked; // LLVM stops, with a warning
        }
        if (!unit_entry && walked.work() > work_limit) {
            walked.over_limit = true;
            return walked;
        }
        const std::uint64_t entry_offset = entries.position();
        const std::uint64_t code = entries.uleb().value_or(0);
        walked.deepest_nesting = std::max(walked.deepest_nesting, depth);
        if (code == 0) {
            // The end of a list of children; a null unit entry ends the walk.
            if (unit_entry || depth <= 1) {
                return walked;
            }
            --depth;
            continue;
        }
        const abbreviation_declaration_t* declaration = table->find(static_cast<std::uint32_t>(code));
        if (declaration == nullptr) {
            return walked; // LLVM stops at a code its table lacks
        }
        walked.has_unit_entry = walked.has_unit_entry || unit_entry;
        if (!table->consecutive) {
            walked.code_comparisons += static_cast<std::uint64_t>(declaration - table->declarations.data()) + 1;
        }
        walked.attribute_visits += 1 + declaration->forms.size();
        if (entries.position() - entry_offset != declaration->code_size) {
            walked.stay_in_section = false;
            return walked;
        }
        const std::uint64_t values_offset = entries.position();
        const range_attributes_t& range_attributes = declaration->range_attributes;
        claiming_entry_t* claiming = nullptr;
        if (claims != nullptr) {
            claims->entry_offsets.push_back(entry_offset);
            if (range_attributes.claims()) {
                claiming = &claims->claiming.emplace_back();
                claiming->offset = entry_offset;
                claiming->declaration = declaration;
            }
        }
        for (std::uint32_t index = 0; index < declaration->forms.size(); ++index) {
            const std::uint16_t form = declaration->forms[index];
            if (claiming != nullptr) {
                // Where LLVM's look-up of the value starts: past the code
                // and the values before it, as this walk skips them.
                if (index == range_attributes.low_pc) {
                    claiming->low_pc_at = entries.position();
                }
                if (index == range_attributes.high_pc) {
                    claiming->high_pc_at = entries.position();
                }
                if (index == range_attributes.ranges) {
                    claiming->ranges_at = entries.position();
                }
                if (index == range_attributes.completes) {
                    claiming->completes_at = entries.position();
                }
                if (index == range_attributes.abstract_origin) {
                    claiming->abstract_origin_at = entries.position();
                }
            }
            // The table's check refuses an unreadable form first.
            if (!is_readable_form(form) ||
                !skip_value(entries, layout_of(form, unit.address_size, unit.offset_size, reference_size))) {
                walked.stay_in_section = false;
                return walked;
            }
        }
        if (declaration->fixed_size) {
            // DWARFDebugInfoEntry::extractFast moves on by the fixed size,
            // not past the values one by one: the next entry is where the
            // narrow counters put it, even among this entry's values.
            entries = dwarf_reader_t(
                unit.section,
                values_offset + declaration->fixed_size->of(unit.address_size, reference_size, unit.offset_size),
                unit.little_endian);
        }
        if (declaration->has_children) {
            ++depth;
        } else if (unit_entry) {
            return walked;
        }
    }
}

} // namespace vantor::elfdwarf::detail
