#pragma once

// LLVM's frame reader trusts sizes and offsets that come from the frame
// bytes. Where a size has no case in its readers, or an offset becomes a key
// its maps reserve, the release build of LLVM goes on with garbage and jumps
// astray. The screen walks a .debug_frame or .eh_frame section with the very
// reads the reader makes, before the reader runs, and names what it would
// trip over.

#include <cstdint>

#include "core/span_utils.hpp"

namespace vantor::elfdwarf::detail {

enum class frame_section_t : std::uint8_t {
    debug_frame,
    eh_frame,
};

enum class frame_refusal_t : std::uint8_t {
    none,
    // A CIE sets an address size other than 2, 4 or 8 bytes.
    address_size,
    // An FDE names its CIE by a value that LLVM's CIE map cannot hold as a
    // key: in .eh_frame a CIE before the section's start (the offset wraps
    // round onto the keys the map reserves for itself), in .debug_frame the
    // reserved keys 2^64 - 2 and 2^64 - 1 themselves (a relocated id can be
    // either).
    cie_pointer,
};

// The section as the reader sees it in an object of the given byte order
// without relocations.
frame_refusal_t screen_frame_section(byte_span_t section, frame_section_t kind, bool little_endian = true);

// The text of an image's failure for a refusal.
const char* frame_refusal_message(frame_refusal_t refusal, frame_section_t kind) noexcept;

} // namespace vantor::elfdwarf::detail
