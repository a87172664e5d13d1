#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace halprof::protocol {

// A frame is a 4-byte little-endian length, then that many bytes: a
// serialised RequestPacket from a client, a ResponsePacket from the agent.
inline constexpr std::size_t frame_length_size = 4;

// The longest request body the agent reads; a longer one ends the
// connection. No request needs more than a few kilobytes, and parsing a
// frame of this size costs a few tens of megabytes at most.
inline constexpr std::uint32_t max_frame_body_size = 1024 * 1024;

// Cuts one connection's incoming bytes into frames. Reads go into one buffer,
// reused for every frame and never shrunk. It grows only when it is full of
// bytes received, and then at most doubles: a length word alone never sizes
// it, so a peer that announces a large frame and sends little of it costs
// little.
class frame_reader_t {
public:
    enum class status_t {
        need_more,      // read more, into free_space()
        frame_ready,    // frame_body() holds a whole frame
        frame_too_long, // the length word is above max_frame_body_size
    };

    frame_reader_t();

    status_t status() const noexcept;

    // Where the next read goes; never empty while the status is need_more.
    std::span<char> free_space();
    // `count` bytes were read into free_space().
    void commit(std::size_t count) noexcept;

    // While the status is frame_ready.
    std::span<const char> frame_body() const noexcept;
    void consume_frame() noexcept;

    // A frame's length word is in and its body is not complete: the peer
    // stopping now stops inside a frame.
    bool inside_body() const noexcept;

    std::size_t capacity() const noexcept { return capacity_; }

private:
    std::size_t buffered() const noexcept { return end_ - begin_; }
    std::uint32_t body_length() const noexcept;

    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t begin_ = 0; // first byte of the frame being read
    std::size_t end_ = 0;   // end of the bytes read
};

// The length word of a frame of `length` bytes.
void encode_frame_length(std::uint32_t length, unsigned char (&out)[frame_length_size]) noexcept;

} // namespace halprof::protocol
