#pragma once

#include <cstddef>
#include <cstdint>

#include "core/source_location.hpp"
#include "core/span_utils.hpp"
#include "core/types/byte_buffer_reader.hpp"
#include "core/types/byte_order.hpp"

namespace vantor::hoskel::codec {

// The reader of a hoskel capture: core's field reader plus the capture's
// pointer width, so that every reader cut from it reads pointers and length
// words the way the agent wrote them. Byte order and width are fixed once,
// here, and never tested per field by the decoders.
class byte_buffer_reader_t {
public:
    byte_buffer_reader_t() : byte_buffer_reader_t(byte_span_t{}, byte_order_t::little_endian, true) {}
    byte_buffer_reader_t(byte_span_t bytes, byte_order_t order, bool pointer_64) noexcept
        : reader_(bytes, order), pointer_64_(pointer_64)
    {}

    std::uint8_t read_u8(const source_location_t& where = source_location_t::current())
    {
        return reader_.read_u8(where);
    }
    std::uint16_t read_u16(const source_location_t& where = source_location_t::current())
    {
        return reader_.read_u16(where);
    }
    std::uint32_t read_u32(const source_location_t& where = source_location_t::current())
    {
        return reader_.read_u32(where);
    }
    std::uint64_t read_u64(const source_location_t& where = source_location_t::current())
    {
        return reader_.read_u64(where);
    }

    // 8 bytes in a capture with 8-byte pointers, else 4 bytes widened.
    std::uint64_t read_pointer(const source_location_t& where = source_location_t::current())
    {
        return pointer_64_ ? reader_.read_u64(where) : reader_.read_u32(where);
    }

    // A reader of the same byte order and width over the next n bytes,
    // stepped over.
    byte_buffer_reader_t subspan(std::size_t n, const source_location_t& where = source_location_t::current())
    {
        return {reader_.subspan(n, where), reader_.byte_order(), pointer_64_};
    }

    // The next n bytes themselves, stepped over.
    byte_span_t bytes(std::size_t n, const source_location_t& where = source_location_t::current())
    {
        return reader_.subspan(n, where);
    }

    void set_offset(std::size_t offset, const source_location_t& where = source_location_t::current())
    {
        reader_.set_offset(offset, where);
    }

    std::size_t offset() const noexcept { return reader_.offset(); }
    std::size_t size() const noexcept { return reader_.size(); }
    std::size_t remaining() const noexcept { return reader_.remaining(); }
    byte_span_t buffer() const noexcept { return reader_.buffer(); }
    byte_order_t byte_order() const noexcept { return reader_.byte_order(); }
    bool pointer_64() const noexcept { return pointer_64_; }
    std::size_t pointer_size() const noexcept { return pointer_64_ ? 8 : 4; }

private:
    vantor::byte_buffer_reader_t reader_;
    bool pointer_64_;
};

} // namespace vantor::hoskel::codec
