/*
 * Reads strings, byte blocks and integer fields from a frame through an iterator whose cursor they
 * advance. The length-prefixed readers share one bounds check. The attribute readers share one
 * template that also counts down the bytes left in the structure, so a caller passes the same
 * remaining from field to field.
 */
#include "ozqformat/codec/frame_readers.hpp"

#include "core/codec_error.hpp"

namespace vantor::ozqformat::codec {

void throw_field_too_short(field_label_t label)
{
    throw codec_exception_t(codec_error_t::input_too_short, std::string(label));
}

namespace {

// The count of a length-prefixed field, checked against the bytes there
// before anything is allocated; the bytes present are consumed on failure.
std::size_t read_prefixed_length(field_label_t label, frame_iterator_t& it)
{
    const auto count = static_cast<std::int32_t>(read_packed_int(label, it));
    // The length is taken as signed, so a negative one reads as empty, just like zero.
    if (count <= 0) {
        return 0;
    }
    if (static_cast<std::size_t>(count) > it.remaining()) {
        it.cursor = it.end;
        throw_field_too_short(label);
    }
    return static_cast<std::size_t>(count);
}

template <typename value_t>
std::optional<value_t> read_attr_field(frame_iterator_t& it, std::uint32_t& remaining, field_label_t label)
{
    // Nothing left means the structure ended before this field, which is no error, while a partial
    // field is. With 12 bytes left, a 64-bit read leaves 4; a second one would throw, but a 32-bit
    // read takes them.
    if (remaining == 0) {
        return std::nullopt;
    }
    if (remaining < sizeof(value_t)) {
        throw codec_exception_t(codec_error_t::invalid_perf_event_attr, std::string(label));
    }
    remaining -= sizeof(value_t);
    return detail::read_fixed_le<value_t>(label, it);
}

} // namespace

std::string read_length_prefixed_string(field_label_t label, frame_iterator_t& it)
{
    const std::size_t count = read_prefixed_length(label, it);
    std::string text(reinterpret_cast<const char*>(it.cursor), count);
    it.cursor += count;
    return text;
}

std::vector<std::uint8_t> read_length_prefixed_bytes(field_label_t label, frame_iterator_t& it)
{
    const std::size_t count = read_prefixed_length(label, it);
    std::vector<std::uint8_t> bytes(it.cursor, it.cursor + count);
    it.cursor += count;
    return bytes;
}

std::string read_nul_terminated_string(frame_iterator_t& it)
{
    const std::size_t available = it.remaining();
    const void* zero = available == 0 ? nullptr : std::memchr(it.cursor, 0, available);
    const std::size_t length =
        zero == nullptr ? available : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - it.cursor);
    std::string text(reinterpret_cast<const char*>(it.cursor), length);
    // The terminator is consumed but not returned: for the bytes a, b, zero, c the text is ab and
    // the cursor moves by 3. Without a terminator the text takes all that remains and the cursor
    // stops at the end.
    it.cursor += zero == nullptr ? length : length + 1;
    return text;
}

std::optional<std::uint64_t> read_attr_u64(frame_iterator_t& it, std::uint32_t& remaining, field_label_t label)
{
    return read_attr_field<std::uint64_t>(it, remaining, label);
}

std::optional<std::uint32_t> read_attr_u32(frame_iterator_t& it, std::uint32_t& remaining, field_label_t label)
{
    return read_attr_field<std::uint32_t>(it, remaining, label);
}

std::optional<std::uint16_t> read_attr_u16(frame_iterator_t& it, std::uint32_t& remaining, field_label_t label)
{
    return read_attr_field<std::uint16_t>(it, remaining, label);
}

} // namespace vantor::ozqformat::codec
