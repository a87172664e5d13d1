/*
 * Cuts a byte stream into frames, each a four-byte little-endian length followed by that many body
 * bytes. One buffer holds the bytes received and not yet consumed between begin_ and end_. The
 * caller fills free_space() and reports the count to commit() until status() finds a whole frame,
 * then reads frame_body() before consume_frame() moves past it.
 */
#include "zq-collect/protocol/wire_protocol.hpp"

#include <algorithm>
#include <cstring>

namespace halprof::protocol {
namespace {

// Enough for any request but a large readiness or session configuration in
// one read.
constexpr std::size_t initial_capacity = 4096;

} // namespace

frame_reader_t::frame_reader_t()
    : buffer_(std::make_unique_for_overwrite<char[]>(initial_capacity)), capacity_(initial_capacity)
{}

// Needs at least four buffered bytes, which it does not check. The bytes 2C 01 00 00 give 300 on a
// host of either byte order.
std::uint32_t frame_reader_t::body_length() const noexcept
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.get() + begin_);
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

frame_reader_t::status_t frame_reader_t::status() const noexcept
{
    if (buffered() < frame_length_size) {
        return status_t::need_more;
    }
    const std::uint32_t length = body_length();
    if (length > max_frame_body_size) {
        return status_t::frame_too_long;
    }
    // The length word is known to be there, so the subtraction cannot wrap: 10 bytes buffered with
    // a length of 6 make a ready frame.
    return buffered() - frame_length_size < length ? status_t::need_more : status_t::frame_ready;
}

std::span<char> frame_reader_t::free_space()
{
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
    if (end_ == capacity_ && begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity_) {
        // Full of one incomplete frame: at most double, and never beyond
        // the frame (whose length is known once the buffer holds 4 bytes).
        std::size_t grown = capacity_ * 2;
        // With 4096 bytes full and a body length of 5000, the new size is 5004 rather than 8192.
        if (buffered() >= frame_length_size && status() == status_t::need_more) {
            grown = std::min(grown, frame_length_size + body_length());
        }
        auto larger = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(larger.get(), buffer_.get(), end_);
        buffer_ = std::move(larger);
        capacity_ = grown;
    }
    return {buffer_.get() + end_, capacity_ - end_};
}

void frame_reader_t::commit(std::size_t count) noexcept
{
    end_ = std::min(end_ + count, capacity_);
}

// A view into the buffer, valid only until free_space() next moves or replaces the bytes.
std::span<const char> frame_reader_t::frame_body() const noexcept
{
    return {buffer_.get() + begin_ + frame_length_size, body_length()};
}

void frame_reader_t::consume_frame() noexcept
{
    begin_ += frame_length_size + body_length();
}

bool frame_reader_t::inside_body() const noexcept
{
    return buffered() >= frame_length_size;
}

void encode_frame_length(std::uint32_t length, unsigned char (&out)[frame_length_size]) noexcept
{
    for (std::size_t i = 0; i < frame_length_size; ++i) {
        out[i] = static_cast<unsigned char>(length >> (8 * i));
    }
}

} // namespace halprof::protocol
