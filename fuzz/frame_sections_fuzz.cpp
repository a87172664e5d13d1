// One .debug_frame or .eh_frame section through the frame screen and, where
// the screen passes it, LLVM's frame reader and the unwind rows of every FDE,
// as image processing reads an image's frames. A whole image reaches the
// frame reader only past its headers, tables and units; here every input
// reaches it.
//
// Input: one byte of options, then the section's bytes. Bit 0 makes the
// section .eh_frame (else .debug_frame), bit 1 puts it in the debug file
// (else in the image; the other file has no frame section), bit 2 makes
// both files ELF32 (else ELF64), bit 3 big-endian (else little-endian). Both
// are AArch64 shared objects that hold nothing else, unless bit 4 makes
// them relocatable objects, as kernel modules are: LLVM then reads the
// section's lengths, ids and addresses relocated. The byte after the options
// counts the section's relocations, each of 13 bytes before the section: the
// type's low byte (R_AARCH64_* less 256 in ELF64, R_AARCH64_P32_* in ELF32),
// then the offset (4 bytes) and the addend (8 bytes), little-endian, with no
// symbol (its value 0).
//
// A section the screen or the reader refuses ends as the image's exception;
// anything else is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/types/byte_order.hpp"
#include "core/warning_tracker.hpp"
#include "elfdwarf/detail/elf_dwarf_metadata_extractor.hpp"
#include "elfdwarf/file.hpp"

namespace {

using namespace vantor;

constexpr std::uint16_t elf_type_relocatable = 1;
constexpr std::uint16_t elf_type_shared_object = 3;
constexpr std::uint16_t elf_machine_aarch64 = 183;
constexpr std::uint32_t section_type_progbits = 1;
constexpr std::uint32_t section_type_string_table = 3;
constexpr std::uint32_t section_type_relocations = 4;
constexpr std::uint64_t section_flag_alloc = 2;
// Where .eh_frame is loaded: its pc-relative pointers count from there.
constexpr std::uint64_t eh_frame_address = 0x10000;

struct object_shape_t {
    bool is_64;
    bool big_endian;
    bool relocatable;
};

struct relocation_t {
    std::uint8_t type;
    std::uint32_t offset;
    std::uint64_t addend;
};

class elf_writer_t {
public:
    explicit elf_writer_t(object_shape_t shape) : shape_(shape) {}

    void put(std::uint64_t value, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            const std::size_t shift = 8 * (shape_.big_endian ? size - 1 - i : i);
            bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    // An address or offset: 8 bytes in ELF64, 4 in ELF32.
    void put_word(std::uint64_t value) { put(value, shape_.is_64 ? 8 : 4); }
    void put_bytes(const std::uint8_t* data, std::size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
    void align(std::size_t alignment) { bytes_.resize((bytes_.size() + alignment - 1) / alignment * alignment); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    object_shape_t shape_;
    std::vector<std::uint8_t> bytes_;
};

// An AArch64 object holding the named section (none when the name is empty)
// with its relocations, if the object is relocatable, and its section-name
// table.
std::vector<std::uint8_t> make_object(object_shape_t shape, const std::string& name, const std::uint8_t* data,
                                      std::size_t size, const std::vector<relocation_t>& relocations)
{
    const std::size_t header_size = shape.is_64 ? 64 : 52;
    const std::size_t section_header_size = shape.is_64 ? 64 : 40;
    const std::size_t relocation_size = shape.is_64 ? 24 : 12;
    const bool has_section = !name.empty();
    const bool has_relocations = has_section && shape.relocatable;
    std::string names(1, '\0');
    const std::size_t section_name = names.size();
    names += name + '\0';
    const std::size_t relocations_name = names.size();
    names += ".rela" + name + '\0';
    const std::size_t names_name = names.size();
    names += ".shstrtab";
    names += '\0';
    const std::size_t section_count = 2 + (has_section ? 1 : 0) + (has_relocations ? 1 : 0);
    const std::size_t section_at = header_size;
    const std::size_t relocations_at = (section_at + (has_section ? size : 0) + 7) / 8 * 8;
    const std::size_t names_at = relocations_at + (has_relocations ? relocations.size() * relocation_size : 0);
    const std::size_t table_at = (names_at + names.size() + 7) / 8 * 8;

    elf_writer_t out(shape);
    const std::uint8_t identity[16] = {0x7f,
                                       'E',
                                       'L',
                                       'F',
                                       static_cast<std::uint8_t>(shape.is_64 ? 2 : 1),
                                       static_cast<std::uint8_t>(shape.big_endian ? 2 : 1),
                                       1};
    out.put_bytes(identity, sizeof identity);
    out.put(shape.relocatable ? elf_type_relocatable : elf_type_shared_object, 2);
    out.put(elf_machine_aarch64, 2);
    out.put(1, 4);   // version
    out.put_word(0); // entry
    out.put_word(0); // program headers
    out.put_word(table_at);
    out.put(0, 4); // flags
    out.put(header_size, 2);
    out.put(0, 2); // program header size
    out.put(0, 2); // program header count
    out.put(section_header_size, 2);
    out.put(section_count, 2);
    out.put(section_count - 1, 2); // the names are the last section
    if (has_section) {
        out.put_bytes(data, size);
    }
    out.align(8);
    if (has_relocations) {
        for (const relocation_t& relocation : relocations) {
            out.put_word(relocation.offset);
            if (shape.is_64) {
                out.put(std::uint64_t{256} + relocation.type, 8); // symbol 0
                out.put(relocation.addend, 8);
            } else {
                out.put(relocation.type, 4);
                out.put(relocation.addend, 4);
            }
        }
    }
    out.put_bytes(reinterpret_cast<const std::uint8_t*>(names.data()), names.size());
    out.align(8);

    const auto section_header = [&](std::size_t name_at, std::uint32_t type, std::uint64_t flags, std::uint64_t address,
                                    std::size_t at, std::size_t bytes, std::uint32_t info = 0,
                                    std::size_t entry_size = 0) {
        out.put(name_at, 4);
        out.put(type, 4);
        out.put_word(flags);
        out.put_word(address);
        out.put_word(at);
        out.put_word(bytes);
        out.put(0, 4); // link: no symbol table, as no relocation names a symbol
        out.put(info, 4);
        out.put_word(1); // alignment
        out.put_word(entry_size);
    };
    section_header(0, 0, 0, 0, 0, 0);
    if (has_section) {
        const bool eh_frame = name == ".eh_frame";
        section_header(section_name, section_type_progbits, eh_frame ? section_flag_alloc : 0,
                       eh_frame ? eh_frame_address : 0, section_at, size);
    }
    if (has_relocations) {
        section_header(relocations_name, section_type_relocations, 0, 0, relocations_at,
                       relocations.size() * relocation_size, 1, relocation_size);
    }
    section_header(names_name, section_type_string_table, 0, 0, names_at, names.size());
    return out.take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const unsigned options = data[0];
    const std::string section = (options & 1) != 0 ? ".eh_frame" : ".debug_frame";
    const bool in_debug_file = (options & 2) != 0;
    const object_shape_t shape{(options & 4) == 0, (options & 8) != 0, (options & 16) != 0};
    ++data;
    --size;
    std::vector<relocation_t> relocations;
    if (shape.relocatable && size > 0) {
        constexpr std::size_t relocation_bytes = 13;
        const byte_order_accessors_t& input = byte_order_accessors(byte_order_t::little_endian);
        const std::size_t count = std::min<std::size_t>(data[0], (size - 1) / relocation_bytes);
        ++data;
        --size;
        for (std::size_t i = 0; i < count; ++i, data += relocation_bytes, size -= relocation_bytes) {
            relocations.push_back({data[0], input.read_u32(data + 1), input.read_u64(data + 5)});
        }
    }
    // A debug file is made only when it holds the section.
    const std::vector<std::uint8_t> image =
        make_object(shape, in_debug_file ? std::string() : section, data, size, relocations);
    try {
        const elfdwarf::elf_file_t image_file(byte_span_t(image.data(), image.size()), "libframes.so", "", 0);
        warning_tracker_t warnings;
        if (!in_debug_file) {
            (void)elfdwarf::detail::read_frame_records(image_file, nullptr, warnings);
            return 0;
        }
        const std::vector<std::uint8_t> debug = make_object(shape, section, data, size, relocations);
        const elfdwarf::elf_file_t debug_file(byte_span_t(debug.data(), debug.size()), "libframes.so.debug", "", 0);
        (void)elfdwarf::detail::read_frame_records(image_file, &debug_file, warnings);
    } catch (const elfdwarf::exception_t&) {
        return 0;
    }
    return 0;
}
