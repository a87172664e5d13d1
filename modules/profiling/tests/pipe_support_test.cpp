/*
 * Checks the small pieces that the packet handlers rest on: the little-endian readers, the
 * packet's header fields and its rule on empty data, and the text that exceptions carry.
 */
#include "profiling/common/PipePacket.hpp"
#include "profiling/common/ProfilingException.hpp"
#include "profiling/common/ProfilingUtils.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace kov::pipe {
namespace {

TEST(field_readers, little_endian_at_any_offset)
{
    // The offsets 1 and 5 are deliberately unaligned. Bytes 78 56 34 12 read as 0x12345678, and
    // the last byte, 0x80, becomes the top byte of the 64-bit value.
    const std::array<unsigned char, 13> bytes{0xEE, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(ReadLeU8(bytes.data(), 0), 0xEE);
    EXPECT_EQ(ReadLeU32(bytes.data(), 1), 0x12345678u);
    EXPECT_EQ(ReadLeU64(bytes.data(), 5), 0x8000000000000001u);
}

TEST(pipe_packet, header_word_gives_family_and_packet_id)
{
    auto data = std::make_unique<unsigned char[]>(3);
    // The family is the top six bits and the packet id the next ten: 0x0401 splits into 1 and 1,
    // and the low half 0xABCD affects neither.
    const PipePacket packet(0x0401ABCD, 3, std::move(data));
    EXPECT_EQ(packet.GetHeader(), 0x0401ABCDu);
    EXPECT_EQ(packet.GetPacketFamily(), 1u);
    EXPECT_EQ(packet.GetPacketId(), 1u);
    EXPECT_EQ(packet.GetLength(), 3u);

    // All bits set give the largest values, 63 and 1023. Null data is allowed with length 0.
    const PipePacket high(0xFFFF0000, 0, nullptr);
    EXPECT_EQ(high.GetPacketFamily(), 63u);
    EXPECT_EQ(high.GetPacketId(), 1023u);
    EXPECT_EQ(high.GetData(), nullptr);
}

TEST(pipe_packet, data_with_length_zero_is_refused)
{
    try {
        PipePacket(0, 0, std::make_unique<unsigned char[]>(4));
        FAIL() << "no exception";
    } catch (const InvalidArgumentException& error) {
        EXPECT_STREQ(error.what(), "Data should be null when length is zero");
    }
}

TEST(profiling_exception, text_is_message_then_location)
{
    EXPECT_STREQ(ProfilingException("plain").what(), "plain");
    EXPECT_STREQ(ProfilingException("Error x", FailureLocation("F", "a/b.cpp", 0)).what(),
                 "Error x at function F [a/b.cpp:0]");
    const char* file = "modules/profiling/src/common/X.cpp";
    const vantor::source_location_t where(file, std::strlen(file), 71);
    EXPECT_STREQ(ProfilingException("m", FailureLocation("G", where)).what(),
                 "m at function G [modules/profiling/src/common/X.cpp:71]");

    const InvalidArgumentException derived("bad");
    // The text must survive both access through the base class and a copy that drops the derived
    // part.
    const ProfilingException& base = derived;
    EXPECT_STREQ(base.what(), "bad");
    const ProfilingException copy = base;
    EXPECT_STREQ(copy.what(), "bad");
}

} // namespace
} // namespace kov::pipe
