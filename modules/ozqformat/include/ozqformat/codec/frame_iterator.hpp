#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantor::ozqformat::codec {

// The name of a field in the errors of a frame read: frame kind, record kind
// and field joined by dots ("proc.record.pea.type"). Labels are constants of
// the decoders; the readers only pass them on.
using field_label_t = std::string_view;

// A cursor over the bytes of one frame, or of one record inside a frame.
// Readers move the cursor forward; a read that fails leaves it after the
// bytes it consumed, since the caller abandons the frame.
struct frame_iterator_t {
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* end = nullptr;
    const std::uint8_t* cursor = nullptr;

    frame_iterator_t() = default;
    frame_iterator_t(const std::uint8_t* first, const std::uint8_t* last) noexcept
        : begin(first), end(last), cursor(first)
    {}
    explicit frame_iterator_t(std::span<const std::uint8_t> bytes) noexcept
        : frame_iterator_t(bytes.data(), bytes.data() + bytes.size())
    {}

    // The cursor points at a byte of the range.
    bool valid() const noexcept { return begin <= cursor && cursor < end; }
    explicit operator bool() const noexcept { return valid(); }
    std::size_t remaining() const noexcept { return cursor < end ? static_cast<std::size_t>(end - cursor) : 0; }
    std::size_t offset() const noexcept { return static_cast<std::size_t>(cursor - begin); }
};

} // namespace vantor::ozqformat::codec
