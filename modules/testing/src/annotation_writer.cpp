/*
 * Builds a stream of records behind a header of two 32-bit ids, each record being a type byte, a
 * 32-bit little-endian length and a body. A length is unknown when its record starts, so record()
 * leaves four zero bytes, and the next call of record() or bytes() fills them in through seal().
 */
#include "testing/annotation_writer.hpp"

#include <array>

#include "core/codec/packed_int.hpp"

namespace vantor::testing {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

annotation_writer_t::annotation_writer_t(std::uint32_t tid, std::uint32_t pid, bool reserved_byte)
{
    put_u32(bytes_, tid);
    put_u32(bytes_, pid);
    if (reserved_byte) {
        bytes_.push_back(0);
    }
}

annotation_writer_t& annotation_writer_t::record(std::uint8_t type)
{
    seal();
    bytes_.push_back(type);
    length_at_ = bytes_.size();
    put_u32(bytes_, 0);
    return *this;
}

annotation_writer_t& annotation_writer_t::number(std::int64_t value)
{
    std::array<std::uint8_t, codec::max_packed_int_size> packed{};
    const std::size_t size = codec::pack_packed_int(value, packed);
    bytes_.insert(bytes_.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
    return *this;
}

annotation_writer_t& annotation_writer_t::raw(const std::vector<std::uint8_t>& bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

annotation_writer_t& annotation_writer_t::text(const std::string& value)
{
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
}

const std::vector<std::uint8_t>& annotation_writer_t::bytes()
{
    seal();
    return bytes_;
}

void annotation_writer_t::seal()
{
    // Zero can mean "no open record" because the header's eight bytes come before any length.
    if (length_at_ == 0) {
        return;
    }
    // With the 8-byte header, the first record's length is at 9 and its body starts at 13; a total
    // size of 16 gives 16 - 9 - 4 = 3.
    const auto length = static_cast<std::uint32_t>(bytes_.size() - length_at_ - 4);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes_[length_at_ + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    length_at_ = 0;
}

} // namespace vantor::testing
