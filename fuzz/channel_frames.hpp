#pragma once

// The frames of a fuzzed channel: each a 16-bit little-endian length and
// that many bytes; a last frame shorter than its length takes what is left,
// and a lone last byte is no frame.

#include <cstddef>
#include <cstdint>

#include "ozqformat/external/external_protocol_processor.hpp"

namespace vantor::fuzz {

// Hands every frame to the processor's consume, then calls finish.
inline void consume_frames(ozqformat::external::external_protocol_processor_t& processor, const std::uint8_t* data,
                           std::size_t size)
{
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = data[at] | (std::size_t{data[at + 1]} << 8);
        at += 2;
        const std::size_t taken = length < size - at ? length : size - at;
        processor.consume(data + at, taken);
        at += taken;
    }
    processor.finish();
}

} // namespace vantor::fuzz
