#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/codec/labelled_packed_int.hpp"
#include "core/codec_error.hpp"

namespace vantor::testing {

// A cursor over bytes with the labelled reads of the capture's frame
// iterator, for code that is generic over the iterator (the perf record
// codec) and is tested or measured without the capture module.
struct byte_cursor_t {
    const std::uint8_t* cursor = nullptr;
    const std::uint8_t* end = nullptr;

    byte_cursor_t() = default;
    explicit byte_cursor_t(std::span<const std::uint8_t> bytes) noexcept
        : cursor(bytes.data()), end(bytes.data() + bytes.size())
    {}

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - cursor); }

    friend std::int64_t read_packed_int(std::string_view label, byte_cursor_t& it)
    {
        return codec::read_labelled_packed_int(it.cursor, it.end, label);
    }

    friend std::uint64_t read_u64_le(std::string_view label, byte_cursor_t& it)
    {
        if (it.remaining() < 8) {
            it.cursor = it.end;
            throw codec_exception_t(codec_error_t::input_too_short, std::string(label));
        }
        std::uint64_t value;
        std::memcpy(&value, it.cursor, 8);
        it.cursor += 8;
        return value;
    }
};

} // namespace vantor::testing
