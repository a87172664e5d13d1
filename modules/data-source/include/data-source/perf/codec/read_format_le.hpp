#pragma once

#include <cstdint>
#include <string_view>

#include "data-source/perf/codec/perf_read_values.hpp"
#include "data-source/perf/codec/perf_record_word_reader.hpp"

namespace vantor::ds::perf {

// A read_format block of little-endian u64 words in a capture frame (a
// legacy keys record). Every failure carries the label: code 20 for a
// read_format with a bit above LOST, GROUP without ID, or neither GROUP nor
// ID (the block names no id); code 2 when the frame ends inside the block.
template <labelled_byte_iterator iterator_t>
perf_read_values_t parse_read_format_le(std::string_view label, std::uint64_t read_format, iterator_t& iterator)
{
    const std::uint64_t words_available = static_cast<std::uint64_t>(iterator.remaining()) / 8;
    return detail::parse_read_format_block(label, read_format, 0, false, words_available,
                                           [&] { return read_u64_le(label, iterator); });
}

} // namespace vantor::ds::perf
