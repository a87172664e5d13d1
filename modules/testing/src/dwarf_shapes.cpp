/*
 * Turns a compact byte description into ELF files with DWARF sections, and provides the builder
 * that writes such descriptions. The assembler reads flags and a function count, then performs one
 * operation after another, each appending to sections held in memory. Values that depend on the
 * final layout are written as placeholders and recorded as patches, which finish() resolves before
 * it writes the image and, if asked for, a separate debug file. A running byte count cuts down the
 * counts a description asks for. The builder's methods must write their fields in exactly the
 * order in which the assembler reads them.
 */
#include "testing/dwarf_shapes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::testing::elf {

namespace {

using dwarf::attribute_spec_t;

// A description names a tag by its index here, taken modulo the size, so inserting or reordering
// values changes what existing descriptions produce. The same holds for the two tables below.
constexpr std::array<std::uint64_t, 17> tags = {0x11, 0x2e, 0x1d, 0x0b, 0x34, 0x05, 0x41, 0x4a,  0x3c,
                                                0x24, 0x13, 0x39, 0x48, 0x0f, 0x16, 0x00, 0x8765};
constexpr std::array<std::uint64_t, 36> attributes = {0x03,   0x11, 0x12,   0x10, 0x55, 0x31, 0x47,   0x58,   0x59,
                                                      0x72,   0x73, 0x74,   0x8c, 0x02, 0x76, 0x2130, 0x2131, 0x2132,
                                                      0x2133, 0x6e, 0x2007, 0x1b, 0x01, 0x20, 0x40,   0x3a,   0x3b,
                                                      0x49,   0x52, 0x57,   0x13, 0x25, 0x8a, 0x27,   0x3c,   0x2000};
constexpr std::array<std::uint64_t, 50> forms = {
    0x01, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,   0x0d,   0x0e,   0x0f,   0x10, 0x11, 0x12,
    0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d,   0x1e,   0x1f,   0x20,   0x21, 0x22, 0x23,
    0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x1f01, 0x1f02, 0x1f20, 0x1f21, 0x02, 0x00};

constexpr std::uint64_t count_limit = shape_image_limit;
constexpr std::uint64_t attribute_limit = 100'000;
constexpr std::uint64_t function_limit = 100'000;
constexpr std::uint64_t text_address = 0x1000;
// Operations of one description, repeats included: some write no bytes.
constexpr std::uint64_t operation_limit = 100'000;
// Requests that each rewrite a section when the files are made.
constexpr std::size_t compress_limit = 16;
// A function's symbol: its entry and its name, f<index>.
constexpr std::uint64_t symbol_bytes = 32;
// A section's header and its name.
constexpr std::uint64_t header_bytes = 96;

// Reads the description front to back. Past its end every byte is zero, so a truncated description
// still decodes, with zeros for the fields it lacks.
class reader_t {
public:
    explicit reader_t(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint8_t byte() { return at_ < data_.size() ? data_[at_++] : 0; }
    // Decodes a ULEB128 number: 0xE5 0x8E 0x26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485.
    // It stops after ten bytes even if the last one asks for more, and a value above the cap
    // becomes the cap.
    std::uint64_t number(std::uint64_t cap = count_limit)
    {
        std::uint64_t value = 0;
        for (unsigned shift = 0; shift < 70; shift += 7) {
            const std::uint8_t b = byte();
            if (shift < 64) {
                value |= std::uint64_t{b & 0x7fu} << shift;
            }
            if ((b & 0x80) == 0) {
                break;
            }
        }
        return std::min(value, cap);
    }
    // Returns fewer bytes than asked for when the input runs short; a caller that needs the full
    // size pads the rest itself.
    std::span<const std::uint8_t> take(std::size_t count)
    {
        count = std::min(count, data_.size() - at_);
        const auto out = data_.subspan(at_, count);
        at_ += count;
        return out;
    }
    [[nodiscard]] bool done() const { return at_ >= data_.size(); }
    [[nodiscard]] std::size_t at() const { return at_; }
    void seek(std::size_t at) { at_ = at; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// What a value waits for until every section is laid out.
enum class target_t {
    line_table,
    range_list_4,
    range_list_5,
    location_list,
    rnglists_base,
    loclists_base,
    addr_base,
    str_offsets_base,
    string,
    line_string,
    abbrev_table,
    section_entry,     // entry p of the section, from its start
    unit_entry,        // entry p of the unit, from the unit's start
    section_entry_rel, // entry p of the section, from the unit's start
    none,              // the value stays as written
};

// A placeholder of the final size already stands at `at`, so resolving a patch moves no other
// byte. What `index` counts depends on the target: a list, a string, an entry or an abbreviation
// table. `unit_start` and `unit_index` matter just to targets that involve a unit's entries.
struct patch_t {
    shape_section_t section;
    std::size_t at;
    unsigned size; // 0: a 5-byte ULEB128
    target_t target;
    std::uint64_t index;
    std::size_t unit_start;
    std::size_t unit_index;
};

struct declaration_t {
    std::uint64_t code = 0;
    unsigned code_width = 1;
    bool children = false;
    std::vector<attribute_spec_t> attributes;
    // Those whose forms have bytes in an entry: an entry of thousands of
    // DW_FORM_flag_present attributes is one byte to write.
    std::vector<attribute_spec_t> valued;
};

// The length of a number in ULEB128, seven bits to a byte: 0x7f takes one byte, 0x80 two and
// 0x4000 three.
std::uint64_t uleb_size(std::uint64_t value)
{
    std::uint64_t size = 1;
    while (value > 0x7f) {
        value >>= 7;
        ++size;
    }
    return size;
}

bool has_bytes(std::uint64_t form)
{
    // DW_FORM_flag_present, DW_FORM_implicit_const, and the values no form has.
    return form != 0x19 && form != 0x21 && form != 0x2d && form != 0x02 && form != 0x00;
}

// Tables stay apart from .debug_abbrev until finish() joins them, so a declaration can still be
// added to an early table after later units have begun. `next_code` follows the code used last:
// after an explicit 10, the next declaration gets 11 by default.
struct abbrev_table_t {
    byte_writer_t bytes;
    std::vector<declaration_t> declarations;
    std::uint64_t next_code = 1;
};

// `length_at` is the position of the length value itself, which in 64-bit DWARF comes after the
// four-byte escape. Both it and `start` are offsets in the unit's section, unlike `entries`.
struct unit_t {
    shape_section_t section = shape_section_t::info;
    std::size_t start = 0;
    std::size_t length_at = 0;
    dwarf::unit_header_t header;
    std::size_t table = 0;
    std::vector<std::size_t> entries; // offsets from the unit's start
    std::optional<std::uint64_t> length_override;
    std::size_t abbrev_patch = 0;   // its index in the patches
    std::size_t entries_before = 0; // the entries of its section's earlier units
};

// Describes the one table a section holds, of lists, addresses or string offsets; the latter two
// leave the slot fields at zero. While `made` is false the section has no header, and resolve()
// uses a default base instead.
struct list_table_t {
    bool made = false;
    std::size_t length_at = 0;
    std::size_t base = 0; // the first byte after the header
    std::uint32_t slots = 0;
    std::uint32_t filled = 0;
};

// The CIE last written to a frame section. FDEs written later point back to its offset and take
// their format from it.
struct cie_state_t {
    dwarf::cie_t cie;
    std::uint64_t offset = 0;
    bool made = false;
};

// Kept until the files are made, because relocations need the index of their target section, which
// exists only once that section has been added.
struct relocation_request_t {
    relocation_format_t format;
    shape_section_t target;
    std::vector<relocation_t> relocations;
    std::optional<std::uint64_t> claimed;
    bool past_file;
};

struct compress_request_t {
    shape_section_t section;
    std::optional<std::uint64_t> claimed;
    std::uint64_t extra_headers;
};

struct code_request_t {
    bool nobits;
    std::uint64_t symbols;
};

// Indexed by the value of shape_section_t, so the order must match that enumeration.
constexpr std::array<std::string_view, shape_section_count> section_names = {".debug_info",        ".debug_types",
                                                                             ".debug_abbrev",      ".debug_line",
                                                                             ".debug_str",         ".debug_line_str",
                                                                             ".debug_ranges",      ".debug_rnglists",
                                                                             ".debug_loclists",    ".debug_addr",
                                                                             ".debug_str_offsets", ".debug_frame",
                                                                             ".eh_frame",          ".text",
                                                                             ".debug_aranges"};

// Both files carry this id, and its hexadecimal digits form the debug file's name: 40 digits
// beginning "d5a70102", then ".debug".
constexpr std::uint8_t shape_build_id[] = {0xd5, 0xa7, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                           0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12};

// Holds everything one description builds up, and is good for a single run(), since finish()
// appends the abbreviation tables to their section and resolves the patches in place.
class assembler_t {
public:
    explicit assembler_t(std::span<const std::uint8_t> description) : in_(description)
    {
        // One flag per bit. For example 0x49, which is 64 + 8 + 1, means 64-bit DWARF, a separate
        // debug file and big-endian order.
        const std::uint8_t flags = in_.byte();
        big_endian_ = (flags & 1) != 0;
        machine_ = (flags & 2) != 0 ? machine_t::aarch64 : machine_t::x86_64;
        image_rel_ = (flags & 4) != 0;
        separate_ = (flags & 8) != 0;
        debug_rel_ = (flags & 16) != 0;
        compress_all_ = (flags & 32) != 0;
        dwarf64_ = (flags & 64) != 0;
        address_size_ = (flags & 128) != 0 ? 4 : 8;
        for (auto& section : sections_) {
            // The writers are made anew because their byte order is known only after the flags.
            section = byte_writer_t(big_endian_);
        }
        instruction_ = return_instruction(machine_);
        // The functions' code and symbols take at most half the limit.
        const std::uint64_t function_room =
            shape_image_limit / 2 / (instruction_.size() + symbol_bytes * (separate_ ? 2 : 1));
        // With a four-byte instruction and a separate debug file, one function costs 4 + 2 * 32 =
        // 68 bytes. At least one function is made even if the description says zero, because
        // address_of() and others take numbers modulo this count.
        functions_ = std::max<std::uint64_t>(1, std::min(in_.number(function_limit), function_room));
        for (std::uint64_t i = 0; i < functions_; ++i) {
            section(shape_section_t::text).raw(instruction_);
        }
        // The addresses belong to the file that holds the DWARF: the debug file when there is one,
        // otherwise the image. In a relocatable file they count from the start of .text, hence
        // zero.
        base_address_ = (separate_ ? debug_rel_ : image_rel_) ? 0 : text_address;
        // The symbols of the functions, in the image and the debug file.
        extra_bytes_ = functions_ * symbol_bytes * (separate_ ? 2 : 1) + (image_rel_ ? 0 : text_address);
    }

    // Performs operations until the input, the room or the operation limit runs out, then makes
    // the files from whatever has been built.
    shape_images_t run()
    {
        std::size_t previous_start = 0;
        std::size_t previous_end = 0;
        while (!in_.done() && room() > 0 && performed_ < operation_limit) {
            const std::size_t start = in_.at();
            // The modulo gives every byte value a meaning, so no description is rejected for an
            // unknown operation.
            const auto op = static_cast<shape_op_t>(in_.byte() % shape_op_count);
            // A repeat replays the last operation that was not itself a repeat, so two repeats in
            // a row replay the same one. Before any operation the two positions are equal and
            // nothing happens.
            if (op == shape_op_t::repeat) {
                const std::uint64_t times = in_.number();
                const std::size_t resume = in_.at();
                for (std::uint64_t i = 0;
                     i < times && previous_end > previous_start && room() > 0 && performed_ < operation_limit; ++i) {
                    // The operation's own bytes are decoded again, including any data it takes
                    // from the description, but against the current state: a replayed unit, for
                    // instance, becomes another unit.
                    in_.seek(previous_start);
                    perform(static_cast<shape_op_t>(in_.byte() % shape_op_count));
                }
                // A replay leaves the reader at the end of the replayed operation, which would
                // make it read this repeat again.
                in_.seek(resume);
                continue;
            }
            perform(op);
            previous_start = start;
            previous_end = in_.at();
        }
        return finish();
    }

private:
    byte_writer_t& section(shape_section_t which) { return sections_[static_cast<unsigned>(which)]; }

    // Abbreviations are counted in table_bytes_, as their section stays empty until finish(). The
    // pending symbols, headers and relocations are in extra_bytes_.
    [[nodiscard]] std::size_t used() const
    {
        std::size_t total = extra_bytes_;
        for (const auto& section : sections_) {
            total += section.size();
        }
        return total + table_bytes_;
    }
    // Operations can overshoot the limit by a terminator or a last item, and the unsigned
    // difference would then wrap to a huge room.
    [[nodiscard]] std::size_t room() const
    {
        const std::size_t total = used();
        return total < shape_image_limit ? shape_image_limit - total : 0;
    }

    // Function numbers wrap round: with 3 functions of 4 bytes from 0x1000, number 5 is function
    // 2, at 0x1008.
    [[nodiscard]] std::uint64_t address_of(std::uint64_t function) const
    {
        return base_address_ + (function % functions_) * instruction_.size();
    }

    void perform(shape_op_t op)
    {
        // Replays pass through here too, so a large repeat count uses up the operation limit.
        ++performed_;
        switch (op) {
        case shape_op_t::unit:
            return begin_unit();
        case shape_op_t::abbrev:
            return declare();
        case shape_op_t::entry:
            return entries();
        case shape_op_t::end:
            return nulls();
        case shape_op_t::ranges:
            return ranges(false);
        case shape_op_t::locations:
            return ranges(true);
        case shape_op_t::lines:
            return lines();
        case shape_op_t::frames:
            return frames();
        case shape_op_t::table:
            return table();
        case shape_op_t::string:
            return string();
        case shape_op_t::relocations:
            return relocations();
        case shape_op_t::raw:
            return raw();
        // run() handles repeats itself and never replays one, so nothing is left to do here.
        case shape_op_t::repeat:
            return;
        case shape_op_t::compress:
            return compress();
        case shape_op_t::code:
            return code();
        case shape_op_t::patch:
            return patch();
        }
    }

    // --- units and entries ---------------------------------------------------

    void close_unit()
    {
        if (units_.empty() || closed_) {
            return;
        }
        unit_t& unit = units_.back();
        byte_writer_t& out = section(unit.section);
        // The length covers everything up to the end of the section, so a unit must be closed
        // before the next one begins there.
        out.end_length(unit.length_at, unit.header.dwarf64);
        // The override comes second, since end_length() has just written the real length over the
        // same field.
        if (unit.length_override) {
            out.patch(unit.length_at, *unit.length_override, unit.header.dwarf64 ? 8 : 4);
        }
        closed_ = true;
    }

    std::size_t new_table()
    {
        ++table_bytes_; // its terminator
        tables_.push_back({byte_writer_t(big_endian_), {}, 1});
        return tables_.size() - 1;
    }

    void begin_unit()
    {
        // Reading is kept apart from open_unit(), so current_unit() can open a default unit
        // without consuming any of the description.
        const std::uint8_t mode = in_.byte();
        const std::uint64_t table = in_.number();
        open_unit(mode, table);
    }

    void open_unit(std::uint8_t mode, std::uint64_t table)
    {
        close_unit();
        unit_t unit;
        // The two low bits give versions 2 to 5. A mode of 7, for example, makes version 2 + 3 = 5
        // with unit type 1 + 1 = 2.
        unit.header.version = static_cast<std::uint16_t>(2 + mode % 4);
        unit.header.unit_type = static_cast<std::uint8_t>(1 + (mode >> 2) % 6);
        // The comparison works as an exclusive or: the bit flips the description's default format
        // for this unit.
        unit.header.dwarf64 = dwarf64_ != ((mode & 0x20) != 0);
        unit.header.address_size = (mode & 0x80) != 0 ? (address_size_ == 8 ? 4 : 8) : address_size_;
        const bool type_unit_5 = unit.header.version >= 5 && (unit.header.unit_type == dwarf::ut_type ||
                                                              unit.header.unit_type == dwarf::ut_split_type);
        unit.header.in_debug_types = unit.header.version < 5 && (mode & 0x40) != 0;
        if (unit.header.in_debug_types || type_unit_5) {
            // Signatures run upwards from 0x5eed0000 in the order the type units are made. Form
            // 0x20 writes the same base plus its value, so value 2 names the third type unit.
            unit.header.type_signature = 0x5eed0000 + type_units_++;
        }
        unit.header.dwo_id = 0xd0d0 + units_.size();
        unit.section = unit.header.in_debug_types ? shape_section_t::types : shape_section_t::info;
        // Zero asks for a new table; other numbers share an existing one. With 3 tables, 5 gives
        // (5 - 1) % 3 = 1, the second table.
        unit.table = table == 0 || tables_.empty() ? new_table() : (table - 1) % tables_.size();
        byte_writer_t& out = section(unit.section);
        unit.start = out.size();
        unit.length_at = dwarf::begin_unit(out, unit.header);
        const unsigned offset_size = unit.header.dwarf64 ? 8 : 4;
        // The type offset is the last field of such a header, so it begins one offset size before
        // the end, and the header's length is its value.
        if (unit.header.in_debug_types || type_unit_5) {
            // The type offset names the unit's first entry.
            out.patch(out.size() - offset_size, out.size() - unit.start, offset_size);
        }
        // The table's offset is unknown until all tables are complete. The patch's index is
        // remembered so that patch() can cancel it, and units_.size() is this unit's index because
        // the unit is pushed afterwards.
        unit.abbrev_patch = patches_.size();
        patches_.push_back({unit.section, dwarf::abbrev_offset_position(unit.start, unit.header), offset_size,
                            target_t::abbrev_table, unit.table, unit.start, units_.size()});
        units_.push_back(std::move(unit));
        closed_ = false;
    }

    unit_t& current_unit()
    {
        if (units_.empty() || closed_) {
            // An operation that needs a unit when none is open gets a 2 + 2 = version 4 unit of
            // type 1, with a table of its own.
            open_unit(2, 0);
        }
        return units_.back();
    }

    void declare()
    {
        const std::uint64_t tag = tags[in_.byte() % tags.size()];
        const std::uint8_t shape = in_.byte();
        const bool children = (shape & 1) != 0;
        const unsigned width = 1 + (shape >> 1) % 5;
        // current_unit() may open a unit and add a table, so the reference is taken after that;
        // nothing below adds another.
        abbrev_table_t& table = tables_[current_unit().table];
        // An explicit code may be any 64-bit number, including zero or one already in the table.
        const std::uint64_t code = (shape & 0x10) != 0 ? in_.number(~std::uint64_t{0}) : table.next_code;
        table.next_code = code + 1;
        std::uint64_t count = in_.number(attribute_limit);
        // The pattern has 1 to 8 pairs and is repeated to fill the count: 5 attributes from the
        // pairs A and B come out as A B A B A.
        const unsigned pattern_length = 1 + in_.byte() % 8;
        std::vector<attribute_spec_t> pattern;
        // The most bytes one attribute of the pattern takes: its name and
        // form, and an implicit constant's value (the pair's index).
        std::uint64_t widest = 1;
        for (unsigned i = 0; i < pattern_length; ++i) {
            const std::uint64_t attribute = attributes[in_.byte() % attributes.size()];
            const std::uint64_t form = forms[in_.byte() % forms.size()];
            pattern.push_back({attribute, form, static_cast<std::int64_t>(i)});
            widest =
                std::max(widest, uleb_size(attribute) + uleb_size(form) + (form == dwarf::form_implicit_const ? 1 : 0));
        }
        // The count is cut before the vectors are filled. A pair with attribute 0x2133 and form
        // 0x1f20 takes 2 + 2 = 4 bytes, so 1000 bytes of room allow at most 250 of them.
        count = std::min(count, room() / widest);
        declaration_t declaration{code, width, children, {}, {}};
        for (std::uint64_t i = 0; i < count; ++i) {
            declaration.attributes.push_back(pattern[i % pattern.size()]);
            if (has_bytes(pattern[i % pattern.size()].form)) {
                declaration.valued.push_back(pattern[i % pattern.size()]);
            }
        }
        // The size is measured around the call because an abbreviation also has a code, a tag and
        // other bytes besides its attributes.
        const std::size_t before = table.bytes.size();
        dwarf::abbreviation(table.bytes, code, width, tag, children, declaration.attributes);
        table_bytes_ += table.bytes.size() - before;
        table.declarations.push_back(std::move(declaration));
    }

    void entries()
    {
        unit_t& unit = current_unit();
        const std::uint64_t which = in_.number();
        const std::uint8_t mode = in_.byte();
        const std::uint64_t value = in_.number(~std::uint64_t{0});
        const std::uint64_t repeats = std::max<std::uint64_t>(1, in_.number());
        const abbrev_table_t& table = tables_[unit.table];
        byte_writer_t& out = section(unit.section);
        for (std::uint64_t i = 0; i < repeats && room() > 0; ++i) {
            // Recorded before the code is written, so that a reference lands on the entry's first
            // byte.
            unit.entries.push_back(out.size() - unit.start);
            // Bit 3 makes the value count up: a value of 5 with 3 repeats gives 5, 6 and 7,
            // otherwise 5 each time.
            const std::uint64_t p = (mode & 8) != 0 ? value + i : value;
            // Bytes added to a table by raw() are not known as declarations. The code alone is
            // written then, and it may name an abbreviation among those raw bytes.
            if (table.declarations.empty()) {
                out.uleb(which + 1);
                continue;
            }
            const declaration_t& declaration = table.declarations[which % table.declarations.size()];
            // LLVM finds an entry's attributes after as many bytes as its
            // declaration's code takes: bit 5 writes the shortest code.
            out.uleb(declaration.code, (mode & 0x20) != 0 ? 0 : declaration.code_width);
            for (const attribute_spec_t& attribute : declaration.valued) {
                // When the room runs out the entry simply ends here, with its remaining attributes
                // absent.
                if (room() == 0) {
                    break;
                }
                value_of(unit, attribute.attribute, attribute.form, mode, p, 0);
            }
        }
    }

    void add_patch(const unit_t& unit, unsigned size, target_t target, std::uint64_t index)
    {
        byte_writer_t& out = section(unit.section);
        // The position must be taken before the placeholder is written. units_.size() - 1 is right
        // because units are written one at a time, so `unit` is the last one.
        patches_.push_back({unit.section, out.size(), size, target, index, unit.start, units_.size() - 1});
        if (size == 0) {
            out.uleb(0, 5);
        } else {
            out.zeros(size);
        }
    }

    void reference(const unit_t& unit, unsigned size, std::uint8_t mode, std::uint64_t p)
    {
        // The two low bits choose what a reference names. 0 is entry p of this unit. 1 counts on
        // from the entries so far, and as the current entry is already among them, p = 0 is the
        // next one. 2 writes p itself. The rest take entry p of the whole section, which may
        // belong to another unit.
        switch (mode & 3) {
        case 0:
            return add_patch(unit, size, target_t::unit_entry, p);
        case 1:
            return add_patch(unit, size, target_t::unit_entry, unit.entries.size() + p);
        case 2:
            if (size == 0) {
                section(unit.section).uleb(p);
            } else {
                section(unit.section).uint(p, size);
            }
            return;
        default:
            return add_patch(unit, size, target_t::section_entry_rel, p);
        }
    }

    // A block's bytes, as far as the room goes: its length field says what
    // the description asked, so a block may claim more than follows it.
    void block(byte_writer_t& out, std::uint8_t mode, std::uint64_t length)
    {
        length = std::min<std::uint64_t>(length, room());
        // Bit 2 takes the contents from the description, padded with zeros if it ends early;
        // otherwise the block is all zeros.
        if ((mode & 4) != 0) {
            const auto bytes = in_.take(length);
            out.raw(bytes);
            out.zeros(length - bytes.size());
        } else {
            out.zeros(length);
        }
    }

    // The bytes of a form whose values have a fixed size; 0 for the others.
    [[nodiscard]] static unsigned fixed_value_size(const unit_t& unit, std::uint64_t form)
    {
        const unsigned offset_size = unit.header.dwarf64 ? 8 : 4;
        switch (form) {
        case 0x01:
            return unit.header.address_size;
        case 0x0b:
        case 0x0c:
        case 0x11:
        case 0x25:
        case 0x29:
            return 1;
        case 0x05:
        case 0x12:
        case 0x26:
        case 0x2a:
            return 2;
        case 0x27:
        case 0x2b:
            return 3;
        case 0x06:
        case 0x13:
        case 0x1c:
        case 0x28:
        case 0x2c:
            return 4;
        case 0x07:
        case 0x14:
        case 0x20:
        case 0x24:
            return 8;
        case 0x1e:
            return 16;
        case 0x0e:
        case 0x17:
        case 0x1d:
        case 0x1f:
        case 0x1f20:
        case 0x1f21:
            return offset_size;
        case 0x10:
            // DWARF 2 gave this form the size of an address; later versions use the size of an
            // offset. value_of() makes the same choice.
            return unit.header.version <= 2 ? unit.header.address_size : offset_size;
        default:
            return 0;
        }
    }

    // Bit 7 of the mode: the value's bytes as the description gives them
    // (a number for LEB128 forms), whatever offset, base, index or address
    // they make. Bit 6: an address is the unit's tombstone, an address
    // index names none. False when neither applies to the form.
    bool written_as_described(const unit_t& unit, std::uint64_t form, std::uint8_t mode)
    {
        byte_writer_t& out = section(unit.section);
        // These forms have no fixed size, so with bit 7 they take one number from the description
        // instead of a fixed count of bytes.
        const bool leb = form == 0x0f || form == 0x15 || form == 0x1a || form == 0x1b || form == 0x22 ||
                         form == 0x23 || form == 0x1f01 || form == 0x1f02;
        if ((mode & 0x80) != 0) {
            if (form == 0x08) {
                // A name of its own: a linkage or short name to demangle.
                const auto bytes = in_.take(in_.number(room()));
                out.raw(bytes).u8(0);
                return true;
            }
            if (leb) {
                out.uleb(in_.number(~std::uint64_t{0}));
                return true;
            }
            if (const unsigned size = fixed_value_size(unit, form); size != 0) {
                const auto bytes = in_.take(size);
                out.raw(bytes);
                // A description that ends inside the value is padded, so the attribute keeps its
                // size and the following ones stay aligned with their forms.
                out.zeros(size - bytes.size());
                return true;
            }
            // The form is a block, an indirect form or another without a rule here, and value_of()
            // writes its ordinary value. Bit 6 is not looked at when bit 7 is set.
            return false;
        }
        if ((mode & 0x40) != 0) {
            if (form == 0x01) {
                out.uint(~std::uint64_t{0}, unit.header.address_size);
                return true;
            }
            if (form == 0x1b || form == 0x1f01) {
                out.uleb(0xffffffff);
                return true;
            }
            if (form >= 0x29 && form <= 0x2c) {
                // These four forms are 1 to 4 bytes wide in order: 0x29 - 0x28 = 1, up to 0x2c -
                // 0x28 = 4.
                out.uint(~std::uint64_t{0}, static_cast<unsigned>(form - 0x28));
                return true;
            }
        }
        return false;
    }

    void value_of(const unit_t& unit, std::uint64_t attribute, std::uint64_t form, std::uint8_t mode, std::uint64_t p,
                  unsigned depth)
    {
        if (written_as_described(unit, form, mode)) {
            return;
        }
        byte_writer_t& out = section(unit.section);
        const unsigned offset_size = unit.header.dwarf64 ? 8 : 4;
        switch (form) {
        case 0x01:
            out.uint(address_of(p), unit.header.address_size);
            break;
        case 0x03:
            // The value is cut to what the two-byte length can hold, so 70000 claims 65535 bytes,
            // even if block() then has room for fewer.
            p = std::min<std::uint64_t>(p, 0xffff);
            out.u16(p);
            block(out, mode, p);
            break;
        case 0x04:
            p = std::min<std::uint64_t>(p, 0xffffffff);
            out.u32(p);
            block(out, mode, p);
            break;
        case 0x09:
        case 0x18:
            // Here the length is cut to the room before it is written, unlike the fixed-width
            // lengths above, which may claim far more than follows.
            p = std::min<std::uint64_t>(p, room());
            out.uleb(p);
            block(out, mode, p);
            break;
        case 0x0a:
            // The one-byte length wraps instead of stopping at its maximum: 300 becomes 44.
            p &= 0xff;
            out.u8(p);
            block(out, mode, p);
            break;
        case 0x05:
            out.u16(constant(attribute, mode, p));
            break;
        case 0x06:
            out.u32(constant(attribute, mode, p));
            break;
        case 0x07:
            out.u64(constant(attribute, mode, p));
            break;
        case 0x0b:
            out.u8(constant(attribute, mode, p));
            break;
        case 0x0c:
            out.u8(1);
            break;
        case 0x0d:
            out.sleb(static_cast<std::int64_t>(p));
            break;
        case 0x0f:
            out.uleb(constant(attribute, mode, p));
            break;
        case 0x1e:
            out.u64(p).u64(0);
            break;
        case 0x08:
            // Both length and letter follow from the value, so neighbouring values give different
            // strings: 27 makes 1 + 27 = 28 letters "b". The room can shorten the string, but its
            // terminator is still written.
            out.fill(std::min<std::uint64_t>(1 + p % 64, room()), 'a' + p % 26).u8(0);
            break;
        case 0x0e:
            add_patch(unit, offset_size, target_t::string, p);
            break;
        case 0x1f:
            add_patch(unit, offset_size, target_t::line_string, p);
            break;
        case 0x1d:
        case 0x1f20:
        case 0x1f21:
            out.uint(p, offset_size);
            break;
        case 0x10:
            add_patch(unit, unit.header.version <= 2 ? unit.header.address_size : offset_size, target_t::section_entry,
                      p);
            break;
        case 0x11:
            reference(unit, 1, mode, p);
            break;
        case 0x12:
            reference(unit, 2, mode, p);
            break;
        case 0x13:
            reference(unit, 4, mode, p);
            break;
        case 0x14:
            reference(unit, 8, mode, p);
            break;
        case 0x15:
            reference(unit, 0, mode, p);
            break;
        case 0x16: {
            // The value also picks the inner form. Value 20 picks 0x16 again, and at the second
            // level the inner form is fixed to 0x0b, so the recursion ends there.
            const std::uint64_t inner = depth > 0 ? 0x0b : forms[p % forms.size()];
            out.uleb(inner);
            value_of(unit, attribute, inner, mode, p, depth + 1);
            break;
        }
        case 0x17:
            section_offset(unit, attribute, p);
            break;
        // Reached just through form 0x16, because entries() passes over declared forms that have
        // no bytes.
        case 0x19:
        case 0x21:
            break;
        case 0x1a:
        case 0x1b:
        case 0x22:
        case 0x23:
        case 0x1f01:
        case 0x1f02:
            out.uleb(p);
            break;
        case 0x25:
        case 0x29:
            out.uint(p, 1);
            break;
        case 0x26:
        case 0x2a:
            out.uint(p, 2);
            break;
        case 0x27:
        case 0x2b:
            out.uint(p, 3);
            break;
        case 0x28:
        case 0x2c:
        case 0x1c:
            out.uint(p, 4);
            break;
        case 0x24:
            out.uint(p, 8);
            break;
        case 0x20:
            out.u64(0x5eed0000 + p);
            break;
        default:
            break; // forms without a size: nothing LLVM could read
        }
    }

    // A constant's value: a high PC is a length, from the entry's function
    // to the end of the code (bit 4 of the mode: that function alone).
    [[nodiscard]] std::uint64_t constant(std::uint64_t attribute, std::uint8_t mode, std::uint64_t p) const
    {
        constexpr std::uint64_t high_pc = 0x12;
        if (attribute != high_pc) {
            return p;
        }
        // With 10 functions of 4 bytes, value 3 gives 10 - 3 = 7 functions, or 28 bytes, which
        // reaches from the low PC written for the same value to the end of the code. With bit 4 it
        // is 4 bytes.
        const std::uint64_t functions = (mode & 0x10) != 0 ? 1 : functions_ - p % functions_;
        return functions * instruction_.size();
    }

    void section_offset(const unit_t& unit, std::uint64_t attribute, std::uint64_t p)
    {
        const unsigned size = unit.header.dwarf64 ? 8 : 4;
        // The form says only that the value is an offset, so the attribute decides which section's
        // lists or tables it points into. For an attribute not named here the value is written
        // unchanged.
        switch (attribute) {
        case 0x10:
            return add_patch(unit, size, target_t::line_table, p);
        case 0x55:
            // The unit's version decides which kind of range list it names; if just the other kind
            // was made, resolve() yields zero.
            return add_patch(unit, size, unit.header.version >= 5 ? target_t::range_list_5 : target_t::range_list_4, p);
        case 0x02:
        case 0x40:
            return add_patch(unit, size, target_t::location_list, p);
        case 0x72:
            return add_patch(unit, size, target_t::str_offsets_base, p);
        case 0x73:
        case 0x2133:
            return add_patch(unit, size, target_t::addr_base, p);
        case 0x74:
        case 0x2132:
            return add_patch(unit, size, target_t::rnglists_base, p);
        case 0x8c:
            return add_patch(unit, size, target_t::loclists_base, p);
        default:
            section(unit.section).uint(p, size);
        }
    }

    void nulls()
    {
        const unit_t& unit = current_unit();
        // At least one null is written. Nulls are not recorded among the unit's entries, so
        // references do not count them.
        const std::uint64_t count = std::max<std::uint64_t>(1, in_.number(room()));
        section(unit.section).zeros(count);
    }

    // --- lists and tables ----------------------------------------------------

    list_table_t& list_table(shape_section_t which, std::uint64_t slots)
    {
        list_table_t& table = which == shape_section_t::rnglists ? rnglists_ : loclists_;
        // The header and slots are written once, before the first list, so later operations cannot
        // change the number of slots. The format is the description's default, not that of the
        // current unit.
        if (!table.made) {
            table.made = true;
            table.slots = static_cast<std::uint32_t>(std::min<std::uint64_t>(slots, 64));
            byte_writer_t& out = section(which);
            table.length_at = dwarf::begin_list_table(out, dwarf64_, address_size_, table.slots);
            table.base = out.size();
            out.zeros(table.slots * (dwarf64_ ? 8 : 4));
        }
        return table;
    }

    void ranges(bool locations)
    {
        const std::uint8_t mode = in_.byte();
        // A range list uses bit 0 for the version and the next two for the kind; a location list
        // has just the kind, in the two low bits.
        const unsigned kind = locations ? mode % 4 : (mode >> 1) % 4;
        const std::uint64_t entries = in_.number();
        const std::uint64_t base_every = in_.number();
        // All three numbers are read even where a list does not use them, so the operation has the
        // same fields in each of its forms.
        const std::uint64_t slots = in_.number();
        if (!locations && (mode & 1) == 0) {
            byte_writer_t& out = section(shape_section_t::ranges);
            range_lists_4_.push_back(out.size());
            for (std::uint64_t i = 0; i < entries && room() > 0; ++i) {
                // An entry whose first address is all ones sets a new base in this format. With
                // `base_every` 2, one precedes entries 0, 2, 4 and so on; with 0 there is none.
                if (base_every != 0 && i % base_every == 0) {
                    out.uint(~std::uint64_t{0}, address_size_).uint(address_of(i), address_size_);
                }
                // Kind 0: absolute addresses; others: offsets from the base.
                const std::uint64_t start = kind == 0 ? address_of(i) : (i % functions_) * instruction_.size();
                // Each range is one byte long. An empty one at offset zero would be a pair of
                // zeros, which ends the list.
                out.uint(start, address_size_).uint(start + 1, address_size_);
            }
            out.uint(0, address_size_).uint(0, address_size_);
            return;
        }
        const shape_section_t which = locations ? shape_section_t::loclists : shape_section_t::rnglists;
        list_table_t& table = list_table(which, slots);
        byte_writer_t& out = section(which);
        std::vector<std::size_t>& lists = locations ? location_lists_ : range_lists_5_;
        const unsigned offset_size = dwarf64_ ? 8 : 4;
        lists.push_back(out.size());
        // The first lists also get a slot, holding their distance from the start of the slots:
        // with 4 slots of 4 bytes, the first list is at 16. Lists beyond the slots can be reached
        // just by section offset.
        if (table.filled < table.slots) {
            out.patch(table.base + table.filled * offset_size, out.size() - table.base, offset_size);
            ++table.filled;
        }
        // Location list kinds are those of range lists, one further from
        // the base address on (DW_LLE_default_location takes 5).
        const auto code = [&](std::uint8_t range_kind) {
            // Setting a base address is 5 in a range list and 6 in a location list, and the two
            // kinds after it shift likewise. Lower codes are the same in both, so the lines that
            // write those skip this step.
            return static_cast<std::uint8_t>(locations && range_kind >= dwarf::rle_base_address ? range_kind + 1
                                                                                                : range_kind);
        };
        const auto expression = [&] {
            // A location entry ends with an expression and its length, here a single byte. Entries
            // that set a base carry no expression, so this runs only after the switch.
            if (locations) {
                out.uleb(1).u8(0x50);
            }
        };
        const std::uint64_t step = instruction_.size();
        for (std::uint64_t i = 0; i < entries && room() > 0; ++i) {
            if (base_every != 0 && i % base_every == 0) {
                if (kind == 3) {
                    // This kind names its addresses by their index in .debug_addr, so it depends
                    // on a table operation having put enough addresses there.
                    out.u8(dwarf::rle_base_addressx).uleb(i);
                } else {
                    out.u8(code(dwarf::rle_base_address)).uint(address_of(i), address_size_);
                }
            }
            const std::uint64_t function = i % functions_;
            switch (kind) {
            case 0:
                out.u8(dwarf::rle_offset_pair).uleb(function * step).uleb(function * step + 1);
                break;
            case 1:
                out.u8(code(dwarf::rle_start_length)).uint(address_of(i), address_size_).uleb(1);
                break;
            case 2:
                out.u8(code(dwarf::rle_start_end)).uint(address_of(i), address_size_);
                out.uint(address_of(i) + 1, address_size_);
                break;
            default:
                out.u8(dwarf::rle_startx_length).uleb(i).uleb(1);
                break;
            }
            expression();
        }
        out.u8(dwarf::rle_end_of_list);
    }

    void table()
    {
        const std::uint8_t mode = in_.byte();
        const bool string_offsets = (mode & 1) != 0;
        const std::uint64_t entries = in_.number();
        const unsigned offset_size = dwarf64_ ? 8 : 4;
        // Bit 1 is tested first and wins over bit 0, whatever that says.
        if ((mode & 2) != 0) {
            return address_ranges(entries);
        }
        if (string_offsets) {
            byte_writer_t& out = section(shape_section_t::str_offsets);
            // Later operations extend the same table, whose length is filled in by finish().
            if (!str_offsets_.made) {
                str_offsets_.made = true;
                str_offsets_.length_at = dwarf::begin_string_offsets_table(out, dwarf64_);
                str_offsets_.base = out.size();
            }
            for (std::uint64_t i = 0; i < entries && room() > 0; ++i) {
                // Entry i names string i, wrapping round when there are fewer strings. These may
                // be added later, as the offsets are resolved at the end. No unit is involved,
                // hence the two zeros.
                patches_.push_back({shape_section_t::str_offsets, out.size(), offset_size, target_t::string, i, 0, 0});
                out.zeros(offset_size);
            }
            return;
        }
        byte_writer_t& out = section(shape_section_t::addr);
        if (!addresses_.made) {
            addresses_.made = true;
            addresses_.length_at = dwarf::begin_address_table(out, dwarf64_, address_size_);
            addresses_.base = out.size();
        }
        for (std::uint64_t i = 0; i < entries && room() > 0; ++i) {
            out.uint(address_of(i), address_size_);
        }
    }

    // A .debug_aranges set of `entries` functions, one each, naming the
    // unit written last (the section's first unit before any), which LLVM's
    // address map then takes instead of the unit entry's ranges.
    void address_ranges(std::uint64_t entries)
    {
        byte_writer_t& out = section(shape_section_t::aranges);
        const std::size_t start = out.size();
        const std::uint64_t unit = units_.empty() ? 0 : units_.back().start;
        out.u32(0).u16(2).u32(unit).u8(address_size_).u8(0);
        // The address pairs must start at a multiple of their own size from the start of the set.
        // The header takes 12 bytes, so both 4-byte and 8-byte addresses begin at 16.
        while ((out.size() - start) % (2 * address_size_) != 0) {
            out.u8(0);
        }
        for (std::uint64_t i = 0; i < entries && room() > 0; ++i) {
            out.uint(address_of(i), address_size_).uint(instruction_.size(), address_size_);
        }
        out.uint(0, address_size_).uint(0, address_size_);
        // The length does not count its own four bytes.
        out.patch(start, out.size() - start - 4, 4);
    }

    void string()
    {
        const std::uint8_t mode = in_.byte();
        const std::uint64_t length = in_.number(room());
        const bool line_str = (mode & 1) != 0;
        byte_writer_t& out = section(line_str ? shape_section_t::line_str : shape_section_t::str);
        (line_str ? line_strings_ : strings_).push_back(out.size());
        // The offset was recorded first, so string number n is the n-th one made in its section. A
        // mode of 5 writes the letter "c" to the line strings: bit 0 is set and 5 >> 1 is 2.
        out.fill(length, static_cast<std::uint8_t>('a' + (mode >> 1) % 26)).u8(0);
    }

    // --- lines and frames ----------------------------------------------------

    void lines()
    {
        const std::uint8_t mode = in_.byte();
        const std::uint64_t files = std::max<std::uint64_t>(1, in_.number(4096));
        const std::uint64_t name_length = in_.number(room());
        const std::uint64_t rows = in_.number();
        const std::uint64_t claimed = in_.number(~std::uint64_t{0});
        dwarf::line_table_t table;
        // The mode's bits are the version (0-1), 64-bit format (2), address size (3-4), the ending
        // (5) and the kind of row (6-7). So 0x43 is a version 5 table whose rows use kind 1.
        table.version = static_cast<std::uint16_t>(2 + mode % 4);
        table.dwarf64 = (mode & 4) != 0;
        constexpr std::uint8_t address_sizes[] = {8, 4, 0, 16};
        table.address_size = address_sizes[(mode >> 3) % 4];
        // Here 8 stands for the description's own size; 4, 0 and 16 go into the header as they
        // are. Addresses in the program keep the description's size either way.
        if (table.address_size == 8) {
            table.address_size = address_size_;
        }
        table.directories.push_back("/src");
        // A name that leaves no room for its own entry would be made and
        // never used, again by every repeat.
        const std::string long_name(std::min<std::uint64_t>(name_length, room() > 16 ? room() - 16 : 0), 'n');
        for (std::uint64_t i = 0; i < files && room() > long_name.size() + 16 * i; ++i) {
            // Only the first file can have the long name, and the others are numbered. The loop
            // reckons 16 more bytes for each file and stops when the room would be used up.
            table.files.push_back({i == 0 && !long_name.empty() ? long_name : "f" + std::to_string(i) + ".c", 0});
        }
        byte_writer_t program(big_endian_);
        dwarf::line_set_address(program, address_of(0), address_size_);
        const unsigned kind = mode >> 6;
        // DWARF 5 numbers files from 0, yet the file register starts at 1.
        const std::uint64_t first_file = table.version >= 5 ? 0 : 1;
        // With a single file numbered 0, the register's initial 1 would name no file. With several
        // files, each row sets the register itself.
        if (first_file == 0 && table.files.size() == 1) {
            program.u8(dwarf::lns_set_file).uleb(0);
        }
        const std::uint64_t step = instruction_.size();
        // The header's file names are not in the room yet: the rows get
        // what is left of it.
        std::uint64_t names = 0;
        for (const dwarf::line_file_t& file : table.files) {
            names += file.name.size() + 16;
        }
        for (std::uint64_t i = 0; i < rows && room() > names + program.size(); ++i) {
            if (table.files.size() > 1) {
                program.u8(dwarf::lns_set_file).uleb(first_file + i % table.files.size());
            }
            switch (kind) {
            // The opcode packs both steps. With a line base of -5, a line range of 14 and an
            // opcode base of 13, the first row is 13 + 6 = 19, and later rows with a step of 1 are
            // 19 + 14 = 33. The first row adds no address, so it stays at the first function.
            case 0:
                // A special opcode: one line down, `step` bytes on.
                program.u8(table.opcode_base + (1 - table.line_base) + table.line_range * (i > 0 ? step : 0));
                break;
            case 1:
                program.u8(dwarf::lns_advance_pc).uleb(i > 0 ? step : 0).u8(dwarf::lns_copy);
                break;
            case 2:
                // These addresses are absolute and start over after the last function, so a long
                // table goes back to the beginning of the code.
                dwarf::line_set_address(program, address_of(i), address_size_);
                program.u8(dwarf::lns_copy);
                break;
            default:
                // Only the line changes here, so all the rows share the first function's address.
                program.u8(dwarf::lns_advance_line).sleb(1).u8(dwarf::lns_copy);
                break;
            }
        }
        if ((mode & 0x20) != 0) {
            // The program then finishes with an opcode that claims the description's length but
            // brings no data, and without an end of sequence.
            dwarf::line_extended(program, 0x80, claimed, {});
        } else {
            // The end of a sequence lies just past its last byte, so the address first moves on by
            // one function to give the last row an extent.
            program.u8(dwarf::lns_advance_pc).uleb(step);
            dwarf::line_end_sequence(program);
        }
        table.program = std::move(program.bytes());
        byte_writer_t& out = section(shape_section_t::line);
        line_tables_.push_back(out.size());
        dwarf::write_line_table(out, table);
    }

    void frames()
    {
        const std::uint8_t mode = in_.byte();
        const std::uint64_t program = in_.number();
        const std::uint64_t fdes = in_.number();
        const std::uint64_t per_fde = std::max<std::uint64_t>(1, in_.number());
        const std::uint64_t step = in_.number();
        const bool eh = (mode & 1) != 0;
        cie_state_t& state = eh ? eh_cie_ : frame_cie_;
        byte_writer_t& out = section(eh ? shape_section_t::eh_frame : shape_section_t::frame);
        // The CIE is made at the first use of the section, or again when bit 5 asks for it.
        // Otherwise the mode's other CIE bits have no effect, and the new FDEs join the CIE
        // already there.
        if (!state.made || (mode & 0x20) != 0) {
            dwarf::cie_t& cie = state.cie;
            cie = {};
            cie.eh_frame = eh;
            cie.dwarf64 = (mode & 2) != 0;
            constexpr std::uint8_t versions[] = {1, 3, 4, 1};
            cie.version = eh ? 1 : versions[(mode >> 2) % 4];
            cie.augmentation = eh ? "zR" : "";
            // The "R" of "zR" announces one byte that says how addresses are encoded, and zero
            // means plain absolute ones.
            cie.augmentation_data = eh ? bytes_t{0x00} : bytes_t{};
            cie.augmentation_terminated = (mode & 0x10) == 0;
            cie.address_size = (mode & 0x40) != 0 ? 4 : 8;
            // The DWARF number of the register holding the return address: 16 on x86-64, and 30,
            // the link register, on AArch64.
            cie.return_address_register = machine_ == machine_t::x86_64 ? 16 : 30;
            // Rows the FDEs repeat: the CFA as the stack pointer, then
            // advance one byte and set the CFA's offset, again and again.
            if (program > 0) {
                cie.instructions = {0x0c, static_cast<std::uint8_t>(machine_ == machine_t::x86_64 ? 7 : 31), 8};
            }
            // The first rule counts as one, so a program of 4 goes on with offset, advance,
            // offset. The room bounds the whole program.
            for (std::uint64_t i = 1; i < program && cie.instructions.size() < room(); ++i) {
                if (i % 2 == 0) {
                    cie.instructions.push_back(0x41);
                } else {
                    cie.instructions.insert(cie.instructions.end(), {0x0e, 0x10});
                }
            }
            state.offset = dwarf::write_cie(out, cie);
            state.made = true;
        }
        // Only a version 4 CIE records an address size, so for others the setting does not narrow
        // the address.
        const bool narrow = state.cie.version >= 4 && state.cie.address_size == 4;
        for (std::uint64_t i = 0; i < fdes && room() > 0; ++i) {
            // `step` says how many functions lie between two FDEs. With 4-byte functions, 3 of
            // them per FDE and a step of 1, the first covers bytes 0 to 12 and the next 4 to 16,
            // so they overlap; a step of 0 starts them all at the first function.
            const std::uint64_t begin = address_of(i * step);
            dwarf::write_fde(out, state.cie, state.offset, narrow ? begin & 0xffffffff : begin,
                             per_fde * instruction_.size(), {});
        }
    }

    // --- sections --------------------------------------------------------------

    void relocations()
    {
        const std::uint8_t mode = in_.byte();
        const auto format = static_cast<relocation_format_t>(mode % 3);
        const std::uint64_t wanted = in_.number();
        const std::uint64_t claimed = in_.number(~std::uint64_t{0});
        const std::uint64_t step = std::max<std::uint64_t>(1, in_.number());
        // A RELA entry takes 24 bytes; a CREL one its offset's delta in
        // LEB128 and a few bytes of symbol and type deltas.
        const std::uint64_t entry_bytes =
            format == relocation_format_t::crel ? 8 + (64 - std::countl_zero(step)) / 7 : 24;
        // Room for the section's header is set aside first. A step of 1 reckons 8 bytes for a CREL
        // entry; 1000 needs ten bits and so reckons 8 + 10 / 7 = 9.
        const std::uint64_t count = std::min(wanted, room() > header_bytes ? (room() - header_bytes) / entry_bytes : 0);
        constexpr shape_section_t targets[] = {
            shape_section_t::info,     shape_section_t::line, shape_section_t::ranges,      shape_section_t::rnglists,
            shape_section_t::loclists, shape_section_t::addr, shape_section_t::str_offsets, shape_section_t::frame,
            shape_section_t::abbrev,   shape_section_t::str,  shape_section_t::types};
        relocation_request_t request{format,
                                     targets[(mode >> 2) % 11],
                                     {},
                                     (mode & 0x40) != 0 ? std::optional<std::uint64_t>(claimed) : std::nullopt,
                                     (mode & 0x80) != 0};
        const std::uint32_t type = absolute_relocation(machine_, address_size_);
        for (std::uint64_t i = 0; i < count; ++i) {
            // Symbol 0 is the null symbol of ELF, so the functions count from 1, in the order
            // add_code() adds them. Offsets are not compared with the target's size and may lie
            // beyond it.
            request.relocations.push_back({i * step, static_cast<std::uint32_t>(1 + i % functions_), type, 0});
        }
        // The section is made only at the end, so its size is charged now for later operations to
        // see.
        extra_bytes_ += header_bytes + count * entry_bytes;
        relocations_.push_back(std::move(request));
    }

    void raw()
    {
        const auto which = static_cast<shape_section_t>(in_.byte() % shape_section_count);
        const std::uint64_t length = in_.number(room());
        const auto bytes = in_.take(length);
        // Abbreviation bytes go to the current unit's table, because the section itself is put
        // together at the end.
        if (which == shape_section_t::abbrev) {
            tables_[current_unit().table].bytes.raw(bytes);
            table_bytes_ += bytes.size();
        } else if (which == shape_section_t::info || which == shape_section_t::types) {
            section(current_unit().section).raw(bytes);
        } else {
            section(which).raw(bytes);
        }
    }

    void compress()
    {
        const std::uint8_t mode = in_.byte();
        const std::uint64_t claimed = in_.number(~std::uint64_t{0});
        const std::uint64_t extra = in_.number(std::min<std::uint64_t>(4096, room() / header_bytes));
        // Checked after the numbers are read, so that a request over the limit still consumes its
        // own fields and the next operation starts in the right place.
        if (compressions_.size() >= compress_limit) {
            return;
        }
        compressions_.push_back({static_cast<shape_section_t>(mode % shape_section_count),
                                 (mode & 0x80) != 0 ? std::optional<std::uint64_t>(claimed) : std::nullopt, extra});
        extra_bytes_ += extra * header_bytes;
    }

    void code()
    {
        const std::uint8_t mode = in_.byte();
        if ((mode & 0x80) != 0) {
            return symbol_name();
        }
        // A symbol's entry and its name, c<section>_<index>, of an index
        // below the count limit.
        const std::uint64_t each = 24 + 3 + std::to_string(code_.size()).size() + 7;
        const std::uint64_t symbols = in_.number(room() > header_bytes ? (room() - header_bytes) / each : 0);
        if (room() < header_bytes) {
            return;
        }
        // Of the two low bits, only the value 2 asks for a second view of .text; 0, 1 and 3 ask
        // for a section without file bytes.
        code_.push_back({(mode & 1) != 0 || (mode & 2) == 0, symbols});
        extra_bytes_ += header_bytes + symbols * each;
    }

    // The symbol name of function p, the description's next bytes (its
    // symbol and its debug file's twin share it).
    void symbol_name()
    {
        const std::uint64_t function = in_.number() % functions_;
        const std::uint64_t length = in_.number(room() / (separate_ ? 2 : 1));
        const auto bytes = in_.take(length);
        std::string name(bytes.begin(), bytes.end());
        // Naming a function again replaces the name but keeps the old one's bytes in the count,
        // which can therefore run high.
        extra_bytes_ += name.size() * (separate_ ? 2 : 1);
        symbol_names_[function] = std::move(name);
    }

    void patch()
    {
        const unsigned field = in_.byte() % 4;
        const std::uint64_t value = in_.number(~std::uint64_t{0});
        unit_t& unit = current_unit();
        byte_writer_t& out = section(unit.section);
        const unsigned offset_size = unit.header.dwarf64 ? 8 : 4;
        const std::size_t after_length = unit.length_at + offset_size;
        const std::size_t abbrev_at = dwarf::abbrev_offset_position(unit.start, unit.header);
        switch (field) {
        case 0:
            // The length is kept aside because close_unit() writes that field later; the other
            // fields are final already and are changed at once.
            unit.length_override = value;
            break;
        case 1:
            out.patch(after_length, value, 2);
            break;
        case 2:
            // The abbreviation offset as given: the table's patch goes.
            patches_[unit.abbrev_patch].target = target_t::none;
            out.patch(abbrev_at, value, offset_size);
            break;
        default:
            // The address size follows the version and unit type in version 5, at 2 + 1 = 3 bytes,
            // and the abbreviation offset in earlier ones. The version the unit was opened with
            // decides, even if field 1 has since changed the one in the section.
            out.patch(unit.header.version >= 5 ? after_length + 3 : abbrev_at + offset_size, value, 1);
            break;
        }
    }

    // --- the files -------------------------------------------------------------

    std::uint64_t resolve(const patch_t& patch, const std::vector<std::size_t>& table_offsets)
    {
        // Indices wrap, so 7 with 3 lists picks list 1; with none made, the offset is zero.
        const auto pick = [](const std::vector<std::size_t>& offsets, std::uint64_t index) -> std::uint64_t {
            return offsets.empty() ? 0 : offsets[index % offsets.size()];
        };
        switch (patch.target) {
        case target_t::line_table:
            return pick(line_tables_, patch.index);
        case target_t::range_list_4:
            return pick(range_lists_4_, patch.index);
        case target_t::range_list_5:
            return pick(range_lists_5_, patch.index);
        case target_t::location_list:
            return pick(location_lists_, patch.index);
        case target_t::rnglists_base:
            // Without a table, the base is where the contents would start after a 32-bit header: 4
            // + 2 + 1 + 1 + 4 = 12 bytes for lists, and 8 for addresses and string offsets.
            return rnglists_.made ? rnglists_.base : 12;
        case target_t::loclists_base:
            return loclists_.made ? loclists_.base : 12;
        case target_t::addr_base:
            return addresses_.made ? addresses_.base : 8;
        case target_t::str_offsets_base:
            return str_offsets_.made ? str_offsets_.base : 8;
        case target_t::string:
            return pick(strings_, patch.index);
        case target_t::line_string:
            return pick(line_strings_, patch.index);
        case target_t::abbrev_table:
            return table_offsets[patch.index];
        case target_t::unit_entry: {
            const unit_t& unit = units_[patch.unit_index];
            // An entry that was never written resolves to the end of the section, measured from
            // the unit's start.
            return patch.index < unit.entries.size() ? unit.entries[patch.index]
                                                     : section(unit.section).size() - unit.start;
        }
        case target_t::section_entry:
        case target_t::section_entry_rel:
            break;
        case target_t::none:
            return 0;
        }
        const std::vector<std::size_t>& order = patch.section == shape_section_t::info ? info_units_ : types_units_;
        std::uint64_t offset = 0;
        const std::size_t total =
            order.empty() ? 0 : units_[order.back()].entries_before + units_[order.back()].entries.size();
        // The index counts through all the section's entries. If two units have 3 and 2 entries,
        // their earlier counts are 0 and 3, so index 4 is in the second unit, at 4 - 3 = 1. The
        // first count is zero, so the search never returns the beginning and the step back stays
        // in range.
        if (total != 0) {
            const std::uint64_t index = patch.index % total;
            // The last unit whose earlier entries are at most the index.
            const auto unit =
                std::upper_bound(order.begin(), order.end(), index,
                                 [&](std::uint64_t value, std::size_t u) { return value < units_[u].entries_before; }) -
                1;
            const unit_t& found = units_[*unit];
            offset = found.start + found.entries[index - found.entries_before];
        }
        // For an entry that lies before the unit, the unsigned difference wraps round.
        return patch.target == target_t::section_entry ? offset : offset - patch.unit_start;
    }

    shape_images_t finish()
    {
        // The order below matters: the last unit gets its length, the units' entries are numbered
        // and the tables get their offsets, and only then can the patches be resolved.
        close_unit();
        for (std::size_t i = 0; i < units_.size(); ++i) {
            std::vector<std::size_t>& order = units_[i].section == shape_section_t::info ? info_units_ : types_units_;
            units_[i].entries_before =
                order.empty() ? 0 : units_[order.back()].entries_before + units_[order.back()].entries.size();
            // Units without entries stay out of the order, so two units in it never share an
            // earlier count.
            if (!units_[i].entries.empty()) {
                order.push_back(i);
            }
        }
        byte_writer_t& abbrev = section(shape_section_t::abbrev);
        std::vector<std::size_t> table_offsets;
        for (const abbrev_table_t& table : tables_) {
            table_offsets.push_back(abbrev.size());
            abbrev.raw(table.bytes.bytes()).u8(0);
        }
        for (const patch_t& patch : patches_) {
            // A cancelled patch stays in the vector, since units hold indices into it; its field
            // already has the description's value.
            if (patch.target == target_t::none) {
                continue;
            }
            const std::uint64_t value = resolve(patch, table_offsets);
            byte_writer_t& out = section(patch.section);
            if (patch.size == 0) {
                byte_writer_t leb;
                // Five ULEB128 bytes hold 35 bits. A larger value would take more bytes and run
                // over what follows the placeholder.
                leb.uleb(value & 0x7ffffffff, 5);
                std::copy(leb.bytes().begin(), leb.bytes().end(), out.bytes().begin() + patch.at);
            } else {
                out.patch(patch.at, value, patch.size);
            }
        }
        // The length of each table runs to the end of its section, so it can be set only when
        // nothing more will be appended.
        if (rnglists_.made) {
            section(shape_section_t::rnglists).end_length(rnglists_.length_at, dwarf64_);
        }
        if (loclists_.made) {
            section(shape_section_t::loclists).end_length(loclists_.length_at, dwarf64_);
        }
        if (addresses_.made) {
            section(shape_section_t::addr).end_length(addresses_.length_at, dwarf64_);
        }
        if (str_offsets_.made) {
            section(shape_section_t::str_offsets).end_length(str_offsets_.length_at, dwarf64_);
        }

        shape_images_t images;
        elf_writer_t image(machine_, big_endian_, image_rel_ ? et_rel : et_dyn);
        // Code comes before DWARF so that the function symbols get the first numbers, which the
        // relocations count on.
        add_code(image, false);
        if (!separate_) {
            add_dwarf(image);
            images.image = image.write();
            return images;
        }
        image.add_build_id(shape_build_id);
        // The recorded pairs are section indices of this one file, so they are settled and cleared
        // before the debug file adds its own.
        place_overlapping(image);
        images.image = image.write();
        elf_writer_t debug(machine_, big_endian_, debug_rel_ ? et_rel : et_dyn);
        add_code(debug, true);
        debug.add_build_id(shape_build_id);
        add_dwarf(debug);
        images.debug_file = debug.write();
        static constexpr char hex[] = "0123456789abcdef";
        for (const std::uint8_t byte : shape_build_id) {
            images.debug_name += hex[byte >> 4];
            images.debug_name += hex[byte & 15];
        }
        images.debug_name += ".debug";
        return images;
    }

    void add_code(elf_writer_t& file, bool debug_file)
    {
        const bool relocatable = file.type() == et_rel;
        section_t text;
        text.name = ".text";
        text.flags = shf_alloc | shf_execinstr;
        text.align = 16;
        if (!relocatable) {
            text.address = text_address;
        }
        // The debug file describes .text with the same size and address but carries none of its
        // bytes, as is usual for separated debug information.
        if (debug_file) {
            text.type = sht_nobits;
            text.nobits_size = section(shape_section_t::text).size();
        } else {
            text.data = section(shape_section_t::text).bytes();
        }
        const std::uint16_t text_index = file.add_section(std::move(text));
        for (std::uint64_t i = 0; i < functions_; ++i) {
            const auto named = symbol_names_.find(i);
            file.add_symbol({named != symbol_names_.end() ? named->second : "f" + std::to_string(i),
                             i * instruction_.size(), instruction_.size(), stt_func, stb_global, text_index});
        }
        // The extra code sections belong to the image alone, so the debug file has no symbols for
        // them either.
        if (debug_file) {
            return;
        }
        std::uint64_t extra = 0;
        for (const code_request_t& request : code_) {
            section_t more;
            more.name = request.nobits ? ".text.nobits" : ".text.again";
            more.type = request.nobits ? sht_nobits : sht_progbits;
            more.flags = shf_alloc | shf_execinstr;
            more.align = 16;
            if (request.nobits) {
                // Even without symbols the section is one instruction long, so it is never empty.
                more.nobits_size = std::max<std::uint64_t>(1, request.symbols) * instruction_.size();
            } else {
                // .text's file bytes again, at another address.
                more.offset = 0; // replaced below once .text is placed
                more.size = section(shape_section_t::text).size();
                if (!relocatable) {
                    // Every request moves the address on, including those without file bytes: a
                    // copy made by the second request is at 0x900000.
                    more.address = 0x800000 + 0x100000 * extra;
                }
            }
            const std::uint16_t index = file.add_section(std::move(more));
            if (!request.nobits) {
                overlapping_.push_back({index, text_index});
            }
            for (std::uint64_t i = 0; i < request.symbols; ++i) {
                file.add_symbol({"c" + std::to_string(extra) + "_" + std::to_string(i), i * instruction_.size(),
                                 instruction_.size(), stt_func, stb_global, index});
            }
            ++extra;
        }
    }

    void add_dwarf(elf_writer_t& file)
    {
        std::array<std::uint16_t, shape_section_count> indices{};
        for (unsigned i = 0; i < shape_section_count; ++i) {
            const auto which = static_cast<shape_section_t>(i);
            // add_code() has already added .text. An empty section is left out, and its index
            // stays 0, which ELF reserves, so the requests below can tell that it is absent.
            if (which == shape_section_t::text || sections_[i].size() == 0) {
                continue;
            }
            section_t out;
            out.name = section_names[i];
            out.data = sections_[i].bytes();
            if (which == shape_section_t::eh_frame) {
                out.flags = shf_alloc;
                out.align = 8;
            }
            // ELF does not allow compression of sections that are loaded, as .eh_frame is.
            if (compress_all_ && which != shape_section_t::eh_frame) {
                out.data = compressed_contents(sections_[i].bytes(), big_endian_);
                out.flags |= shf_compressed;
                out.align = 8;
            }
            indices[i] = file.add_section(std::move(out));
        }
        for (const compress_request_t& request : compressions_) {
            const auto i = static_cast<unsigned>(request.section);
            if (indices[i] == 0) {
                continue;
            }
            section_t& target = file.section(indices[i]);
            // The contents are always compressed from the original bytes, so nothing is compressed
            // twice. A section compressed already is redone only when the request claims a size of
            // its own.
            if ((target.flags & shf_compressed) == 0 || request.claimed) {
                target.data = compressed_contents(sections_[i].bytes(), big_endian_, request.claimed);
                target.flags |= shf_compressed;
                target.align = 8;
            }
            // More headers over the same compressed bytes, each a section
            // LLVM decompresses on its own.
            const std::uint64_t size = target.data.size();
            // The size was copied beforehand, so the loop does not touch `target` again while it
            // adds sections.
            for (std::uint64_t k = 0; k < request.extra_headers; ++k) {
                section_t header;
                header.name = std::string(section_names[i]) + "." + std::to_string(k);
                header.flags = shf_compressed;
                header.align = 8;
                header.offset = 0;
                header.size = size;
                const std::uint16_t index = file.add_section(std::move(header));
                overlapping_.push_back({index, indices[i]});
            }
        }
        for (const relocation_request_t& request : relocations_) {
            const auto i = static_cast<unsigned>(request.target);
            // A request for a section that was never filled has nothing to refer to and is
            // dropped.
            if (indices[i] == 0) {
                continue;
            }
            const std::uint16_t index =
                file.add_relocations(indices[i], request.format, request.relocations, request.claimed);
            if (request.past_file) {
                // An offset of 2^40 bytes, one tebibyte, puts the contents far past the end of the
                // file.
                file.section(index).offset = std::uint64_t{1} << 40;
            }
        }
        place_overlapping(file);
    }

    // Headers over another section's bytes take its offset, known once the
    // file is laid out: lay it out once to learn them.
    void place_overlapping(elf_writer_t& file)
    {
        if (overlapping_.empty()) {
            return;
        }
        // Relies on the final write placing the other sections as this trial one does, so nothing
        // that changes sizes may come between the two.
        const bytes_t laid_out = file.write();
        const auto read = [&](std::size_t at) {
            std::uint64_t value = 0;
            for (unsigned i = 0; i < 8; ++i) {
                // Fields are eight bytes in the file's order; the highest byte is read first, from
                // the near end if big-endian and from the far end otherwise.
                value = (value << 8) | laid_out[at + (big_endian_ ? i : 7 - i)];
            }
            return value;
        };
        const std::uint64_t headers = read(0x28);
        for (const auto& [header, original] : overlapping_) {
            // In 64-bit ELF the header table's offset is at 0x28, each header takes 64 bytes and a
            // section's file offset is 24 bytes into its header. For section 3 that is 192 + 24 =
            // 216 bytes into the table.
            file.section(header).offset = read(headers + 64 * original + 24);
        }
        overlapping_.clear();
    }

    reader_t in_;
    bool big_endian_ = false;
    machine_t machine_ = machine_t::x86_64;
    bool image_rel_ = false;
    bool separate_ = false;
    bool debug_rel_ = false;
    bool compress_all_ = false;
    bool dwarf64_ = false;
    std::uint8_t address_size_ = 8;
    bytes_t instruction_;
    std::uint64_t functions_ = 1;
    std::uint64_t base_address_ = 0;

    std::array<byte_writer_t, shape_section_count> sections_;
    std::map<std::uint64_t, std::string> symbol_names_; // by function, where the description names one
    std::vector<abbrev_table_t> tables_;
    std::vector<unit_t> units_;
    // True also before the first unit, so current_unit() knows when it has to open one.
    bool closed_ = true;
    std::uint64_t type_units_ = 0;
    // Entries are never removed, because units keep indices into this list.
    std::vector<patch_t> patches_;
    std::vector<std::size_t> line_tables_;
    std::vector<std::size_t> range_lists_4_;
    std::vector<std::size_t> range_lists_5_;
    std::vector<std::size_t> location_lists_;
    std::vector<std::size_t> strings_;
    std::vector<std::size_t> line_strings_;
    list_table_t rnglists_;
    list_table_t loclists_;
    list_table_t addresses_;
    list_table_t str_offsets_;
    cie_state_t frame_cie_;
    cie_state_t eh_cie_;
    std::vector<relocation_request_t> relocations_;
    std::vector<compress_request_t> compressions_;
    std::vector<code_request_t> code_;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> overlapping_;
    // Bytes the requests for relocations, headers and code will add.
    std::size_t extra_bytes_ = 0;
    std::size_t table_bytes_ = 0;
    std::uint64_t performed_ = 0;
    // The units with entries of .debug_info and of .debug_types, in order.
    std::vector<std::size_t> info_units_;
    std::vector<std::size_t> types_units_;
};

} // namespace

// A position in this table is the tag byte that shape_description_t::abbrev() takes; the attribute
// and form tables serve its pairs in the same way.
std::span<const std::uint64_t> shape_tags()
{
    return tags;
}
std::span<const std::uint64_t> shape_attributes()
{
    return attributes;
}
std::span<const std::uint64_t> shape_forms()
{
    return forms;
}

// An empty description is valid: all flags read as zero, the function count becomes one, and the
// image has code but no debug sections.
shape_images_t assemble_shape(std::span<const std::uint8_t> description)
{
    return assembler_t(description).run();
}

// --- descriptions ----------------------------------------------------------------

shape_description_t::shape_description_t(std::uint8_t flags, std::uint64_t functions)
{
    // The assembler's constructor reads these two fields before any operation, so they must come
    // first.
    out_.u8(flags).uleb(functions);
}

shape_description_t& shape_description_t::op(shape_op_t op)
{
    out_.u8(static_cast<std::uint8_t>(op));
    return *this;
}

shape_description_t& shape_description_t::unit(std::uint16_t version, std::uint8_t unit_type, std::uint64_t table,
                                               bool flip_dwarf64, bool in_debug_types, bool flip_address)
{
    op(shape_op_t::unit);
    // The inverse of what open_unit() decodes: version 5 gives 3 and unit type 2 gives 1 << 2,
    // together 7.
    out_.u8(((version - 2) & 3) | (((unit_type - 1) % 6) << 2) | (flip_dwarf64 ? 0x20 : 0) |
            (in_debug_types ? 0x40 : 0) | (flip_address ? 0x80 : 0));
    out_.uleb(table);
    return *this;
}

shape_description_t& shape_description_t::abbrev(std::uint8_t tag, bool children, std::uint64_t count,
                                                 std::vector<pair_t> pattern, unsigned code_width,
                                                 std::optional<std::uint64_t> code)
{
    op(shape_op_t::abbrev);
    out_.u8(tag).u8((children ? 1 : 0) | (((code_width - 1) % 5) << 1) | (code ? 0x10 : 0));
    if (code) {
        out_.uleb(*code);
    }
    if (pattern.empty()) {
        // The pattern's length is written minus one, so it needs at least one pair; this one names
        // the first attribute and the first form of the tables.
        pattern.push_back({0, 0});
    }
    // A pattern may have at most 8 pairs: declare() takes this byte modulo 8, so with 9 it would
    // read one pair and take the rest for operations.
    out_.uleb(count).u8(pattern.size() - 1);
    for (const pair_t& pair : pattern) {
        out_.u8(pair.attribute).u8(pair.form);
    }
    return *this;
}

shape_description_t& shape_description_t::entry(std::uint64_t declaration, std::uint8_t mode, std::uint64_t value,
                                                std::uint64_t repeats)
{
    op(shape_op_t::entry);
    out_.uleb(declaration).u8(mode).uleb(value).uleb(repeats);
    return *this;
}

shape_description_t& shape_description_t::end(std::uint64_t count)
{
    op(shape_op_t::end);
    out_.uleb(count);
    return *this;
}

shape_description_t& shape_description_t::ranges(bool version_5, unsigned kind, std::uint64_t entries,
                                                 std::uint64_t base_every, std::uint64_t slots)
{
    op(shape_op_t::ranges);
    // Version 5 with kind 2 gives 1 + 4 = 5, from which ranges() gets back 5 >> 1 = 2.
    out_.u8((version_5 ? 1 : 0) | ((kind % 4) << 1)).uleb(entries).uleb(base_every).uleb(slots);
    return *this;
}

shape_description_t& shape_description_t::locations(unsigned kind, std::uint64_t entries, std::uint64_t base_every,
                                                    std::uint64_t slots)
{
    op(shape_op_t::locations);
    out_.u8(kind % 4).uleb(entries).uleb(base_every).uleb(slots);
    return *this;
}

shape_description_t& shape_description_t::lines(std::uint8_t mode, std::uint64_t files, std::uint64_t name_length,
                                                std::uint64_t rows, std::uint64_t claimed_length)
{
    op(shape_op_t::lines);
    // The claimed length is written for every mode, because lines() reads it even when bit 5 is
    // clear.
    out_.u8(mode).uleb(files).uleb(name_length).uleb(rows).uleb(claimed_length);
    return *this;
}

shape_description_t& shape_description_t::frames(std::uint8_t mode, std::uint64_t program, std::uint64_t fdes,
                                                 std::uint64_t functions_per_fde, std::uint64_t step)
{
    op(shape_op_t::frames);
    out_.u8(mode).uleb(program).uleb(fdes).uleb(functions_per_fde).uleb(step);
    return *this;
}

shape_description_t& shape_description_t::table(bool string_offsets, std::uint64_t entries)
{
    op(shape_op_t::table);
    out_.u8(string_offsets ? 1 : 0).uleb(entries);
    return *this;
}

shape_description_t& shape_description_t::address_ranges(std::uint64_t entries)
{
    op(shape_op_t::table);
    // Address ranges share the table operation, told apart by bit 1 of the mode.
    out_.u8(2).uleb(entries);
    return *this;
}

shape_description_t& shape_description_t::string(bool line_str, std::uint8_t letter, std::uint64_t length)
{
    op(shape_op_t::string);
    // The letter is given as its distance from "a", so 2 stands for "c".
    out_.u8((line_str ? 1 : 0) | (letter << 1)).uleb(length);
    return *this;
}

shape_description_t& shape_description_t::relocations(std::uint8_t mode, std::uint64_t count, std::uint64_t claimed,
                                                      std::uint64_t step)
{
    op(shape_op_t::relocations);
    out_.u8(mode).uleb(count).uleb(claimed).uleb(step);
    return *this;
}

shape_description_t& shape_description_t::raw(shape_section_t section, std::span<const std::uint8_t> bytes)
{
    op(shape_op_t::raw);
    // The length should fit the room left: raw() takes no more than that, and the bytes left over
    // would be read as operations.
    out_.u8(static_cast<std::uint8_t>(section)).uleb(bytes.size()).raw(bytes);
    return *this;
}

shape_description_t& shape_description_t::repeat(std::uint64_t times)
{
    op(shape_op_t::repeat);
    // Counts the replays beyond the original, so 3 makes four in all.
    out_.uleb(times);
    return *this;
}

shape_description_t& shape_description_t::compress(std::uint8_t mode, std::uint64_t claimed,
                                                   std::uint64_t extra_headers)
{
    op(shape_op_t::compress);
    out_.u8(mode).uleb(claimed).uleb(extra_headers);
    return *this;
}

shape_description_t& shape_description_t::code(std::uint8_t mode, std::uint64_t symbols)
{
    op(shape_op_t::code);
    out_.u8(mode).uleb(symbols);
    return *this;
}

shape_description_t& shape_description_t::symbol_name(std::uint64_t function, std::string_view name)
{
    op(shape_op_t::code);
    // Bit 7 of the mode makes the code operation read a function number and a name instead of a
    // symbol count.
    out_.u8(0x80).uleb(function).uleb(name.size());
    out_.raw({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    return *this;
}

shape_description_t& shape_description_t::bytes(std::span<const std::uint8_t> bytes)
{
    // Appended without an operation or a length. It supplies the data that an operation just
    // written takes from the description, such as the contents of an entry's blocks, and must
    // follow it directly, in the order of the attributes.
    out_.raw(bytes);
    return *this;
}

shape_description_t& shape_description_t::number(std::uint64_t value)
{
    // The counterpart of bytes() for values read as numbers, such as those of LEB128 forms when
    // bit 7 of the entry's mode is set.
    out_.uleb(value);
    return *this;
}

shape_description_t& shape_description_t::patch(unsigned field, std::uint64_t value)
{
    op(shape_op_t::patch);
    // Applies to the unit open at that point, so it must come before the next unit operation.
    out_.u8(field).uleb(value);
    return *this;
}

} // namespace vantor::testing::elf
