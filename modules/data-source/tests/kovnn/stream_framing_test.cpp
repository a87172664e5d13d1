/*
 * Checks how a received frame is read as stream metadata or as a packet, and how a channel then
 * routes packets to its handlers. Refusals are compared by message text, so the wording and the
 * order of the checks are both fixed here. The dispatch tests depend on feed order: the metadata
 * frame creates the handlers and gives them their versions, a directory packet then sets the
 * thread id size, and timeline packets are decoded with that size.
 */
#include "data-source/kovnn/stream_framing.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "kovnn/kovnn_channel.hpp"
#include "testing/kovnn_writer.hpp"

namespace vantor::ds::kovnn {
namespace {

namespace writer = vantor::testing::kovnn;
using testing::kovnn_failure_of;
using writer::bytes_t;

// Overwrites four bytes in the machine's own byte order. The caller must keep offset + 4 within
// the buffer, since memcpy checks nothing; as a byte copy it also works at unaligned offsets.
void put_word(bytes_t& bytes, std::size_t offset, std::uint32_t value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TEST(kovnn_stream_metadata, versions_from_the_table)
{
    struct case_t {
        const char* what;
        writer::stream_metadata_spec_t layout;
        std::uint32_t directory_version;
        std::uint32_t message_version;
    };
    // In the second case the directory version is given as 1 and then as 5, so 5 is expected. In
    // the third, 0xBEEF goes into the low half of the table's head word, whose high half is the
    // entry count.
    const std::vector<case_t> cases{
        {"both entries", {{{writer::directory_entry, 3}, {writer::message_entry, 4}}}, 3, 4},
        {"other entries skipped, later entry wins",
         {{{writer::header_word(0, 0), 9},
           {writer::directory_entry, 1},
           {writer::message_entry, 2},
           {writer::directory_entry, 5}}},
         5,
         2},
        {"table later in the data, low head bits ignored",
         {{{writer::message_entry, 8}, {writer::directory_entry, 7}}, 61, 0xBEEF, 13},
         7,
         8},
    };
    for (const auto& c : cases) {
        const auto metadata = read_stream_metadata(writer::stream_metadata(c.layout));
        EXPECT_EQ(metadata.directory_version, c.directory_version) << c.what;
        EXPECT_EQ(metadata.message_version, c.message_version) << c.what;
        EXPECT_EQ(metadata.byte_order, byte_order_t::this_byte_order);
    }
}

TEST(kovnn_stream_metadata, every_refusal_with_its_message)
{
    const bytes_t valid = writer::stream_metadata();
    // The offsets patched below rely on this layout: 44 bytes of fixed fields, a 4-byte table head
    // at offset 44, then two entries of 8 bytes. Of these 64 bytes the length word at offset 4
    // counts 56, leaving out the first 8.
    ASSERT_EQ(valid.size(), 44u + 4 + 16);
    // Works on a copy, so every case starts from the untouched valid frame.
    const auto changed = [&](auto&& change) {
        bytes_t bytes = valid;
        change(bytes);
        return bytes;
    };
    struct case_t {
        const char* what;
        bytes_t bytes;
        const char* message;
    };
    // The 43-byte frame still carries the length 56, so the minimum size is checked before the
    // length. A table offset of 0xFFFFFFFE plus the 4-byte head would wrap to 2 in 32 bits and
    // must still be refused. A count of 3 needs 24 bytes where 16 remain. A count of 0 passes the
    // count check and fails only because both versions are required.
    const std::vector<case_t> cases{
        {"43 bytes", bytes_t(valid.begin(), valid.begin() + 43), "stream metadata too short"},
        {"header word", changed([](bytes_t& b) { put_word(b, 0, writer::header_word(0, 0, 1)); }),
         "invalid stream metadata type field"},
        {"magic in the other byte order", changed([](bytes_t& b) { put_word(b, 8, 0x34544945); }),
         "cross-endian not supported"},
        {"magic", changed([](bytes_t& b) { put_word(b, 8, 0x45495435); }), "invalid stream metadata magic field"},
        {"data length", changed([](bytes_t& b) { put_word(b, 4, 55); }), "invalid stream metadata size field"},
        {"frame with a byte more", changed([](bytes_t& b) { b.push_back(0); }), "invalid stream metadata size field"},
        {"table offset past the data", changed([](bytes_t& b) { put_word(b, 40, 53); }),
         "invalid stream metadata version table offset"},
        {"table offset near 2^32", changed([](bytes_t& b) { put_word(b, 40, 0xFFFFFFFE); }),
         "invalid stream metadata version table offset"},
        {"entries past the data", changed([](bytes_t& b) { put_word(b, 44, 3u << 16); }),
         "invalid stream metadata version table count"},
        {"entry count 0xFFFF", changed([](bytes_t& b) { put_word(b, 44, 0xFFFFu << 16); }),
         "invalid stream metadata version table count"},
        {"no entries", changed([](bytes_t& b) { put_word(b, 44, 0); }), "missing stream metadata timeline version"},
        {"directory entry only", writer::stream_metadata({{{writer::directory_entry, 1}}}),
         "missing stream metadata timeline version"},
        {"low bits make another entry",
         writer::stream_metadata({{{writer::header_word(1, 0, 1), 1}, {writer::message_entry, 1}}}),
         "missing stream metadata timeline version"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kovnn_failure_of([&] { read_stream_metadata(c.bytes); }), c.message) << c.what;
    }
}

TEST(kovnn_stream_metadata, table_ending_at_the_data_end_fits)
{
    const auto bytes = writer::stream_metadata({{{writer::directory_entry, 1}, {writer::message_entry, 2}}});
    EXPECT_EQ(read_stream_metadata(bytes).message_version, 2u);
    // One byte short of the last entry: the data length still matches.
    bytes_t short_by_one(bytes.begin(), bytes.end() - 1);
    // The length word has to follow the cut, 63 - 8 = 55, or the size check would refuse the frame
    // first. The second entry would end at byte 64, one past what is left.
    put_word(short_by_one, 4, static_cast<std::uint32_t>(short_by_one.size() - 8));
    EXPECT_EQ(kovnn_failure_of([&] { read_stream_metadata(short_by_one); }),
              "invalid stream metadata version table count");
}

TEST(kovnn_packet, split_into_header_and_data)
{
    const std::vector<std::uint8_t> data{1, 2, 3};
    const auto packet = read_packet(writer::pipe_packet(writer::header_word(1, 1, 0xABCD), data));
    EXPECT_EQ(packet.GetHeader(), writer::header_word(1, 1, 0xABCD));
    EXPECT_EQ(packet.GetPacketFamily(), 1u);
    EXPECT_EQ(packet.GetPacketId(), 1u);
    ASSERT_EQ(packet.GetLength(), 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.GetData(), packet.GetData() + 3), data);

    const auto empty = read_packet(writer::pipe_packet(writer::header_word(1, 0), {}));
    EXPECT_EQ(empty.GetLength(), 0u);
    // Without data the pointer is null, so a caller has to go by the length before reading through
    // it.
    EXPECT_EQ(empty.GetData(), nullptr);
}

TEST(kovnn_packet, refusals)
{
    const auto one = writer::pipe_packet(writer::header_word(1, 1), std::vector<std::uint8_t>{9});
    bytes_t two = one;
    // The length word says 1, which fits a frame of 9 bytes, but this one has 18. A frame must
    // hold exactly one packet.
    two.insert(two.end(), one.begin(), one.end());
    bytes_t huge = one;
    put_word(huge, 4, 0xFFFFFFF8); // would wrap a 32-bit sum to the frame's size
    const std::vector<std::pair<bytes_t, const char*>> cases{
        {bytes_t(7, 0), "packet too short"},
        {two, "invalid packet size field"},
        {bytes_t(one.begin(), one.end() - 1), "invalid packet size field"},
        {huge, "invalid packet size field"},
    };
    for (const auto& [bytes, message] : cases) {
        EXPECT_EQ(kovnn_failure_of([&] { read_packet(bytes); }), message) << bytes.size();
    }
}

TEST(kovnn_dispatch, routes_by_family_and_packet_id)
{
    testing::channel_t channel;
    channel.feed(writer::stream_metadata({{{writer::directory_entry, 3}, {writer::message_entry, 4}}}));
    // Stops the test here, because the lines below dereference the handlers.
    ASSERT_NE(channel.handlers, nullptr);
    EXPECT_EQ(channel.handlers->message_handler.GetVersion(), 4u);
    EXPECT_EQ(channel.handlers->directory_handler.GetVersion(), 3u);

    // A directory of 7 bytes is ignored; one of 8 with no declarations sets
    // the size.
    auto directory = writer::directory_data(4, {});
    channel.feed(writer::pipe_packet(writer::header_word(1, 0), directory));
    EXPECT_EQ(channel.handlers->message_handler.GetThreadIdSize(), 0u);
    directory.push_back(0);
    channel.feed(writer::pipe_packet(writer::header_word(1, 0), directory));
    EXPECT_EQ(channel.handlers->message_handler.GetThreadIdSize(), 4u);

    // Id 2 within family 1 and id 1 within family 2 are both refused, so both fields take part in
    // the routing. The packets fed afterwards show that a refusal leaves the channel usable.
    const std::vector<std::pair<std::uint32_t, const char*>> refused{
        {writer::header_word(0, 0), "invalid packet type"},
        {writer::header_word(1, 2), "invalid packet type"},
        {writer::header_word(2, 1), "invalid packet type"},
    };
    for (const auto& [header, message] : refused) {
        EXPECT_EQ(kovnn_failure_of([&] { channel.feed(writer::pipe_packet(header, {})); }), message) << header;
    }
    // Low header bits play no part; an empty timeline packet decodes nothing.
    channel.feed(writer::pipe_packet(writer::header_word(1, 1, 0xFFFF), {}));
    // The 4 has to match the thread id size set by the directory above.
    writer::timeline_writer_t messages(4);
    // The relationship of type 3 sets a property of entity 3: label 1 is its kind and label 2 its
    // value, so the entity becomes a network and takes one track uid.
    messages.label(1, "type").label(2, "network").entity(3).relationship(3, 4, 3, 2, 1);
    channel.feed(writer::pipe_packet(writer::header_word(1, 1, 0x0001), messages.data()));
    EXPECT_EQ(channel.renderer.calls, std::vector<std::string>{"next_track_uid -> 1"});
}

// Once the first frame has created the handlers, the same bytes go through packet dispatch, which
// has no route for their header. The versions therefore stay fixed for the life of the channel's
// stream.
TEST(kovnn_dispatch, a_second_metadata_packet_is_an_invalid_packet_type)
{
    testing::channel_t channel;
    channel.feed(writer::stream_metadata());
    EXPECT_EQ(kovnn_failure_of([&] { channel.feed(writer::stream_metadata()); }), "invalid packet type");
}

} // namespace
} // namespace vantor::ds::kovnn
