#pragma once

// Readers of single fields at the front of a record payload, shared by the
// report readers (profile metadata, CAM metadata, GPU timeline records). Each
// takes the rest of the payload by reference and moves it past the field.
//
// A packed integer or a one-byte field that runs past the payload fails
// "failed to unpack value; chunk too short". A count never sizes an
// allocation beyond what the remaining bytes can hold; a string whose length
// runs past the payload is cut to the bytes that are there.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/packed_int.hpp"
#include "core/span_utils.hpp"

namespace vantor::db::codec {

using ::vantor::codec::consume_packed_int;
using ::vantor::codec::unpack_packed_int;

// One packed integer read into T: narrower types keep the low bits of the
// decoded 64-bit value, so a 32-bit field reads whatever encoding gives
// those bits.
template <::vantor::codec::detail::packable T>
T read_packed(byte_span_t& rest)
{
    return consume_packed_int<T>(rest);
}

// One raw byte.
std::uint8_t read_byte(byte_span_t& rest);

// One raw byte; any value other than 0 is true.
inline bool read_flag(byte_span_t& rest)
{
    return read_byte(rest) != 0;
}

// A presence byte, then the packed value when the byte is not 0.
template <::vantor::codec::detail::packable T>
std::optional<T> read_optional_packed(byte_span_t& rest)
{
    if (!read_flag(rest)) {
        return std::nullopt;
    }
    return read_packed<T>(rest);
}

// A packed length L, then min(L, bytes left) bytes, L taken as unsigned (a
// negative L takes the rest). A cut string leaves the payload empty.
std::string read_string(byte_span_t& rest);
// The same string as a view into the payload.
std::string_view read_string_view(byte_span_t& rest);

// A packed count, then that many strings. Each string takes at least one
// byte, so a count above the bytes left fails as a short chunk before
// anything is allocated.
std::vector<std::string> read_string_list(byte_span_t& rest);

// A packed count, then that many packed 32-bit identifiers. Each takes at
// least one byte, so a count above the bytes left fails as a short chunk
// before anything is allocated.
std::vector<std::uint32_t> read_id_list(byte_span_t& rest);

// One attachment of a render pass: a 32-bit value and three flags.
struct render_pass_attachment_t {
    std::uint32_t value = 0;
    std::array<bool, 3> flags{};

    friend bool operator==(const render_pass_attachment_t&, const render_pass_attachment_t&) = default;
};

// A packed count, then per attachment a packed 32-bit value and three flag
// bytes. An attachment takes at least four bytes; a count above a quarter of
// the bytes left fails as a short chunk.
std::vector<render_pass_attachment_t> read_render_pass_attachments(byte_span_t& rest);

} // namespace vantor::db::codec
