/*
 * Checks the framing of packets from a timeline stream and hands them to the matching handler. A
 * packet is an 8-byte header, made of a type word and a data length, followed by exactly that many
 * bytes. The metadata packet is checked for its byte order and read for the versions in its table,
 * while read_packet copies a packet into a PipePacket that dispatch_packet routes by family and
 * id. Malformed input throws a codec exception.
 */
#include "data-source/kovnn/stream_framing.hpp"

#include <cstring>
#include <memory>

#include "core/codec_error.hpp"

namespace vantor::ds::kovnn {
namespace {

constexpr std::size_t packet_header_size = 8; // header word, data length
constexpr std::size_t metadata_min_size = 44;
constexpr std::size_t metadata_magic_offset = 8;
constexpr std::size_t metadata_table_offset_offset = 40;
constexpr std::uint32_t metadata_magic = 0x45495434;
constexpr std::uint32_t metadata_magic_swapped = 0x34544945;
constexpr std::uint64_t table_head_size = 4;
constexpr std::uint64_t table_entry_size = 8;
// Version table entries are whole header words: family 1, packet id 0 or 1.
constexpr std::uint32_t directory_entry_word = 0x04000000;
constexpr std::uint32_t message_entry_word = 0x04010000;

[[noreturn]] void fail(const char* message)
{
    throw codec_exception_t(codec_error_t::invalid_kovnn_timeline_data, message);
}

// Stream words are in the host's order, which the magic check pins to ours.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    // Copied with memcpy because the offset need not be aligned for a 32-bit read; the caller has
    // to have checked that four bytes are there.
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
}

} // namespace

stream_metadata_t read_stream_metadata(std::span<const std::uint8_t> packet)
{
    // Covers the fixed-offset reads below, the last of which ends at 40 + 4 = 44.
    if (packet.size() < metadata_min_size) {
        fail("stream metadata too short");
    }
    if (word_at(packet, 0) != 0) {
        fail("invalid stream metadata type field");
    }
    const std::uint32_t magic = word_at(packet, metadata_magic_offset);
    if (magic != metadata_magic) {
        fail(magic == metadata_magic_swapped ? "cross-endian not supported" : "invalid stream metadata magic field");
    }
    // Widened to 64 bits so that adding the header size cannot wrap for a length near the 32-bit
    // maximum.
    const std::uint64_t data_length = word_at(packet, 4);
    if (data_length + packet_header_size != packet.size()) {
        fail("invalid stream metadata size field");
    }
    const std::uint64_t table_offset = word_at(packet, metadata_table_offset_offset);
    // The offset counts from the end of the packet header. It is compared first so that the
    // subtraction cannot go below zero: with 36 data bytes, 32 is the largest offset that passes.
    if (table_offset > data_length || table_head_size > data_length - table_offset) {
        fail("invalid stream metadata version table offset");
    }
    const auto data = packet.subspan(packet_header_size);
    // The upper half of the table head is the entry count, so 0x00020000 means two entries, which
    // need 16 bytes after the head.
    const std::uint32_t entry_count = word_at(data, table_offset) >> 16;
    if (table_entry_size * entry_count > data_length - table_offset - table_head_size) {
        fail("invalid stream metadata version table count");
    }

    bool directory_seen = false;
    bool message_seen = false;
    stream_metadata_t metadata;
    for (std::uint32_t i = 0; i < entry_count; ++i) {
        const std::size_t entry = table_offset + table_head_size + table_entry_size * i;
        // Entries with other words are skipped, and a repeated entry overwrites the earlier
        // version.
        const std::uint32_t word = word_at(data, entry);
        if (word == directory_entry_word) {
            metadata.directory_version = word_at(data, entry + 4);
            directory_seen = true;
        } else if (word == message_entry_word) {
            metadata.message_version = word_at(data, entry + 4);
            message_seen = true;
        }
    }
    if (!directory_seen || !message_seen) {
        fail("missing stream metadata timeline version");
    }
    metadata.byte_order = byte_order_t::this_byte_order;
    return metadata;
}

kov::pipe::PipePacket read_packet(std::span<const std::uint8_t> packet)
{
    if (packet.size() < packet_header_size) {
        fail("packet too short");
    }
    const std::uint32_t header = word_at(packet, 0);
    const std::uint32_t data_length = word_at(packet, 4);
    if (std::uint64_t{data_length} + packet_header_size != packet.size()) {
        fail("invalid packet size field");
    }
    std::unique_ptr<unsigned char[]> data;
    // Without data the pointer stays null and the packet has length 0.
    if (data_length != 0) {
        data = std::make_unique_for_overwrite<unsigned char[]>(data_length);
        std::memcpy(data.get(), packet.data() + packet_header_size, data_length);
    }
    return kov::pipe::PipePacket(header, data_length, std::move(data));
}

void dispatch_packet(timeline_command_handlers_t& handlers, const kov::pipe::PipePacket& packet)
{
    const auto matches = [&](const kov::pipe::CommandHandlerFunctor& handler) {
        return packet.GetPacketFamily() == handler.GetFamilyId() && packet.GetPacketId() == handler.GetPacketId();
    };
    if (matches(handlers.message_handler)) {
        handlers.message_handler(packet);
    } else if (matches(handlers.directory_handler)) {
        handlers.directory_handler(packet);
    } else {
        fail("invalid packet type");
    }
}

} // namespace vantor::ds::kovnn
