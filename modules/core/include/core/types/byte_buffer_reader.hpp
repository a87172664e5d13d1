#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/assertion_failure.hpp"
#include "core/source_location.hpp"
#include "core/span_utils.hpp"
#include "core/types/byte_order.hpp"

namespace vantor {

// A cursor over bytes made of fixed-width fields. It does not own the bytes.
// Every operation takes the caller's location, so a failed read names the
// parser that asked for it; a failed read leaves the offset unchanged.
class byte_buffer_reader_t {
public:
    explicit byte_buffer_reader_t(byte_span_t buffer, byte_order_t order = byte_order_t::this_byte_order)
        : accessors_(&byte_order_accessors(order)), data_(buffer.data()), size_(buffer.size()), order_(order)
    {}

    std::uint8_t read_u8(const source_location_t& where = source_location_t::current())
    {
        check_available(1, "(offset + 1) <= buffer.size()", where);
        return accessors_->read_u8(advance(1));
    }
    std::uint16_t read_u16(const source_location_t& where = source_location_t::current())
    {
        check_available(2, "(offset + 2) <= buffer.size()", where);
        return accessors_->read_u16(advance(2));
    }
    std::uint32_t read_u32(const source_location_t& where = source_location_t::current())
    {
        check_available(4, "(offset + 4) <= buffer.size()", where);
        return accessors_->read_u32(advance(4));
    }
    std::uint64_t read_u64(const source_location_t& where = source_location_t::current())
    {
        check_available(8, "(offset + 8) <= buffer.size()", where);
        return accessors_->read_u64(advance(8));
    }

    // The next len bytes, stepped over.
    byte_span_t subspan(std::size_t len, const source_location_t& where = source_location_t::current())
    {
        check_available(len, "(offset + len) <= buffer.size()", where);
        const byte_span_t result = sub_range(buffer(), offset_, len);
        offset_ += result.size();
        return result;
    }

    // A reader of the same byte order over the next len bytes, stepped over.
    byte_buffer_reader_t sub_reader(std::size_t len, const source_location_t& where = source_location_t::current())
    {
        return byte_buffer_reader_t(subspan(len, where), order_);
    }

    void set_offset(std::size_t offset, const source_location_t& where = source_location_t::current())
    {
        if (offset > size_) [[unlikely]] {
            throw_assertion_failure("offset <= buffer.size()", where);
        }
        offset_ = offset;
    }

    std::size_t offset() const noexcept { return offset_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t remaining() const noexcept { return size_ - offset_; }
    byte_span_t buffer() const noexcept { return {data_, size_}; }
    byte_order_t byte_order() const noexcept { return order_; }

private:
    // Never forms offset + width, which could wrap for a length read from input.
    void check_available(std::size_t width, const char* condition, const source_location_t& where) const
    {
        if (width > size_ - offset_) [[unlikely]] {
            throw_assertion_failure(condition, where);
        }
    }

    const std::uint8_t* advance(std::size_t width) noexcept
    {
        const std::uint8_t* at = data_ + offset_;
        offset_ += width;
        return at;
    }

    const byte_order_accessors_t* accessors_;
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
    byte_order_t order_;
};

} // namespace vantor
