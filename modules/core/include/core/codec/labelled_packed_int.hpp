#pragma once

// Packed integers read from outside input (capture frames, perf records): a
// short or overlong value is malformed input, reported as codec_exception_t
// with the label of the field being read.

#include <cstdint>
#include <string_view>

#include "core/codec/packed_int.hpp"

namespace vantor::codec {

// Raises codec_exception_t: code 2 (input too short) for too_short, code 15
// (invalid packed int) for invalid_encoding; the message is the label.
[[noreturn, gnu::cold]] void throw_packed_int_fault(packed_int_fault_t fault, std::string_view label);

// Reads one packed integer at `cursor`, which must not lie past `end`, and
// moves the cursor past the bytes consumed, also those of a value that fails:
// the caller abandons the input, so nothing is restored.
inline std::int64_t read_labelled_packed_int(const std::uint8_t*& cursor, const std::uint8_t* end,
                                             std::string_view label)
{
    const packed_int_scan_t scan = scan_packed_int(cursor, static_cast<std::size_t>(end - cursor));
    cursor += scan.size;
    if (scan.fault != packed_int_fault_t::none) [[unlikely]] {
        throw_packed_int_fault(scan.fault, label);
    }
    return static_cast<std::int64_t>(scan.value);
}

} // namespace vantor::codec
