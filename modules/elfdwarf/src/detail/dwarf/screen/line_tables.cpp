// A line table is screened before LLVM parses it, step by step as
// DWARFDebugLine::Prologue::parse and LineTable::parse read it, through
// LLVM's own extractor (the object's byte order, its relocations, and the
// same cut to the header's and the table's lengths). Not through the entry
// walker's reader: LLVM reads the table's length and its header's length
// relocated (getInitialLength, getRelocatedValue), and those lengths decide
// where the program starts and ends, so a relocation placed on one moves
// what LLVM runs; only the relocating read sees where.

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFDataExtractor.h>
#include <llvm/DebugInfo/DWARF/DWARFFormValue.h>

#include "elfdwarf/detail/dwarf_forms.hpp"
#include "dwarf_screen.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using llvm::DWARFDataExtractor;

// The address sizes DataExtractor::getUnsigned has a case for; any other
// read of an address ends in its unreachable default.
bool is_readable_line_address_size(std::uint64_t size) noexcept
{
    return size == 1 || size == 2 || size == 4 || size == 8;
}

// The forms whose values getAsUnsignedConstant gives: constants and flags,
// but for DW_FORM_sdata. The reader takes such a value for a file's
// directory index, time stamp and size without looking, so any other form
// would hand it an empty value.
bool is_unsigned_constant_form(std::uint16_t form) noexcept
{
    using namespace llvm::dwarf;
    switch (form) {
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_data16:
    case DW_FORM_udata:
    case DW_FORM_implicit_const:
    case DW_FORM_flag:
    case DW_FORM_flag_present:
        return true;
    default:
        return false;
    }
}

struct descriptor_t {
    std::uint32_t type = 0; // LLVM keeps the content type as an unsigned enumeration
    std::uint16_t form = 0; // and the form at 16 bits
};

// The fewest bytes a value of the form takes.
std::uint64_t least_value_size(std::uint16_t form, const llvm::dwarf::FormParams& params)
{
    using namespace llvm::dwarf;
    switch (form) {
    case DW_FORM_block2:
        return 2;
    case DW_FORM_block4:
        return 4;
    default:
        break;
    }
    if (const std::optional<std::uint8_t> fixed = getFixedFormByteSize(static_cast<Form>(form), params)) {
        return *fixed;
    }
    return 1; // a LEB128 number, a string, a block's length
}

// Whether `count` entries of the format can lie in the bytes left. The
// reader loops over the announced count, so an entry that takes no bytes,
// or more entries than the bytes can hold, would keep it busy for ever.
bool entries_fit(const std::vector<descriptor_t>& format, const llvm::dwarf::FormParams& params, std::uint64_t count,
                 std::uint64_t remaining)
{
    if (count == 0) {
        return true;
    }
    std::uint64_t least = 0;
    for (const descriptor_t& descriptor : format) {
        least += least_value_size(descriptor.form, params);
    }
    return least != 0 && count <= remaining / least;
}

// The largest content type LLVM's enumeration of them holds: it has no
// fixed type, so a value beyond its enumerators' range is not one of it.
constexpr std::uint64_t largest_content_type = llvm::dwarf::DW_LNCT_hi_user;

// parseV5EntryFormat's reads: the pairs read, and whether the reader takes
// them (it stops reading the tables when they fail, and still runs the
// program).
struct entry_format_t {
    std::vector<descriptor_t> descriptors;
    bool read = false;
    bool types_in_range = true; // every content type read is one of LLVM's enumeration
};

entry_format_t entry_format(const DWARFDataExtractor& data, std::uint64_t& offset)
{
    llvm::Error error = llvm::Error::success();
    const std::uint8_t count = data.getU8(&offset, &error);
    entry_format_t format;
    bool has_path = false;
    for (unsigned i = 0; i != count && !error; ++i) {
        const std::uint64_t type = data.getULEB128(&offset, &error);
        descriptor_t descriptor;
        descriptor.type = static_cast<std::uint32_t>(type);
        descriptor.form = static_cast<std::uint16_t>(data.getULEB128(&offset, &error));
        format.types_in_range = format.types_in_range && descriptor.type <= largest_content_type;
        has_path = has_path || descriptor.type == llvm::dwarf::DW_LNCT_path;
        format.descriptors.push_back(descriptor);
    }
    format.read = !error && has_path;
    llvm::consumeError(std::move(error));
    return format;
}

// A value the reader extracts: its form must be one it reads, and an
// address one of a size it can read.
bool is_extractable(std::uint16_t form, const llvm::dwarf::FormParams& params) noexcept
{
    return is_readable_form(form) && (form != llvm::dwarf::DW_FORM_addr || is_readable_line_address_size(params.AddrSize));
}

// parseV5DirFileTables, with the checks it lacks; `offset` ends where the
// reader stops. The forms matter only where a value is read.
line_table_refusal_t screen_entry_tables(const DWARFDataExtractor& data, std::uint64_t& offset,
                                         const llvm::dwarf::FormParams& params)
{
    const auto refusal_for = [&params](std::uint16_t form) {
        return is_extractable(form, params) ? line_table_refusal_t::none
               : is_readable_form(form)     ? line_table_refusal_t::address_size
                                            : line_table_refusal_t::form;
    };
    const entry_format_t directories = entry_format(data, offset);
    if (!directories.types_in_range) {
        return line_table_refusal_t::form;
    }
    if (!directories.read) {
        return line_table_refusal_t::none;
    }
    const std::uint64_t directory_count = data.getULEB128(&offset);
    if (!entries_fit(directories.descriptors, params, directory_count, data.size() - offset)) {
        return line_table_refusal_t::form;
    }
    for (const descriptor_t& descriptor : directories.descriptors) {
        // Only paths are extracted; other values are skipped by their form,
        // and a form the skip does not know ends the reading.
        if (directory_count != 0 && descriptor.type == llvm::dwarf::DW_LNCT_path) {
            if (const line_table_refusal_t refusal = refusal_for(descriptor.form);
                refusal != line_table_refusal_t::none) {
                return refusal;
            }
        }
    }
    for (std::uint64_t i = 0; i != directory_count; ++i) {
        for (const descriptor_t& descriptor : directories.descriptors) {
            const auto form = static_cast<llvm::dwarf::Form>(descriptor.form);
            const std::uint64_t before = offset;
            if (descriptor.type == llvm::dwarf::DW_LNCT_path) {
                llvm::DWARFFormValue value(form);
                if (!value.extractValue(data, &offset, params, nullptr, nullptr)) {
                    return line_table_refusal_t::none;
                }
            } else if (!llvm::DWARFFormValue::skipValue(form, data, &offset, params)) {
                return line_table_refusal_t::none;
            }
            // A skipped block moves on by its length without looking: past
            // the header's end the next read leaves the section, and a
            // length that wraps sends the reader back.
            if (offset < before || offset > data.size()) {
                return line_table_refusal_t::form;
            }
        }
    }
    const entry_format_t files = entry_format(data, offset);
    if (!files.types_in_range) {
        return line_table_refusal_t::form;
    }
    if (!files.read) {
        return line_table_refusal_t::none;
    }
    const std::uint64_t file_count = data.getULEB128(&offset);
    if (!entries_fit(files.descriptors, params, file_count, data.size() - offset)) {
        return line_table_refusal_t::form;
    }
    if (file_count == 0) {
        return line_table_refusal_t::none;
    }
    for (const descriptor_t& descriptor : files.descriptors) {
        if (const line_table_refusal_t refusal = refusal_for(descriptor.form); refusal != line_table_refusal_t::none) {
            return refusal;
        }
        const bool constant = descriptor.type == llvm::dwarf::DW_LNCT_directory_index ||
                              descriptor.type == llvm::dwarf::DW_LNCT_timestamp ||
                              descriptor.type == llvm::dwarf::DW_LNCT_size;
        if (constant && !is_unsigned_constant_form(descriptor.form)) {
            return line_table_refusal_t::form;
        }
    }
    return line_table_refusal_t::none;
}

// The warnings LineTable::parse gives for one extended opcode whose
// operands start at `operands` and end at `end`: an address whose size is
// not the unit's or one it cannot read, and operands that end elsewhere
// than the opcode's length says.
std::uint64_t extended_opcode_warnings(const DWARFDataExtractor& table, std::uint64_t operands, std::uint64_t end)
{
    using namespace llvm::dwarf;
    llvm::DataExtractor::Cursor cursor(operands);
    const std::uint64_t length = end - operands;
    std::uint64_t warnings = 0;
    switch (table.getU8(cursor)) {
    case DW_LNE_end_sequence:
        break;
    case DW_LNE_set_address:
        warnings += length - 1 != table.getAddressSize() ? 1 : 0;
        warnings += is_readable_line_address_size(length - 1) ? 0 : 1;
        cursor.seek(end);
        break;
    case DW_LNE_define_file:
        table.getCStr(cursor);
        for (int i = 0; i < 3; ++i) {
            table.getULEB128(cursor);
        }
        break;
    case DW_LNE_set_discriminator:
        table.getULEB128(cursor);
        break;
    default:
        cursor.seek(end); // skipped by its length
        break;
    }
    const bool misread = cursor && cursor.tell() != end;
    llvm::consumeError(cursor.takeError());
    return warnings + (misread ? 1 : 0);
}

// LineTable::parse's walk over the program: every extended opcode must end
// after it starts and inside the program, or the walk would go back for
// ever (its end is computed modulo 2^64) or past the table. LLVM warns once
// per malformed extended opcode, each warning a formatted message: a
// program that would warn more often than an image keeps warnings costs far
// more than its bytes and tells nothing more.
line_table_refusal_t screen_program(const DWARFDataExtractor& table, std::uint64_t offset, std::uint64_t end,
                                    std::uint8_t opcode_base, const std::vector<std::uint8_t>& opcode_lengths)
{
    using namespace llvm::dwarf;
    std::uint64_t warnings = 0;
    while (offset < end) {
        const std::uint64_t opcode_offset = offset;
        llvm::DataExtractor::Cursor cursor(offset);
        const std::uint8_t opcode = table.getU8(cursor);
        if (opcode == 0) {
            const std::uint64_t length = table.getULEB128(cursor);
            const std::uint64_t operands = cursor.tell();
            llvm::consumeError(cursor.takeError());
            if (length == 0) {
                offset = operands; // the reader tolerates it and reads on
                continue;
            }
            const std::uint64_t next = operands + length;
            if (next <= opcode_offset || next > end) {
                return line_table_refusal_t::program;
            }
            warnings += extended_opcode_warnings(table, operands, next);
            if (warnings > dwarf_diagnostics_t::max_kept_warnings) {
                return line_table_refusal_t::warnings;
            }
            offset = next;
            continue;
        }
        if (opcode < opcode_base) {
            switch (opcode) {
            case DW_LNS_advance_pc:
            case DW_LNS_set_file:
            case DW_LNS_set_column:
            case DW_LNS_set_isa:
                table.getULEB128(cursor);
                break;
            case DW_LNS_advance_line:
                table.getSLEB128(cursor);
                break;
            case DW_LNS_fixed_advance_pc:
                table.getRelocatedValue(cursor, 2);
                break;
            case DW_LNS_copy:
            case DW_LNS_negate_stmt:
            case DW_LNS_set_basic_block:
            case DW_LNS_const_add_pc:
            case DW_LNS_set_prologue_end:
            case DW_LNS_set_epilogue_begin:
                break;
            default:
                for (std::uint8_t i = 0; i < opcode_lengths[opcode - 1] && cursor; ++i) {
                    table.getULEB128(cursor);
                }
                break;
            }
        }
        offset = cursor.tell();
        if (!cursor) {
            llvm::consumeError(cursor.takeError());
            return line_table_refusal_t::none; // the reader stops here
        }
    }
    return line_table_refusal_t::none;
}

} // namespace

line_table_refusal_t screen_relocated_line_table(const DWARFDataExtractor& data, std::uint64_t offset,
                                       std::uint8_t unit_address_size)
{
    // Prologue::parse, read for read.
    const std::uint64_t table_offset = offset;
    llvm::DataExtractor::Cursor cursor(offset);
    llvm::dwarf::FormParams params;
    std::uint64_t total_length = 0;
    std::tie(total_length, params.Format) = data.getInitialLength(cursor);
    const DWARFDataExtractor unit_data(data, cursor.tell() + total_length);
    params.Version = unit_data.getU16(cursor);
    // A header the reader cannot parse still leaves its table behind, with
    // no version to look up a file by (an assertion of its own).
    const auto unreadable_header = [&cursor] {
        llvm::consumeError(cursor.takeError());
        return line_table_refusal_t::header;
    };
    if (!cursor || params.Version < 2 || params.Version > 5) {
        return unreadable_header();
    }
    if (params.Version >= 5) {
        params.AddrSize = unit_data.getU8(cursor);
        unit_data.getU8(cursor); // segment selector size
        // LineTable::parse asserts that the header's size, when it names
        // one, is the unit's.
        if (cursor && params.AddrSize != 0 && params.AddrSize != unit_address_size) {
            llvm::consumeError(cursor.takeError());
            return line_table_refusal_t::address_size;
        }
    }
    const std::uint64_t header_length = unit_data.getRelocatedValue(cursor, params.getDwarfOffsetByteSize());
    const DWARFDataExtractor header_data(unit_data, header_length + cursor.tell());
    header_data.getU8(cursor); // minimum instruction length
    if (params.Version >= 4) {
        header_data.getU8(cursor); // maximum operations per instruction
    }
    header_data.getU8(cursor); // default is_stmt
    header_data.getU8(cursor); // line base
    header_data.getU8(cursor); // line range
    const std::uint8_t opcode_base = header_data.getU8(cursor);
    std::vector<std::uint8_t> opcode_lengths;
    for (unsigned i = 1; i < opcode_base && cursor; ++i) {
        opcode_lengths.push_back(header_data.getU8(cursor));
    }
    if (!cursor) {
        return unreadable_header();
    }
    std::uint64_t tables_offset = cursor.tell();
    if (params.Version >= 5) {
        const line_table_refusal_t tables = screen_entry_tables(header_data, tables_offset, params);
        if (tables != line_table_refusal_t::none) {
            return tables;
        }
    }

    // LineTable::parse: the program runs from the header's stated end to
    // the table's, cut to the section.
    const std::uint64_t length_size = params.Format == llvm::dwarf::DWARF64 ? 12 : 4;
    std::uint64_t program_length = total_length + length_size;
    if (!data.isValidOffsetForDataOfSize(table_offset, program_length)) {
        program_length = data.size() - table_offset;
    }
    const std::uint64_t end = table_offset + program_length;
    const std::uint64_t start =
        table_offset + header_length + length_size + 2 + params.getDwarfOffsetByteSize() + (params.Version >= 5 ? 2 : 0);
    return screen_program(DWARFDataExtractor(data, end), start, end, opcode_base, opcode_lengths);
}

line_table_refusal_t screen_line_table(byte_span_t section, std::uint64_t offset, std::uint8_t unit_address_size,
                                       bool little_endian)
{
    const DWARFDataExtractor data(llvm::StringRef(reinterpret_cast<const char*>(section.data()), section.size()),
                                  little_endian, unit_address_size);
    return offset < section.size() ? screen_relocated_line_table(data, offset, unit_address_size) : line_table_refusal_t::none;
}

} // namespace vantor::elfdwarf::detail
