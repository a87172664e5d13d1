#pragma once

// The readers of every capture frame field. Each names its field with a label
// and fails with codec_exception_t carrying a codec code and the label:
// 2 input too short, 15 invalid packed int, 16 invalid perf_event_attr.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/labelled_packed_int.hpp"
#include "ozqformat/codec/frame_iterator.hpp"

namespace vantor::ozqformat::codec {

[[noreturn, gnu::cold]] void throw_field_too_short(field_label_t label);

// One packed integer (signed base-128, at most ten bytes) as 64 bits: callers
// wanting an unsigned or 32-bit field convert the result.
inline std::int64_t read_packed_int(field_label_t label, frame_iterator_t& it)
{
    if (!it.valid()) [[unlikely]] {
        throw_field_too_short(label);
    }
    return ::vantor::codec::read_labelled_packed_int(it.cursor, it.end, label);
}

namespace detail {

template <typename value_t>
value_t read_fixed_le(field_label_t label, frame_iterator_t& it)
{
    if (it.remaining() < sizeof(value_t)) [[unlikely]] {
        // The bytes that were there are consumed.
        it.cursor = it.cursor < it.end ? it.end : it.cursor;
        throw_field_too_short(label);
    }
    value_t value;
    std::memcpy(&value, it.cursor, sizeof value); // the capture and this machine are little-endian
    it.cursor += sizeof value;
    return value;
}

} // namespace detail

inline std::uint16_t read_u16_le(field_label_t label, frame_iterator_t& it)
{
    return detail::read_fixed_le<std::uint16_t>(label, it);
}

inline std::uint32_t read_u32_le(field_label_t label, frame_iterator_t& it)
{
    return detail::read_fixed_le<std::uint32_t>(label, it);
}

inline std::uint64_t read_u64_le(field_label_t label, frame_iterator_t& it)
{
    return detail::read_fixed_le<std::uint64_t>(label, it);
}

// A packed length (a signed 32-bit count; 0 or less is empty), then that many
// bytes, taken as they are. The one label names the length and the bytes.
std::string read_length_prefixed_string(field_label_t label, frame_iterator_t& it);
std::vector<std::uint8_t> read_length_prefixed_bytes(field_label_t label, frame_iterator_t& it);

// The bytes up to the first zero byte, which is consumed; without one, all
// bytes to the end of the range. Cannot fail.
std::string read_nul_terminated_string(frame_iterator_t& it);

// The fields of a perf_event_attr after its type and size, bounded by the
// attribute's size: remaining starts at the size field minus 8 and is updated.
// Nothing when the attribute has ended (remaining 0), code 16 with the label
// when it ends inside the field, code 2 when the frame does.
std::optional<std::uint64_t> read_attr_u64(frame_iterator_t& it, std::uint32_t& remaining, field_label_t label);
std::optional<std::uint32_t> read_attr_u32(frame_iterator_t& it, std::uint32_t& remaining, field_label_t label);
std::optional<std::uint16_t> read_attr_u16(frame_iterator_t& it, std::uint32_t& remaining, field_label_t label);

} // namespace vantor::ozqformat::codec
