/*
 * Checks how frame_reader_t cuts a byte stream into frames wherever the reads split it, how its
 * buffer grows, and how it reports a length above the limit. The reader is driven by hand: look at
 * the status, copy into free_space, commit the count, then take frame_body and call consume_frame
 * once a frame is ready. frames_of does this for the tests, and a reader keeps its state between
 * calls, so a test can feed part of a frame and inspect it before sending more.
 */
#include "zq-collect/protocol/wire_protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace halprof::protocol {
namespace {

using status_t = frame_reader_t::status_t;

std::string length_word(std::uint32_t length)
{
    unsigned char bytes[frame_length_size];
    encode_frame_length(length, bytes);
    // The size is passed because the word usually holds zero bytes, which would end a C string.
    return std::string(reinterpret_cast<const char*>(bytes), frame_length_size);
}

// Feeds `data` in reads of at most `chunk` bytes, taking each frame as soon
// as it is whole; the bodies in order.
std::vector<std::string> frames_of(frame_reader_t& reader, std::string_view data, std::size_t chunk)
{
    std::vector<std::string> frames;
    while (true) {
        // One commit can complete several frames, so all of them are taken before more is fed, and
        // also after the last bytes.
        while (reader.status() == status_t::frame_ready) {
            const auto body = reader.frame_body();
            frames.emplace_back(body.data(), body.size());
            reader.consume_frame();
        }
        // A length above the limit ends the feeding too, with the rest of the data unused.
        if (data.empty() || reader.status() != status_t::need_more) {
            return frames;
        }
        const auto space = reader.free_space();
        EXPECT_FALSE(space.empty());
        // The free space may be smaller than the chunk, so a read can be cut short.
        const std::size_t count = std::min({chunk, space.size(), data.size()});
        std::memcpy(space.data(), data.data(), count);
        reader.commit(count);
        data.remove_prefix(count);
    }
}

TEST(frame_reader, frames_whatever_the_reads)
{
    // The empty body makes a frame of a length word alone; those of 5000 and 70000 bytes outgrow
    // even the 4096-byte reads.
    const std::vector<std::string> bodies = {"", "\x08\x07\x3a\x00", std::string(5000, 'x'), "y",
                                             std::string(70000, 'z')};
    std::string stream;
    for (const std::string& body : bodies) {
        stream += length_word(static_cast<std::uint32_t>(body.size())) + body;
    }
    EXPECT_EQ(length_word(16), std::string("\x10\x00\x00\x00", 4));
    // Reads of one byte split every length word, and reads of three put the splits at shifting
    // places.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(chunk);
        frame_reader_t reader;
        EXPECT_EQ(frames_of(reader, stream, chunk), bodies);
        EXPECT_FALSE(reader.inside_body());
        // The buffer ends no larger than the largest frame needed, at most
        // doubled on the way.
        EXPECT_LE(reader.capacity(), 2 * (frame_length_size + 70000));
    }
}

// A length word alone never sizes the buffer; it grows with the bytes
// that arrive, up to exactly the frame.
TEST(frame_reader, grows_with_bytes_received)
{
    frame_reader_t reader;
    const std::size_t initial = reader.capacity();
    const std::string announced = length_word(max_frame_body_size);
    EXPECT_TRUE(frames_of(reader, announced + "abc", 4096).empty());
    EXPECT_EQ(reader.status(), status_t::need_more);
    EXPECT_TRUE(reader.inside_body());
    EXPECT_EQ(reader.capacity(), initial);

    std::string body(max_frame_body_size, '\0');
    body[0] = 'a';
    body[1] = 'b';
    body[2] = 'c';
    // Marks at both ends show a byte lost or shifted among the zeros.
    body.back() = '!';
    const std::string rest = body.substr(3);
    // Counts the length word and the "abc" already fed.
    std::size_t received = frame_length_size + 3;
    std::size_t offset = 0;
    while (offset < rest.size()) {
        const auto space = reader.free_space();
        // Checked after free_space, so that room made by that call is counted.
        EXPECT_LE(reader.capacity(), std::max(initial, 2 * received));
        const std::size_t count = std::min(space.size(), rest.size() - offset);
        std::memcpy(space.data(), rest.data() + offset, count);
        reader.commit(count);
        offset += count;
        received += count;
    }
    ASSERT_EQ(reader.status(), status_t::frame_ready);
    // Growth stops at the frame's size, not at the next doubling.
    EXPECT_EQ(reader.capacity(), frame_length_size + max_frame_body_size);
    const auto frame = reader.frame_body();
    EXPECT_EQ(std::string_view(frame.data(), frame.size()), body);
}

TEST(frame_reader, lengths_above_the_limit)
{
    // The first length is just over the limit. The second is the largest the word can hold: adding
    // the word's own 4 bytes in 32 bits would wrap to 3.
    for (const std::uint32_t length : {max_frame_body_size + 1, 0xFFFFFFFFu}) {
        frame_reader_t reader;
        const std::size_t capacity = reader.capacity();
        EXPECT_TRUE(frames_of(reader, length_word(length), 4).empty());
        EXPECT_EQ(reader.status(), status_t::frame_too_long);
        EXPECT_EQ(reader.capacity(), capacity);
    }
}

TEST(frame_reader, inside_a_frame_or_between_frames)
{
    frame_reader_t reader;
    EXPECT_FALSE(reader.inside_body());
    // The length 2 arrives in halves, 02 00 and then 00 00. The reader is inside the body once the
    // word is whole, before any body byte.
    frames_of(reader, std::string("\x02\x00", 2), 4);
    EXPECT_FALSE(reader.inside_body()); // only part of the length word
    frames_of(reader, std::string("\x00\x00", 2), 4);
    EXPECT_TRUE(reader.inside_body());
    EXPECT_EQ(frames_of(reader, "ok", 4), std::vector<std::string>{"ok"});
    EXPECT_FALSE(reader.inside_body());
}

} // namespace
} // namespace halprof::protocol
