/*
 * Drives the timeline capture handler with packets built by hand and records, as text lines, what
 * it passes to its decoder. The tests follow a packet through the handler's checks in order: the
 * thread-id size must be set, data below eight bytes is skipped, and then messages are decoded one
 * after another. A packet can end early in three ways that must stay distinct: a failed status is
 * logged, a decoder's exception passes through, and malformed data raises a codec exception. In
 * each case the items delivered before that point remain.
 */
#include "profiling/common/TimelineCaptureCommandHandler.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "captured_stdout.hpp"
#include "core/codec_error.hpp"
#include "packet_bytes.hpp"

namespace kov::pipe {
namespace {

using testing::captured_stdout_t;
using testing::packet_bytes_t;

// Writes each item as one line; can be told to fail or throw at an item.
class recording_decoder_t final : public ITimelineDecoder {
public:
    std::vector<std::string> items;
    // Both limits are indexes into items, counted from 0; SIZE_MAX is never reached, so by default
    // nothing fails or throws.
    std::size_t fail_at = SIZE_MAX;
    std::size_t throw_at = SIZE_MAX;

    TimelineDecodeStatus OnEntity(const TimelineEntity& e) override
    {
        return add("entity " + std::to_string(e.m_Guid));
    }
    TimelineDecodeStatus OnEventClass(const TimelineEventClass& c) override
    {
        return add("class " + std::to_string(c.m_Guid) + " " + std::to_string(c.m_NameGuid));
    }
    TimelineDecodeStatus OnEvent(const TimelineEvent& e) override
    {
        return add("event " + std::to_string(e.m_Guid) + " " + std::to_string(e.m_Timestamp) + " " +
                   std::to_string(e.m_ThreadId));
    }
    TimelineDecodeStatus OnLabel(const TimelineLabel& l) override
    {
        return add("label " + std::to_string(l.m_Guid) + " [" + l.m_Name + "]");
    }
    TimelineDecodeStatus OnRelationship(const TimelineRelationship& r) override
    {
        // The type is printed as a number, so values without a named enumerator can be compared
        // too.
        std::ostringstream line;
        line << "relationship " << static_cast<std::uint32_t>(r.m_RelationshipType) << ' ' << r.m_Guid << ' '
             << r.m_FromGuid << ' ' << r.m_ToGuid << ' ' << r.m_KindGuid;
        return add(line.str());
    }

private:
    TimelineDecodeStatus add(std::string item)
    {
        // Throws before storing, so the item that throws is missing from items.
        if (items.size() == throw_at) {
            throw std::runtime_error("decoder threw");
        }
        items.push_back(std::move(item));
        // The item is already stored, so its index is size - 1; unlike a throwing item, a failing
        // one can be seen in items.
        return items.size() - 1 == fail_at ? TimelineDecodeStatus::Failed : TimelineDecodeStatus::Ok;
    }
};

// The decoder is declared before the handler that is given it. The thread-id size is set directly
// here, in place of a directory packet, and 0 leaves the handler as if none had arrived.
struct handler_fixture_t {
    recording_decoder_t decoder;
    TimelineCaptureCommandHandler handler{1, 1, 0, decoder};

    explicit handler_fixture_t(std::uint32_t thread_id_size = 8) { handler.StoreThreadIdSize(thread_id_size); }
};

// The codec message a decode failure carries, without the category's text.
std::string failure_of(TimelineCaptureCommandHandler& handler, const PipePacket& packet)
{
    // Returns an empty string if nothing is thrown. Only codec exceptions are caught, so a
    // different exception type ends the test as a failure.
    try {
        handler(packet);
    } catch (const vantor::codec_exception_t& error) {
        EXPECT_EQ(error.code(), vantor::codec_error_t::invalid_kovnn_timeline_data);
        std::string text = error.what();
        const std::string suffix = ": Invalid KovNN timeline data was received";
        EXPECT_TRUE(text.ends_with(suffix)) << text;
        return text.substr(0, text.size() - suffix.size());
    }
    return "";
}

TEST(timeline_capture_handler, nothing_is_decoded_before_the_thread_id_size)
{
    handler_fixture_t fixture(0);
    packet_bytes_t bytes;
    bytes.u32(1).u64(5);
    captured_stdout_t out;
    fixture.handler(bytes.packet(1, 1));
    // Even an empty packet logs the error, which shows that the thread-id size is checked before
    // the data length.
    fixture.handler(packet_bytes_t{}.packet(1, 1));
    EXPECT_EQ(out.take(), "Error: TimelineCaptureCommandHandler: m_ThreadIdSize has not been set\n"
                          "Error: TimelineCaptureCommandHandler: m_ThreadIdSize has not been set\n");
    EXPECT_TRUE(fixture.decoder.items.empty());

    // The same packet is decoded once the size is known. Only one item appears, so the refused
    // packet was not kept for later.
    fixture.handler.StoreThreadIdSize(4);
    fixture.handler(bytes.packet(1, 1));
    EXPECT_EQ(fixture.decoder.items, std::vector<std::string>{"entity 5"});
}

TEST(timeline_capture_handler, data_below_eight_bytes_is_skipped_silently)
{
    handler_fixture_t fixture;
    packet_bytes_t bytes;
    // The bytes start like an entity whose guid is cut off, so decoding them would fail; the
    // silence shows that the length check comes first.
    bytes.u32(1).u32(0xFFFFFFFF);
    captured_stdout_t out;
    for (std::size_t length = 0; length < 8; ++length) {
        fixture.handler(bytes.packet(1, 1, length));
    }
    EXPECT_EQ(out.take(), "");
    EXPECT_TRUE(fixture.decoder.items.empty());
}

TEST(timeline_capture_handler, every_message_kind_with_its_size)
{
    // The thread id is the one field whose width depends on the stored size. The event's guid
    // comes right after it, so a wrong width would also spoil the 50.
    for (const std::uint32_t thread_id_size : {4u, 8u}) {
        handler_fixture_t fixture(thread_id_size);
        packet_bytes_t bytes;
        bytes.u32(0).u64(10).text("");                           // n = 1: 20 bytes
        bytes.u32(0).u64(11).text("abc");                        // n = 4: 20 bytes
        bytes.u32(0).u64(12).text("abcd");                       // n = 5: 24 bytes
        bytes.u32(0).u64(13).u32(4).u8('a').u8(0).u8('b').u8(0); // a NUL among the characters is kept
        bytes.u32(1).u64(20);
        bytes.u32(2).u64(30).u64(31);
        bytes.u32(3).u32(7).u64(40).u64(41).u64(42).u64(43); // any type passes unchanged
        bytes.u32(4).u64(1000);
        // The values have their high bits set to show that neither width is sign-extended or cut:
        // the first prints as 4294967295, the second needs all 64 bits.
        if (thread_id_size == 4) {
            bytes.u32(0xFFFFFFFF);
        } else {
            bytes.u64(0xFFFFFFFF00000001);
        }
        bytes.u64(50);
        // Adds up to 180 bytes with 4-byte thread ids and 184 with 8-byte ones.
        ASSERT_EQ(bytes.size(), 20 + 20 + 24 + 20 + 12 + 20 + 40 + 4 + 8 + thread_id_size + 8);

        fixture.handler(bytes.packet(1, 1));
        const std::string thread = thread_id_size == 4 ? "4294967295" : "18446744069414584321";
        // The label with a NUL inside is built with an explicit count of 14, because a plain
        // literal would end at the NUL.
        const std::vector<std::string> expected{
            "label 10 []",
            "label 11 [abc]",
            "label 12 [abcd]",
            std::string("label 13 [a\0b]", 14),
            "entity 20",
            "class 30 31",
            "relationship 7 40 41 42 43",
            "event 50 1000 " + thread,
        };
        EXPECT_EQ(fixture.decoder.items, expected) << thread_id_size;
    }
}

TEST(timeline_capture_handler, thread_id_of_another_width_is_skipped)
{
    // With size 5 the event takes 4 + 8 + 5 + 8 = 25 bytes, so the entity starts at the odd offset
    // 25. Its correct value proves that exactly five bytes were stepped over.
    handler_fixture_t fixture(5);
    packet_bytes_t bytes;
    bytes.u32(4).u64(1000).u32(0xAAAAAAAA).u8(0xAA).u64(50).u32(1).u64(20);
    fixture.handler(bytes.packet(1, 1));
    ASSERT_EQ(fixture.decoder.items.size(), 2u);
    // Only the start is compared; the thread id reported for such a width is left open.
    EXPECT_TRUE(fixture.decoder.items[0].starts_with("event 50 1000 "));
    EXPECT_EQ(fixture.decoder.items[1], "entity 20");
}

TEST(timeline_capture_handler, failed_status_ends_the_packet_with_a_log_line)
{
    handler_fixture_t fixture(4);
    // Index 1 is the second event. The logged offset 48 is where that message ends, not where it
    // starts at 24, and the entity after it is never decoded.
    fixture.decoder.fail_at = 1;
    packet_bytes_t bytes;
    bytes.u32(4).u64(1).u32(2).u64(3); // event, 24 bytes
    bytes.u32(4).u64(4).u32(5).u64(6); // event, fails: ends at 48
    bytes.u32(1).u64(7);
    captured_stdout_t out;
    fixture.handler(bytes.packet(1, 1));
    EXPECT_EQ(out.take(), "Error: Decode of timeline message type [4] at offset [48] failed\n");
    EXPECT_EQ(fixture.decoder.items, (std::vector<std::string>{"event 3 1 2", "event 6 4 5"}));
}

// The exception arrives with its own type, neither logged nor turned into a codec error, and the
// third entity is not reached.
TEST(timeline_capture_handler, what_the_decoder_throws_passes_through)
{
    handler_fixture_t fixture;
    fixture.decoder.throw_at = 1;
    packet_bytes_t bytes;
    bytes.u32(1).u64(1).u32(1).u64(2).u32(1).u64(3);
    EXPECT_THROW(fixture.handler(bytes.packet(1, 1)), std::runtime_error);
    EXPECT_EQ(fixture.decoder.items, std::vector<std::string>{"entity 1"});
}

// Every field is checked against the data left; a message that does
// not fit, or has no reader, fails the packet naming where it starts.
TEST(timeline_capture_handler, bad_messages_fail_where_they_start)
{
    struct case_t {
        const char* what;
        packet_bytes_t tail; // after one whole entity message (12 bytes)
        const char* message;
    };
    std::vector<case_t> cases;
    cases.push_back(
        {"type 5", packet_bytes_t{}.u32(5).u64(0), "Decode of timeline message type [5] at offset [12] failed"});
    cases.push_back({"type 0xFFFFFFFF", packet_bytes_t{}.u32(0xFFFFFFFF).u64(0),
                     "Decode of timeline message type [4294967295] at offset [12] failed"});
    // A length includes the closing NUL, so 0 is invalid even though four more bytes follow.
    cases.push_back({"label n = 0", packet_bytes_t{}.u32(0).u64(9).u32(0).u32(0),
                     "Decode of timeline message type [0] at offset [12] failed"});
    // A length this large would wrap when added to a 32-bit offset, so it has to be compared with
    // the bytes left.
    cases.push_back({"label n past the end", packet_bytes_t{}.u32(0).u64(9).u32(0xFFFFFFFF).u32(0x61616161),
                     "Decode of timeline message type [0] at offset [12] failed"});
    // n = 5 takes 8 bytes with padding. The four characters and the NUL are there, but the three
    // padding bytes are not.
    cases.push_back({"label padding cut", packet_bytes_t{}.u32(0).u64(9).u32(5).u32(0x64636261).u8(0),
                     "Decode of timeline message type [0] at offset [12] failed"});
    cases.push_back(
        {"entity cut", packet_bytes_t{}.u32(1).u32(0), "Decode of timeline message type [1] at offset [12] failed"});
    cases.push_back({"relationship cut", packet_bytes_t{}.u32(3).u32(0).u64(1).u64(2).u64(3).u32(4),
                     "Decode of timeline message type [3] at offset [12] failed"});
    // The fixture's thread ids take 8 bytes, so the timestamp and thread id fit and only 4 of the
    // guid's 8 bytes remain.
    cases.push_back({"event cut in its guid", packet_bytes_t{}.u32(4).u64(1).u64(2).u32(3),
                     "Decode of timeline message type [4] at offset [12] failed"});
    // Only two of the four type bytes exist; 02 01, lowest first, gives the 258 in the message.
    cases.push_back(
        {"type word cut", packet_bytes_t{}.u8(2).u8(1), "Decode of timeline message type [258] at offset [12] failed"});
    for (const auto& c : cases) {
        handler_fixture_t fixture;
        packet_bytes_t bytes;
        // The good message puts the bad one at offset 12 and shows that items before a failure are
        // still delivered.
        bytes.u32(1).u64(77);
        bytes.data.insert(bytes.data.end(), c.tail.data.begin(), c.tail.data.end());
        EXPECT_EQ(failure_of(fixture.handler, bytes.packet(1, 1)), c.message) << c.what;
        EXPECT_EQ(fixture.decoder.items, std::vector<std::string>{"entity 77"}) << c.what;
    }
}

} // namespace
} // namespace kov::pipe
