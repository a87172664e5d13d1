/*
 * Steps over DWARF data by size alone, to tell before LLVM reads it whether an abbreviation table,
 * a version 5 line-table header or a unit's entries can be walked. A form is turned into a layout,
 * and a bounds-checked reader then moves past values of that layout. The reader's failure is
 * sticky, so callers can read several fields and test once. Forms must pass the readability check
 * before their layout is relied on, because an unknown form is measured as LEB128. Unit walks
 * share parsed abbreviation tables through a cache the caller owns.
 */
#include "elfdwarf/detail/dwarf_forms.hpp"

#include <optional>
#include <unordered_map>
#include <vector>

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

// The size in a layout depends on its kind: a byte count for fixed values, the width of the length
// prefix for blocks, where 0 means a LEB128 length, and unused for the other two kinds.
value_layout_t layout_of(std::uint64_t form, std::uint64_t address_size, std::uint64_t offset_size)
{
    using kind_t = value_layout_t::kind_t;
    switch (form) {
    case form_addr:
        return {kind_t::fixed, address_size};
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
    case form_ref_addr:
    case form_strp_sup:
    case form_gnu_ref_alt:
    case form_gnu_strp_alt:
        // These follow the unit's format, 4 bytes in 32-bit DWARF and 8 in 64-bit. For
        // form_ref_addr in DWARF 2 unit_entries_stay_in_section overrides the size.
        return {kind_t::fixed, offset_size};
    case form_flag_present:
    case form_implicit_const:
        // Nothing is stored in the entry: the flag's presence is its value, and the constant sits
        // in the abbreviation table.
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
    default: // sdata, udata, ref_udata and the index forms
        return {kind_t::leb128, 0};
    }
}

// The fewest bytes a value takes.
std::uint64_t least_value_size(const value_layout_t& layout)
{
    switch (layout.kind) {
    case value_layout_t::kind_t::fixed:
        return layout.size;
    case value_layout_t::kind_t::block:
        return layout.size == 0 ? 1 : layout.size;
    default:
        return 1;
    }
}

// Reads little-endian and LEB128 values; a read past the end leaves the
// reader failed and gives 0.
class reader_t {
public:
    // Unless failed_ is set, at_ stays within the size, so the subtractions below cannot wrap.
    reader_t(byte_span_t bytes, std::uint64_t at) : bytes_(bytes), at_(at), failed_(at > bytes.size()) {}

    [[nodiscard]] bool failed() const noexcept { return failed_; }
    [[nodiscard]] std::uint64_t remaining() const noexcept { return failed_ ? 0 : bytes_.size() - at_; }
    [[nodiscard]] std::uint64_t position() const noexcept { return at_; }

    // Advances by the full size but builds the value from the first 8 bytes alone, so a 16-byte
    // value or a long block can be skipped with the same call. Size 0 reads nothing and gives 0. A
    // failed read leaves the position where it was.
    std::uint64_t fixed(std::uint64_t size)
    {
        if (failed_ || size > bytes_.size() - at_) {
            failed_ = true;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::uint64_t i = 0; i < size && i < 8; ++i) {
            value |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
        }
        at_ += size;
        return value;
    }

    // Each byte adds 7 bits, lowest first, until one has its top bit clear: e5 8e 26 gives 0x65 +
    // (0x0e << 7) + (0x26 << 14) = 624485. A number cut off by the end also stops the loop, as
    // fixed() then gives 0, so failed() must be tested before the result is used.
    std::uint64_t uleb()
    {
        std::uint64_t value = 0;
        for (unsigned shift = 0; !failed_; shift += 7) {
            const std::uint64_t byte = fixed(1);
            // Shifting a 64-bit value by 64 or more is undefined, so bits past the top are dropped
            // while their bytes are still consumed.
            if (shift < 64) {
                value |= (byte & 0x7f) << shift;
            }
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        return 0;
    }

    void skip_value(const value_layout_t& layout)
    {
        switch (layout.kind) {
        case value_layout_t::kind_t::fixed:
            fixed(layout.size);
            return;
        case value_layout_t::kind_t::leb128:
            uleb();
            return;
        case value_layout_t::kind_t::string:
            while (!failed_ && fixed(1) != 0) {
            }
            return;
        case value_layout_t::kind_t::block:
            // The prefix is read first and its value becomes the byte count to skip; a length
            // beyond the section fails the reader.
            fixed(layout.size == 0 ? uleb() : fixed(layout.size));
            return;
        }
    }

private:
    byte_span_t bytes_;
    std::uint64_t at_;
    bool failed_;
};

// Whether `count` entries of the format can lie in the bytes left. The
// reader loops over the announced count, so an entry that takes no bytes,
// or more entries than the bytes can hold, would keep it busy for ever.
bool entries_fit(const std::vector<value_layout_t>& format, std::uint64_t count, std::uint64_t remaining)
{
    if (count == 0) {
        return true;
    }
    std::uint64_t least = 0;
    for (const auto& layout : format) {
        least += least_value_size(layout);
    }
    // Dividing rather than multiplying keeps a huge count from overflowing. With a string and a
    // udata per entry, least is 2, so 100 bytes left allow 50 entries and 51 are refused.
    return least != 0 && count <= remaining / least;
}

// The value layouts of a line-table entry format's (content type, form)
// pairs; none when one names an unreadable form or the list runs past the
// section.
std::optional<std::vector<value_layout_t>> entry_format(reader_t& reader, std::uint64_t address_size,
                                                        std::uint64_t offset_size)
{
    const std::uint64_t count = reader.fixed(1);
    std::vector<value_layout_t> layouts;
    for (std::uint64_t i = 0; i < count; ++i) {
        reader.uleb();
        const std::uint64_t form = reader.uleb();
        if (reader.failed() || !is_readable_form(form)) {
            return std::nullopt;
        }
        layouts.push_back(layout_of(form, address_size, offset_size));
    }
    return layouts;
}

} // namespace

// Between 0x01 and 0x2c only 0x02 and form_indirect are left out. The latter keeps its real form
// in the entry itself, so the abbreviation table alone cannot give its layout. The GNU forms lie
// far above and are named singly.
bool is_readable_form(std::uint64_t form) noexcept
{
    return (form == form_addr || (form >= form_block2 && form <= form_addrx4 && form != form_indirect)) ||
           form == form_gnu_addr_index || form == form_gnu_str_index || form == form_gnu_ref_alt ||
           form == form_gnu_strp_alt;
}

// Gives false just for an unreadable form. A table that runs past the section, or starts beyond
// it, counts as readable: the reader fails and the loops end.
bool abbreviation_table_is_readable(byte_span_t section, std::uint64_t offset)
{
    reader_t reader(section, offset);
    while (!reader.failed()) {
        if (reader.uleb() == 0) { // the table's end
            return true;
        }
        reader.uleb();   // tag
        reader.fixed(1); // has children
        for (;;) {
            const std::uint64_t attribute = reader.uleb();
            const std::uint64_t form = reader.uleb();
            if (reader.failed() || (attribute == 0 && form == 0)) {
                break;
            }
            // A zero form with an attribute is an error LLVM reports.
            if (form != 0 && !is_readable_form(form)) {
                return false;
            }
            if (form == form_implicit_const) {
                reader.uleb(); // its value, signed, the same length
            }
        }
    }
    return true;
}

// Walks the header up to the file count. Versions before 5 have no entry formats, so they pass at
// once. Gives false when a format is unreadable or announces more entries than the bytes left can
// hold.
bool line_table_header_is_readable(byte_span_t section, std::uint64_t offset)
{
    reader_t reader(section, offset);
    std::uint64_t offset_size = 4;
    // The value 0xffffffff marks 64-bit DWARF: the true length follows in 8 bytes, and offsets
    // grow to 8 bytes.
    if (reader.fixed(4) == 0xffffffff) {
        reader.fixed(8);
        offset_size = 8;
    }
    const std::uint64_t version = reader.fixed(2);
    if (reader.failed() || version < 5) {
        return true;
    }
    const std::uint64_t address_size = reader.fixed(1);
    reader.fixed(1);           // segment selector size
    reader.fixed(offset_size); // header length
    reader.fixed(4);           // instruction length, operations, is_stmt, line base
    reader.fixed(1);           // line range
    const std::uint64_t opcode_base = reader.fixed(1);
    // One length byte per standard opcode, numbered from 1: an opcode_base of 13 skips 12 bytes.
    // The test for 0 keeps the subtraction from wrapping to a huge size.
    reader.fixed(opcode_base > 0 ? opcode_base - 1 : 0);
    if (reader.failed()) {
        return true; // the formats lie beyond the end: the reader sees none
    }
    const auto directory_format = entry_format(reader, address_size, offset_size);
    if (!directory_format) {
        return false;
    }
    const std::uint64_t directories = reader.uleb();
    if (!entries_fit(*directory_format, directories, reader.remaining())) {
        return false;
    }
    // The directories must be stepped over to reach the file format. Their count was tested
    // against least sizes only, so longer values can still run out of bytes and end the loop.
    for (std::uint64_t skipped = 0; skipped < directories && !reader.failed(); ++skipped) {
        for (const auto& layout : *directory_format) {
            reader.skip_value(layout);
        }
    }
    if (reader.failed()) {
        return true;
    }
    const auto file_format = entry_format(reader, address_size, offset_size);
    if (!file_format) {
        return false;
    }
    const std::uint64_t files = reader.uleb();
    // Nothing after the file entries is needed, so their count is tested and they are not walked.
    return reader.failed() || entries_fit(*file_format, files, reader.remaining());
}

// Walks the unit's entries as their abbreviations describe them. The bound is the section, not the
// unit: an entry that crosses end_offset but stays inside the section passes. Call
// abbreviation_table_is_readable first, as forms are not checked again here.
bool unit_entries_stay_in_section(const unit_layout_t& unit, byte_span_t abbreviations,
                                  abbreviation_tables_t& known_tables)
{
    // DWARF 2 sizes a reference to another unit as an address.
    const std::uint64_t reference_size = unit.version <= 2 ? unit.address_size : unit.offset_size;
    // Layouts depend on the address, offset and reference sizes, so these are part of the key, and
    // units that agree on all of them parse the table once.
    auto [table, added] = known_tables.try_emplace(
        abbreviation_table_key_t{unit.abbreviation_offset, unit.address_size, unit.offset_size, reference_size});
    if (added) {
        reader_t reader(abbreviations, unit.abbreviation_offset);
        for (;;) {
            const std::uint64_t code = reader.uleb();
            if (reader.failed() || code == 0) {
                break;
            }
            reader.uleb();   // tag
            reader.fixed(1); // has children
            std::vector<value_layout_t> layouts;
            for (;;) {
                const std::uint64_t attribute = reader.uleb();
                const std::uint64_t form = reader.uleb();
                if (reader.failed() || (attribute == 0 && form == 0)) {
                    break;
                }
                if (form == form_implicit_const) {
                    reader.uleb();
                }
                layouts.push_back(form == form_ref_addr ? value_layout_t{value_layout_t::kind_t::fixed, reference_size}
                                                        : layout_of(form, unit.address_size, unit.offset_size));
            }
            // A code declared twice keeps its first declaration.
            table->second.try_emplace(code, std::move(layouts));
        }
    }
    reader_t entries(unit.section, unit.entries_offset);
    while (!entries.failed() && entries.position() < unit.end_offset) {
        const std::uint64_t code = entries.uleb();
        if (code == 0) {
            continue; // the end of a list of children
        }
        const auto found = table->second.find(code);
        if (found == table->second.end()) {
            return true; // LLVM stops at a code its table lacks
        }
        for (const value_layout_t& layout : found->second) {
            entries.skip_value(layout);
        }
    }
    return !entries.failed();
}

} // namespace vantor::elfdwarf::detail
