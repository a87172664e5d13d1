// The frame screen reads through LLVM's own extractor so that every value it
// looks at is the value the reader will see: the object's byte order, the
// relocations of a relocatable object (lengths and ids are read relocated),
// and an augmentation string searched for to the section's end.

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFDataExtractor.h>

#include "elfdwarf/detail/frame_screen.hpp"
#include "llvm_dwarf.hpp"

namespace vantor::elfdwarf::detail {
namespace {

// The sizes that every read of an address takes: DW_CFA_set_loc and the FDE
// addresses of .debug_frame (DataExtractor::getUnsigned has cases for 1, 2, 4
// and 8, then none), the expressions of DW_CFA_def_cfa_expression,
// DW_CFA_expression and DW_CFA_val_expression (DWARFExpression asserts 2, 4
// or 8) and .eh_frame's absolute pointers (2, 4 or 8).
bool is_readable_address_size(std::uint8_t size) noexcept
{
    return size == 2 || size == 4 || size == 8;
}

// What the reader's CIE map reserves: DenseMapInfo<uint64_t>'s tombstone
// and, above it, its empty key. All ones is the CIE id of 64-bit
// .debug_frame, but a kernel module's relocation can make a 32-bit id any
// 64-bit value, all ones included.
constexpr std::uint64_t cie_map_tombstone_key = ~std::uint64_t{0} - 1;

} // namespace

frame_refusal_t screen_frame_section(const llvm::DWARFDataExtractor& data, frame_section_t kind)
{
    const bool eh_frame = kind == frame_section_t::eh_frame;
    std::uint64_t offset = 0;
    // Each step is DWARFDebugFrame::parse's, up to where it uses what it read.
    while (data.isValidOffset(offset)) {
        // A length that cannot be read, a reserved one and 0 (the terminator
        // of .eh_frame) all come back as 0 and end the reader's walk.
        const auto [length, format] = data.getInitialLength(&offset);
        if (length == 0) {
            return frame_refusal_t::none;
        }
        const bool is_64 = format == llvm::dwarf::DWARF64;
        const std::uint64_t structure_offset = offset;
        const std::uint64_t end_offset = structure_offset + length; // wraps as the reader's does
        llvm::Error error = llvm::Error::success();
        const std::uint64_t id = data.getRelocatedValue(is_64 && !eh_frame ? 8 : 4, &offset, nullptr, &error);
        if (error) {
            llvm::consumeError(std::move(error));
            return frame_refusal_t::none; // the reader fails here
        }
        const std::uint64_t cie_id = eh_frame ? 0 : is_64 ? llvm::dwarf::DW64_CIE_ID : llvm::dwarf::DW_CIE_ID;
        if (id == cie_id) {
            const std::uint8_t version = data.getU8(&offset);
            // Without a terminator anywhere after it, the string is empty and
            // the offset stays: the byte after the version is then the size.
            data.getCStr(&offset);
            // From version 4 the CIE sets the size the reader keeps for every
            // later entry, 0 when the byte lies past the section.
            if (version >= 4 && !is_readable_address_size(data.getU8(&offset))) {
                return frame_refusal_t::address_size;
            }
        } else if (eh_frame ? id > structure_offset : id >= cie_map_tombstone_key) {
            // .eh_frame names the CIE by its distance back from here.
            return frame_refusal_t::cie_pointer;
        }
        // The reader goes on only from an entry that ended where its length
        // said; an entry running past the section (or round the offsets) is
        // read to the section's end with the sizes checked so far and fails.
        if (end_offset < structure_offset || end_offset > data.size()) {
            return frame_refusal_t::none;
        }
        offset = end_offset;
    }
    return frame_refusal_t::none;
}

frame_refusal_t screen_frame_section(byte_span_t section, frame_section_t kind, bool little_endian)
{
    constexpr std::uint8_t object_address_size = 8;
    const llvm::DWARFDataExtractor data(llvm::StringRef(reinterpret_cast<const char*>(section.data()), section.size()),
                                        little_endian, object_address_size);
    return screen_frame_section(data, kind);
}

const char* frame_refusal_message(frame_refusal_t refusal, frame_section_t kind) noexcept
{
    const bool eh_frame = kind == frame_section_t::eh_frame;
    switch (refusal) {
    case frame_refusal_t::address_size:
        return eh_frame ? "unsupported address size in a .eh_frame CIE"
                        : "unsupported address size in a .debug_frame CIE";
    case frame_refusal_t::cie_pointer:
        return eh_frame ? "unsupported CIE pointer in a .eh_frame FDE"
                        : "unsupported CIE pointer in a .debug_frame FDE";
    case frame_refusal_t::none:
        break;
    }
    return "";
}

} // namespace vantor::elfdwarf::detail
