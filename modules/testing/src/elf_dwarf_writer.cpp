/*
 * Builds 64-bit ELF images and DWARF sections in memory, byte by byte. A growing buffer with a
 * fixed byte order underlies it all; length fields are reserved first and patched once their
 * content is known. For an ELF image, callers add sections, symbols and relocations, then ask for
 * the image, which is laid out completely before its first byte is written. The DWARF functions
 * append to a buffer the caller supplies, and those that open a table or unit return the position
 * the caller later needs to close its length. Section and symbol numbers handed out start at 1,
 * because entry 0 is the null entry.
 */
#include "testing/elf_dwarf_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace vantor::testing::elf {

// --- bytes -------------------------------------------------------------------

byte_writer_t& byte_writer_t::u8(std::uint64_t value)
{
    bytes_.push_back(static_cast<std::uint8_t>(value));
    return *this;
}

// Writes the low bytes of value in the buffer's byte order: 0x1234 with size 2 gives 12 34 in
// big-endian and 34 12 in little-endian.
byte_writer_t& byte_writer_t::uint(std::uint64_t value, unsigned size)
{
    for (unsigned i = 0; i < size; ++i) {
        const unsigned shift = 8 * (big_endian_ ? size - 1 - i : i);
        // Sizes above 8 are allowed. Shifting a 64-bit value by 64 or more is undefined, so the
        // excess bytes are written as zero instead.
        bytes_.push_back(shift < 64 ? static_cast<std::uint8_t>(value >> shift) : 0);
    }
    return *this;
}

// A width above the natural length pads the number with continuation bytes that add nothing to its
// value: 5 with width 3 becomes 85 80 00. With a smaller width the shortest form is written, and
// zero still takes one byte.
byte_writer_t& byte_writer_t::uleb(std::uint64_t value, unsigned width)
{
    unsigned written = 0;
    do {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        ++written;
        if (value != 0 || written < width) {
            byte |= 0x80;
        }
        bytes_.push_back(byte);
    } while (value != 0 || written < width);
    return *this;
}

byte_writer_t& byte_writer_t::sleb(std::int64_t value)
{
    for (bool more = true; more;) {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        // Stops once the remaining bits are only copies of bit 6, which a reader sign-extends. So
        // -1 is the single byte 7f, while 64 needs c0 00, since 40 alone would read back as -64.
        more = !((value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0));
        bytes_.push_back(more ? byte | 0x80 : byte);
    }
    return *this;
}

byte_writer_t& byte_writer_t::raw(std::span<const std::uint8_t> data)
{
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
}

byte_writer_t& byte_writer_t::zeros(std::size_t count)
{
    return fill(count, 0);
}

byte_writer_t& byte_writer_t::fill(std::size_t count, std::uint8_t value)
{
    bytes_.insert(bytes_.end(), count, value);
    return *this;
}

byte_writer_t& byte_writer_t::cstr(std::string_view text, bool terminated)
{
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    if (terminated) {
        bytes_.push_back(0);
    }
    return *this;
}

// Returns the position of the length value itself, past the 0xffffffff escape that announces the
// 64-bit format. Pass that position, with the same dwarf64 flag, to end_length once the content is
// written.
std::size_t byte_writer_t::begin_length(bool dwarf64)
{
    if (dwarf64) {
        u32(0xffffffff);
        const std::size_t at = size();
        u64(0);
        return at;
    }
    const std::size_t at = size();
    u32(0);
    return at;
}

void byte_writer_t::end_length(std::size_t at, bool dwarf64)
{
    const unsigned width = dwarf64 ? 8 : 4;
    // The length excludes its own field: a 32-bit field at 0 in a 20-byte buffer gets 16.
    patch(at, size() - at - width, width);
}

// Overwrites bytes already written, in the same byte order as uint. It does not grow the buffer; a
// range past the end throws.
void byte_writer_t::patch(std::size_t at, std::uint64_t value, unsigned size)
{
    if (at + size > bytes_.size()) {
        throw std::out_of_range("byte_writer_t::patch past the end");
    }
    for (unsigned i = 0; i < size; ++i) {
        const unsigned shift = 8 * (big_endian_ ? size - 1 - i : i);
        bytes_[at + i] = shift < 64 ? static_cast<std::uint8_t>(value >> shift) : 0;
    }
}

// --- ELF ---------------------------------------------------------------------

namespace {

constexpr std::size_t ehdr_size = 64;
constexpr std::size_t phdr_size = 56;
constexpr std::size_t shdr_size = 64;
constexpr std::size_t sym_size = 24;
constexpr std::uint32_t sht_symtab = 2;
constexpr std::uint32_t sht_strtab = 3;
constexpr std::uint32_t pt_load = 1;
constexpr std::uint32_t pt_note = 4;
constexpr std::uint32_t nt_gnu_build_id = 3;
constexpr std::uint32_t elfcompress_zlib = 1;
// A relocation section's link, filled in with .symtab's index.
constexpr std::uint32_t link_to_symtab = 0xffffffff;

std::size_t aligned(std::size_t value, std::uint64_t align)
{
    // ELF treats alignments 0 and 1 alike, as no constraint; this also keeps 0 out of the division
    // below. Otherwise it rounds up, so 65 aligned to 8 is 72.
    if (align <= 1) {
        return value;
    }
    return static_cast<std::size_t>((value + align - 1) / align * align);
}

// A string table: NUL first, each name once, as linkers write them.
struct string_table_t {
    bytes_t bytes{0};
    std::map<std::string, std::uint32_t, std::less<>> offsets;
    // Returns the name's offset in the table. The empty name shares the leading NUL at 0, so the
    // first real name lands at 1, and a repeated name gets its earlier offset back.
    std::uint32_t add(std::string_view name)
    {
        if (name.empty()) {
            return 0;
        }
        if (const auto found = offsets.find(name); found != offsets.end()) {
            return found->second;
        }
        const auto at = static_cast<std::uint32_t>(bytes.size());
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back(0);
        offsets.emplace(name, at);
        return at;
    }
};

} // namespace

// Any size other than 8 selects the 32-bit relocation, and any machine other than x86_64 gets the
// AArch64 numbers.
std::uint32_t absolute_relocation(machine_t machine, unsigned size)
{
    if (machine == machine_t::x86_64) {
        return size == 8 ? 1 : 10; // R_X86_64_64, R_X86_64_32
    }
    return size == 8 ? 257 : 258; // R_AARCH64_ABS64, R_AARCH64_ABS32
}

bytes_t joined(std::initializer_list<bytes_t> parts)
{
    bytes_t bytes;
    for (const bytes_t& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

// Puts a 24-byte ELF compression header (type, reserved word, uncompressed size, alignment 1)
// before a zlib stream. Only the header follows big_endian. A claimed size replaces the real one
// in the header and leaves the stream unchanged.
bytes_t compressed_contents(std::span<const std::uint8_t> data, bool big_endian,
                            std::optional<std::uint64_t> claimed_size)
{
    byte_writer_t out(big_endian);
    out.u32(elfcompress_zlib).u32(0).u64(claimed_size.value_or(data.size())).u64(1);
    // compressBound gives the worst-case size for the buffer; compress2 then overwrites length
    // with the size used, and the resize drops the unused tail.
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    bytes_t stream(length);
    if (compress2(stream.data(), &length, data.data(), static_cast<uLong>(data.size()), Z_BEST_SPEED) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    stream.resize(length);
    out.raw(stream);
    return std::move(out.bytes());
}

// Encodes relocations as differences from the previous entry, starting from all zeros. Output is
// only LEB128 numbers and single bytes, so no byte order is needed.
bytes_t crel_contents(std::span<const relocation_t> relocations, bool with_addends,
                      std::optional<std::uint64_t> claimed_count)
{
    byte_writer_t out;
    const unsigned flag_bits = with_addends ? 3 : 2;
    // The count sits above three low bits: 4 says addends are present, and the two lowest, a shift
    // applied to offsets, stay 0. Two relocations with addends give 2 * 8 + 4 = 20.
    out.uleb(claimed_count.value_or(relocations.size()) * 8 + (with_addends ? 4 : 0));
    std::uint64_t offset = 0;
    std::uint64_t addend = 0;
    std::uint32_t symbol = 0;
    std::uint32_t type = 0;
    for (const relocation_t& relocation : relocations) {
        // Unsigned subtraction wraps when offsets go down, and a reader adding modulo 2^64 still
        // arrives at the right offset.
        const std::uint64_t delta = relocation.offset - offset;
        offset = relocation.offset;
        const bool new_symbol = relocation.symbol != symbol;
        const bool new_type = relocation.type != type;
        const bool new_addend = with_addends && static_cast<std::uint64_t>(relocation.addend) != addend;
        // Flags fill the low bits and the offset difference the rest. With addends, a difference
        // of 8 and a new symbol give 8 << 3 | 1 = 0x41.
        std::uint8_t first = static_cast<std::uint8_t>((delta << flag_bits) | (new_symbol ? 1 : 0) |
                                                       (new_type ? 2 : 0) | (new_addend ? 4 : 0));
        // With three flag bits, four bits remain for the difference, so 15 fits in one byte. For
        // 16 the top bit is set as a continuation mark, the low four bits stay here and 16 >> 4 =
        // 1 follows as ULEB128.
        if (delta < (std::uint64_t{1} << (7 - flag_bits))) {
            out.u8(first & 0x7f);
        } else {
            out.u8(first | 0x80);
            out.uleb(delta >> (7 - flag_bits));
        }
        if (new_symbol) {
            // The cast to a signed type keeps a step down short: going from symbol 5 to 3 writes
            // -2, not 4294967294.
            out.sleb(static_cast<std::int32_t>(relocation.symbol - symbol));
            symbol = relocation.symbol;
        }
        if (new_type) {
            out.sleb(static_cast<std::int32_t>(relocation.type - type));
            type = relocation.type;
        }
        if (new_addend) {
            out.sleb(static_cast<std::int64_t>(static_cast<std::uint64_t>(relocation.addend) - addend));
            addend = static_cast<std::uint64_t>(relocation.addend);
        }
    }
    return std::move(out.bytes());
}

bytes_t return_instruction(machine_t machine)
{
    if (machine == machine_t::x86_64) {
        return {0xc3};
    }
    // AArch64 instructions are little-endian in either data order.
    return {0xc0, 0x03, 0x5f, 0xd6};
}

elf_writer_t::elf_writer_t(machine_t machine, bool big_endian, std::uint16_t type)
    : machine_(machine), big_endian_(big_endian), type_(type)
{}

// The returned number is the section's final header index, since write() keeps the order of
// addition after the null header. Symbols and relocations refer to sections by it.
std::uint16_t elf_writer_t::add_section(section_t section)
{
    sections_.push_back(std::move(section));
    return static_cast<std::uint16_t>(sections_.size());
}

// Returns the index relocations use for this symbol. Add local symbols before the others: write()
// counts locals only up to the first symbol that is not local.
std::uint32_t elf_writer_t::add_symbol(symbol_t symbol)
{
    symbols_.push_back(std::move(symbol));
    return static_cast<std::uint32_t>(symbols_.size());
}

std::uint16_t elf_writer_t::add_relocations(std::uint16_t target, relocation_format_t format,
                                            std::span<const relocation_t> relocations,
                                            std::optional<std::uint64_t> claimed_count)
{
    section_t section;
    const std::string& target_name = this->section(target).name;
    // The symbol table's index depends on how many sections are added in the end, so a marker is
    // stored here and write() replaces it.
    section.link = link_to_symtab;
    section.info = target;
    section.align = 8;
    if (format == relocation_format_t::crel) {
        section.name = ".crel" + target_name;
        section.type = sht_crel;
        section.align = 1;
        section.data = crel_contents(relocations, true, claimed_count);
        return add_section(std::move(section));
    }
    const bool rela = format == relocation_format_t::rela;
    section.name = (rela ? ".rela" : ".rel") + target_name;
    section.type = rela ? sht_rela : sht_rel;
    section.entsize = rela ? 24 : 16;
    byte_writer_t out(big_endian_);
    for (const relocation_t& relocation : relocations) {
        // The symbol index goes in the upper 32 bits and the type in the lower: symbol 3 with type
        // 1 is 0x300000001. In the rel format the addend is left out of the entry.
        out.u64(relocation.offset).u64((std::uint64_t{relocation.symbol} << 32) | relocation.type);
        if (rela) {
            out.u64(static_cast<std::uint64_t>(relocation.addend));
        }
    }
    section.data = std::move(out.bytes());
    return add_section(std::move(section));
}

void elf_writer_t::add_build_id(std::span<const std::uint8_t> id)
{
    byte_writer_t out(big_endian_);
    // The name size 4 counts the NUL of "GNU", and the id size is the length before padding.
    out.u32(4).u32(id.size()).u32(nt_gnu_build_id).cstr("GNU").raw(id);
    out.zeros(aligned(out.size(), 4) - out.size());
    section_t note;
    note.name = ".note.gnu.build-id";
    note.type = sht_note;
    note.flags = shf_alloc;
    note.data = std::move(out.bytes());
    note.align = 4;
    // Remembered so that write() can point a PT_NOTE program header at this section; after a
    // second call the later note is the one used.
    build_id_section_ = add_section(std::move(note));
}

void elf_writer_t::add_debug_link(std::string_view file, std::uint32_t crc)
{
    byte_writer_t out(big_endian_);
    out.cstr(file);
    // The checksum must start on a multiple of 4: an eight-letter name takes 9 bytes with its NUL,
    // so three zeros follow and the checksum sits at 12.
    out.zeros(aligned(out.size(), 4) - out.size());
    out.u32(crc);
    section_t link;
    link.name = ".gnu_debuglink";
    link.data = std::move(out.bytes());
    link.align = 4;
    add_section(std::move(link));
}

// Works in two passes: first every offset, address and string table is settled, then the bytes are
// emitted in that same order. The file holds the ELF header, program headers, added sections,
// symbol table, two string tables and last the section headers. Both passes must agree on sizes
// and order, or the headers would point at the wrong bytes.
bytes_t elf_writer_t::write() const
{
    const bool shared = type_ == et_dyn;
    const std::size_t program_headers = shared ? (build_id_section_ ? 2 : 1) : 0;
    const std::size_t count = sections_.size();
    // The three generated tables follow the added sections: with two of those they get indices 3,
    // 4 and 5.
    const std::size_t symtab_index = count + 1;
    const std::size_t strtab_index = count + 2;
    const std::size_t shstrtab_index = count + 3;

    string_table_t names;
    string_table_t strings;
    byte_writer_t symtab(big_endian_);
    symtab.zeros(sym_size);
    // Becomes the symbol table's sh_info, the index of the first symbol that is not local. Two
    // locals followed by a global give 3, as the null symbol is number 0.
    std::uint32_t first_global = 1;
    for (std::size_t i = 0; i < symbols_.size() && symbols_[i].bind == stb_local; ++i) {
        first_global = static_cast<std::uint32_t>(i + 2);
    }

    // Section file offsets and addresses.
    struct placed_t {
        std::uint64_t offset = 0;
        std::uint64_t address = 0;
        std::uint64_t size = 0;
    };
    std::vector<placed_t> placed(count);
    std::size_t at = ehdr_size + program_headers * phdr_size;
    std::uint64_t next_address = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const section_t& section = sections_[i];
        const bool allocated = (section.flags & shf_alloc) != 0;
        at = aligned(at, section.align);
        // A shared object's loaded bytes lie at their addresses' offsets,
        // as one PT_LOAD from offset 0 maps them.
        if (shared && allocated && section.address && *section.address >= at && section.type != sht_nobits &&
            !section.offset) {
            // The position only moves forward; the gap is filled with zeros on output. A section
            // whose header offset is overridden stays at the running position.
            at = static_cast<std::size_t>(*section.address);
        }
        placed[i].offset = at;
        placed[i].size = section.type == sht_nobits ? section.nobits_size : section.data.size();
        if (section.type != sht_nobits) {
            at += section.data.size();
        }
        if (shared && allocated) {
            if (section.address) {
                placed[i].address = *section.address;
            } else if (section.type == sht_nobits) {
                // Memory without file bytes starts on a fresh page above the addresses used so far
                // and the current file position: 0x1234 moves up to 0x2000.
                placed[i].address = aligned(std::max<std::uint64_t>(next_address, at), 0x1000);
            } else {
                placed[i].address = placed[i].offset;
            }
            // High-water mark of memory in use, including nobits sections; it later sets the
            // segment's memory size.
            next_address = std::max(next_address, placed[i].address + placed[i].size);
        }
    }
    // End of the last allocated section with file bytes, used as the size the loadable segment
    // takes from the file.
    std::uint64_t file_end_of_allocated = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if ((sections_[i].flags & shf_alloc) != 0 && sections_[i].type != sht_nobits) {
            file_end_of_allocated = std::max(file_end_of_allocated, placed[i].offset + placed[i].size);
        }
    }

    for (const symbol_t& symbol : symbols_) {
        // Symbol values are given relative to their section. In a shared object the section's
        // address is added, so 0x10 in a section at 0x1000 becomes 0x1010; elsewhere addresses are
        // 0 and the value stays an offset. Section numbers outside the added range, such as 0 for
        // undefined, add nothing.
        const std::uint64_t base =
            symbol.section >= 1 && symbol.section <= count ? placed[symbol.section - 1].address : 0;
        symtab.u32(strings.add(symbol.name))
            .u8((symbol.bind << 4) | symbol.type)
            .u8(0)
            .u16(symbol.section)
            .u64(base + symbol.value)
            .u64(symbol.size);
    }

    const std::size_t symtab_offset = aligned(at, 8);
    const std::size_t strtab_offset = symtab_offset + symtab.size();
    // Needs the finished symbol names, so the loop over the symbols has to run before this.
    const std::size_t shstrtab_offset = strtab_offset + strings.bytes.size();
    std::vector<std::uint32_t> section_names(count);
    for (std::size_t i = 0; i < count; ++i) {
        section_names[i] = names.add(sections_[i].name);
    }
    const std::uint32_t symtab_name = names.add(".symtab");
    const std::uint32_t strtab_name = names.add(".strtab");
    const std::uint32_t shstrtab_name = names.add(".shstrtab");
    // Depends on the size of the name table, so all section names, including the three generated
    // ones, must be in it by now.
    const std::size_t headers_offset = aligned(shstrtab_offset + names.bytes.size(), 8);

    byte_writer_t out(big_endian_);
    // e_ident: ELFCLASS64, the byte order, EV_CURRENT, ELFOSABI_NONE.
    out.raw(std::vector<std::uint8_t>{0x7f, 'E', 'L', 'F', 2, static_cast<std::uint8_t>(big_endian_ ? 2 : 1), 1, 0});
    out.zeros(8);
    out.u16(type_).u16(static_cast<std::uint16_t>(machine_)).u32(1);
    out.u64(0); // e_entry
    out.u64(program_headers ? ehdr_size : 0).u64(headers_offset);
    out.u32(0).u16(ehdr_size).u16(phdr_size).u16(program_headers).u16(shdr_size);
    // The header count includes the null header, hence one more than the last index.
    out.u16(shstrtab_index + 1).u16(shstrtab_index);
    if (shared) {
        // One readable and executable segment (flags 5) maps the file from offset 0 to address 0,
        // so offsets and addresses match. Where the memory size exceeds the file size, the loader
        // supplies zeros, which is how nobits sections get their space.
        out.u32(pt_load).u32(5).u64(0).u64(0).u64(0).u64(file_end_of_allocated);
        out.u64(std::max<std::uint64_t>(file_end_of_allocated, next_address)).u64(0x1000);
        if (build_id_section_) {
            // The stored index counts the null header, while placed does not.
            const placed_t& note = placed[*build_id_section_ - 1];
            out.u32(pt_note).u32(4).u64(note.offset).u64(note.address).u64(note.address).u64(note.size);
            out.u64(note.size).u64(4);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const section_t& section = sections_[i];
        if (section.type == sht_nobits) {
            continue;
        }
        // Fills gaps left by alignment or by a requested address, so that the data starts exactly
        // where its header says it was placed.
        if (out.size() < placed[i].offset) {
            out.zeros(placed[i].offset - out.size());
        }
        out.raw(section.data);
    }
    out.zeros(symtab_offset - out.size());
    out.raw(symtab.bytes()).raw(strings.bytes).raw(names.bytes);
    out.zeros(headers_offset - out.size());

    out.zeros(shdr_size);
    for (std::size_t i = 0; i < count; ++i) {
        const section_t& section = sections_[i];
        out.u32(section_names[i]).u32(section.type).u64(section.flags).u64(placed[i].address);
        // Overrides change only what the header states; the data remains where the layout put it
        // and keeps its real length.
        out.u64(section.offset.value_or(placed[i].offset)).u64(section.size.value_or(placed[i].size));
        out.u32(section.link == link_to_symtab ? symtab_index : section.link).u32(section.info);
        out.u64(section.align).u64(section.entsize);
    }
    out.u32(symtab_name).u32(sht_symtab).u64(0).u64(0).u64(symtab_offset).u64(symtab.size());
    // The link names the string table holding the symbol names; the last value is the 24-byte
    // entry size.
    out.u32(strtab_index).u32(first_global).u64(8).u64(sym_size);
    out.u32(strtab_name).u32(sht_strtab).u64(0).u64(0).u64(strtab_offset).u64(strings.bytes.size());
    out.u32(0).u32(0).u64(1).u64(0);
    out.u32(shstrtab_name).u32(sht_strtab).u64(0).u64(0).u64(shstrtab_offset).u64(names.bytes.size());
    out.u32(0).u32(0).u64(1).u64(0);
    return std::move(out.bytes());
}

// --- DWARF -------------------------------------------------------------------

namespace dwarf {

// Writes a unit header and returns the position to give end_length after the unit's entries have
// been appended.
std::size_t begin_unit(byte_writer_t& out, const unit_header_t& header)
{
    const std::size_t length = out.begin_length(header.dwarf64);
    out.u16(header.version);
    // Version 5 puts the unit type and address size before the abbreviation offset; earlier
    // versions put the address size after it.
    if (header.version >= 5) {
        out.u8(header.unit_type).u8(header.address_size).offset(header.abbrev_offset, header.dwarf64);
        if (header.unit_type == ut_type || header.unit_type == ut_split_type) {
            out.u64(header.type_signature).offset(header.type_offset, header.dwarf64);
        } else if (header.unit_type == ut_skeleton || header.unit_type == ut_split_compile) {
            out.u64(header.dwo_id);
        }
        return length;
    }
    out.offset(header.abbrev_offset, header.dwarf64).u8(header.address_size);
    // Before version 5 the header has no unit type, so the caller has to say that the unit belongs
    // in .debug_types.
    if (header.in_debug_types) {
        out.u64(header.type_signature).offset(header.type_offset, header.dwarf64);
    }
    return length;
}

// Here unit is the start of the whole unit, escape included, not the value begin_unit returns. For
// a 32-bit version 5 unit at 0 the result is 4 + 2 + 2 = 8; for a 64-bit version 4 unit it is 12 +
// 2 = 14.
std::size_t abbrev_offset_position(std::size_t unit, const unit_header_t& header)
{
    return unit + (header.dwarf64 ? 12 : 4) + 2 + (header.version >= 5 ? 2 : 0);
}

// Writes one declaration, ended by a pair of zeros. The zero code that ends the whole table is
// left to the caller.
void abbreviation(byte_writer_t& out, std::uint64_t code, unsigned code_width, std::uint64_t tag, bool children,
                  std::span<const attribute_spec_t> attributes)
{
    out.uleb(code, code_width).uleb(tag).u8(children ? 1 : 0);
    for (const attribute_spec_t& attribute : attributes) {
        out.uleb(attribute.attribute).uleb(attribute.form);
        // With this form the value is stored in the abbreviation itself, and entries using it
        // carry no bytes for the attribute.
        if (attribute.form == form_implicit_const) {
            out.sleb(attribute.implicit_const);
        }
    }
    out.u8(0).u8(0);
}

namespace {

// The operand counts of the standard opcodes 1 to 12.
constexpr std::uint8_t standard_opcode_lengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};

} // namespace

// Two lengths nest here: the header length runs from just after its own field to the first byte of
// the line program, and the unit length covers the program too.
void write_line_table(byte_writer_t& out, const line_table_t& table)
{
    const std::size_t length = out.begin_length(table.dwarf64);
    out.u16(table.version);
    if (table.version >= 5) {
        out.u8(table.address_size).u8(0);
    }
    const std::size_t header_length = out.size();
    out.offset(0, table.dwarf64);
    const std::size_t header_start = out.size();
    out.u8(table.minimum_instruction_length);
    if (table.version >= 4) {
        out.u8(table.maximum_operations_per_instruction);
    }
    out.u8(table.default_is_stmt).u8(static_cast<std::uint8_t>(table.line_base)).u8(table.line_range);
    out.u8(table.opcode_base);
    for (unsigned opcode = 1; opcode < table.opcode_base; ++opcode) {
        // There is one count for each opcode below opcode_base, so 13 writes all twelve. A higher
        // base adds opcodes beyond the standard set, declared as taking no operands.
        out.u8(opcode <= std::size(standard_opcode_lengths) ? standard_opcode_lengths[opcode - 1] : 0);
    }
    if (table.version >= 5) {
        constexpr std::uint64_t lnct_path = 1;
        constexpr std::uint64_t lnct_directory_index = 2;
        constexpr std::uint64_t form_string = 0x08;
        constexpr std::uint64_t form_udata = 0x0f;
        // Version 5 describes its entries before listing them: one field per directory, an inline
        // path, followed by the number of directories.
        out.u8(1).uleb(lnct_path).uleb(form_string).uleb(table.directories.size());
        for (const std::string& directory : table.directories) {
            out.cstr(directory);
        }
        out.u8(2).uleb(lnct_path).uleb(form_string).uleb(lnct_directory_index).uleb(form_udata);
        out.uleb(table.files.size());
        for (const line_file_t& file : table.files) {
            out.cstr(file.name).uleb(file.directory);
        }
    } else {
        for (const std::string& directory : table.directories) {
            out.cstr(directory);
        }
        // Older versions store no counts, so an empty string ends each list.
        out.u8(0);
        for (const line_file_t& file : table.files) {
            // The two zeros are the modification time and file length, where 0 means not known.
            out.cstr(file.name).uleb(file.directory).uleb(0).uleb(0);
        }
        out.u8(0);
    }
    // Must come before the program is appended, since the header length stops where the program
    // starts.
    out.patch(header_length, out.size() - header_start, table.dwarf64 ? 8 : 4);
    out.raw(table.program);
    out.end_length(length, table.dwarf64);
}

void line_set_address(byte_writer_t& program, std::uint64_t address, unsigned address_size)
{
    constexpr std::uint8_t lne_set_address = 2;
    // A zero byte introduces an extended opcode, and the length after it counts the opcode byte
    // too: an 8-byte address gives 9.
    program.u8(0).uleb(1 + address_size).u8(lne_set_address).uint(address, address_size);
}

// The length is written as given and not derived from the operands; it has to count the opcode
// byte for the two to match.
void line_extended(byte_writer_t& program, std::uint8_t opcode, std::uint64_t length,
                   std::span<const std::uint8_t> operands)
{
    program.u8(0).uleb(length).u8(opcode).raw(operands);
}

void line_end_sequence(byte_writer_t& program)
{
    constexpr std::uint8_t lne_end_sequence = 1;
    program.u8(0).uleb(1).u8(lne_end_sequence);
}

// Writes the version 5 header shared by range and location lists. The caller appends the offset
// entries and lists, then closes the length with end_length.
std::size_t begin_list_table(byte_writer_t& out, bool dwarf64, std::uint8_t address_size,
                             std::uint32_t offset_entry_count)
{
    const std::size_t length = out.begin_length(dwarf64);
    out.u16(5).u8(address_size).u8(0).u32(offset_entry_count);
    return length;
}

std::size_t begin_address_table(byte_writer_t& out, bool dwarf64, std::uint8_t address_size)
{
    const std::size_t length = out.begin_length(dwarf64);
    out.u16(5).u8(address_size).u8(0);
    return length;
}

std::size_t begin_string_offsets_table(byte_writer_t& out, bool dwarf64)
{
    const std::size_t length = out.begin_length(dwarf64);
    out.u16(5).u16(0);
    return length;
}

// Returns the offset at which the CIE starts, which write_fde needs as cie_offset. Pass the same
// cie to both, since it decides the field sizes of each.
std::uint64_t write_cie(byte_writer_t& out, const cie_t& cie)
{
    const std::uint64_t at = out.size();
    const bool dwarf64 = cie.dwarf64 && !cie.eh_frame;
    const std::size_t length = out.begin_length(dwarf64);
    if (cie.eh_frame) {
        // A zero in this field marks a CIE in .eh_frame; .debug_frame uses all ones, as 0 is a
        // valid CIE offset there.
        out.u32(0);
    } else {
        out.offset(dwarf64 ? ~std::uint64_t{0} : 0xffffffff, dwarf64);
    }
    out.u8(cie.version).cstr(cie.augmentation, cie.augmentation_terminated);
    if (cie.version >= 4) {
        out.u8(cie.address_size).u8(0);
    }
    out.uleb(cie.code_alignment).sleb(cie.data_alignment);
    // Version 1 stores the return address register as a plain byte, later versions as ULEB128.
    if (cie.version == 1) {
        out.u8(cie.return_address_register);
    } else {
        out.uleb(cie.return_address_register);
    }
    if (!cie.augmentation.empty() && cie.augmentation.front() == 'z') {
        out.uleb(cie.augmentation_data.size()).raw(cie.augmentation_data);
    }
    out.raw(cie.instructions);
    out.end_length(length, dwarf64);
    return at;
}

void write_fde(byte_writer_t& out, const cie_t& cie, std::uint64_t cie_offset, std::uint64_t begin, std::uint64_t range,
               std::span<const std::uint8_t> instructions)
{
    const bool dwarf64 = cie.dwarf64 && !cie.eh_frame;
    const std::size_t length = out.begin_length(dwarf64);
    if (cie.eh_frame) {
        // In .eh_frame the pointer is the distance from this field back to the CIE: with the CIE
        // at 0 and the FDE at 24, the field is at 28 and holds 28. In .debug_frame it is the CIE's
        // section offset.
        out.u32(out.size() - cie_offset);
    } else {
        out.offset(cie_offset, dwarf64);
    }
    // Only version 4 and later CIEs record an address size; for earlier ones 8 bytes are used.
    const unsigned address_size = cie.version >= 4 ? cie.address_size : 8;
    out.uint(begin, address_size).uint(range, address_size);
    if (!cie.augmentation.empty() && cie.augmentation.front() == 'z') {
        // A 'z' augmentation obliges each FDE to state the length of its augmentation data, here
        // none.
        out.uleb(0);
    }
    out.raw(instructions);
    out.end_length(length, dwarf64);
}

} // namespace dwarf

} // namespace vantor::testing::elf
