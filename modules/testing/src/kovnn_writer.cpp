/*
 * Encodes little-endian pipe packets and builds timeline content on two levels. The put functions
 * append to a buffer, and pipe_packet() frames it. timeline_writer_t holds the messages of one
 * packet and notes where they start; timeline_facts_t sits above it, hands out guids, defines
 * labels and classes on first use and spreads messages over packets. Its labels, classes and guid
 * counter outlive a packet, so a message may refer to a label defined in an earlier packet, and
 * packets must keep their order. channel() puts the metadata and the directory in front of them.
 */
#include "testing/kovnn_writer.hpp"

namespace vantor::testing::kovnn {

void put_u8(bytes_t& out, std::uint8_t value)
{
    out.push_back(value);
}

void put_u32(bytes_t& out, std::uint32_t value)
{
    // Least significant byte first, whatever the host's order: 0x45495434 becomes 34 54 49 45.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void put_u64(bytes_t& out, std::uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void put_swtrace_string(bytes_t& out, std::string_view text)
{
    // The length counts the terminating zero but not the padding. "guid" gives length 5, then four
    // characters, the zero and three padding bytes, 12 bytes in all with the length word.
    const auto length = static_cast<std::uint32_t>(text.size() + 1);
    put_u32(out, length);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    // The outer remainder turns a padding of 4 into 0: "abc" has length 4 and gets none. Padding
    // depends on the string's length, not on its position in the buffer.
    out.insert(out.end(), (4 - length % 4) % 4, 0);
}

bytes_t pipe_packet(std::uint32_t header, std::span<const std::uint8_t> data)
{
    bytes_t out;
    put_u32(out, header);
    // Counts the data alone, without the eight bytes of header and length.
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bytes_t stream_metadata(const stream_metadata_spec_t& layout)
{
    bytes_t data;
    put_u32(data, 0x45495434); // magic
    for (std::uint32_t word = 0; word < 7; ++word) {
        put_u32(data, 0x11111111 * (word + 1)); // not interpreted
    }
    put_u32(data, layout.table_offset);
    // table_offset is measured from the magic. The nine words so far take 36 bytes, so an offset
    // of 40 adds four filler bytes and one of 36 or less adds none.
    while (data.size() < layout.table_offset) {
        data.push_back(0xA5);
    }
    // The entry count sits in the upper 16 bits: two entries with low bits 0 give 0x00020000.
    put_u32(data, (static_cast<std::uint32_t>(layout.entries.size()) << 16) | layout.head_low_bits);
    for (const auto& entry : layout.entries) {
        put_u32(data, entry.packet_word);
        put_u32(data, entry.version);
    }
    // These bytes lie after the last entry, outside what the table's count covers.
    data.insert(data.end(), layout.trailing_bytes, 0x5A);
    return pipe_packet(0, data);
}

std::vector<declaration_t> timeline_declarations()
{
    // The ids are the type words that timeline_writer_t passes to begin(), and the argument lists
    // follow the order in which its methods write their fields. Change the two together.
    return {
        {0, "SendTimelineLabelBinaryPacket", "Name Label", "ps", "guid,value"},
        {1, "SendTimelineEntityBinaryPacket", "Entity", "p", "guid"},
        {2, "SendTimelineEventClassBinaryPacket", "Event Class", "pp", "guid,nameGuid"},
        {3, "SendTimelineRelationshipBinaryPacket", "Relationship", "Ipppp",
         "relationshipType,relationshipGuid,headGuid,tailGuid,attributeGuid"},
        {4, "SendTimelineEventBinaryPacket", "Event", "@tp", "timestamp,threadId,eventGuid"},
    };
}

bytes_t directory_data(std::uint8_t thread_id_size, const std::vector<declaration_t>& declarations,
                       std::uint8_t header0, std::uint8_t header1)
{
    bytes_t data;
    put_u8(data, header0);
    put_u8(data, header1);
    put_u8(data, thread_id_size);
    put_u32(data, static_cast<std::uint32_t>(declarations.size()));
    for (const auto& declaration : declarations) {
        put_u32(data, declaration.id);
        // Strings start wherever the one before ended: the directory's words
        // are unaligned after the 7-byte head.
        for (const auto* text :
             {&declaration.name, &declaration.ui_name, &declaration.arg_types, &declaration.arg_names}) {
            put_swtrace_string(data, *text);
        }
    }
    return data;
}

bytes_t directory_packet(std::uint8_t thread_id_size, const std::vector<declaration_t>& declarations)
{
    // The second argument is 0 for the directory and 1 for the messages framed by
    // timeline_writer_t::packet().
    return pipe_packet(header_word(1, 0), directory_data(thread_id_size, declarations));
}

void timeline_writer_t::begin(std::uint32_t type)
{
    // Must come before the type word is appended, so that the offset points at the start of the
    // message. Offsets are relative to the packet's data, without the pipe header.
    offsets_.push_back(data_.size());
    put_u32(data_, type);
}

timeline_writer_t& timeline_writer_t::label(std::uint64_t guid, std::string_view text)
{
    begin(0);
    put_u64(data_, guid);
    put_swtrace_string(data_, text);
    return *this;
}

timeline_writer_t& timeline_writer_t::entity(std::uint64_t guid)
{
    begin(1);
    put_u64(data_, guid);
    return *this;
}

timeline_writer_t& timeline_writer_t::event_class(std::uint64_t guid, std::uint64_t name_guid)
{
    begin(2);
    put_u64(data_, guid);
    put_u64(data_, name_guid);
    return *this;
}

timeline_writer_t& timeline_writer_t::relationship(std::uint32_t type, std::uint64_t guid, std::uint64_t from,
                                                   std::uint64_t to, std::uint64_t kind)
{
    begin(3);
    put_u32(data_, type);
    put_u64(data_, guid);
    put_u64(data_, from);
    put_u64(data_, to);
    put_u64(data_, kind);
    return *this;
}

timeline_writer_t& timeline_writer_t::event(std::uint64_t timestamp, std::uint64_t thread_id, std::uint64_t guid)
{
    begin(4);
    put_u64(data_, timestamp);
    for (std::uint8_t i = 0; i < thread_id_size_; ++i) {
        // The id takes exactly thread_id_size_ bytes, low byte first: with a size of 4,
        // 0x1122334455 is written as 55 44 33 22. Past eight bytes zeros are written, because
        // shifting a 64-bit value by 64 or more is undefined.
        data_.push_back(i < 8 ? static_cast<std::uint8_t>(thread_id >> (8 * i)) : 0);
    }
    put_u64(data_, guid);
    return *this;
}

timeline_writer_t& timeline_writer_t::raw(std::span<const std::uint8_t> bytes)
{
    // The whole block counts as one message, whatever it holds; no type word is added.
    offsets_.push_back(data_.size());
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}

bytes_t timeline_writer_t::packet() const
{
    return pipe_packet(header_word(1, 1), data_);
}

// Facts.

timeline_facts_t::timeline_facts_t(std::uint8_t thread_id_size)
    : thread_id_size_(thread_id_size), next_guid_(0x7000'0000'0000'0000), packets_(1, timeline_writer_t(thread_id_size))
{}

timeline_writer_t& timeline_facts_t::current()
{
    // The constructor and take_packets() leave one packet in place and next_packet() only adds, so
    // there is a last one to return.
    return packets_.back();
}

std::uint64_t timeline_facts_t::label_guid(std::string_view text)
{
    // A known text returns its guid and writes nothing. A new one appends a label message to the
    // current packet, which is why callers fetch label guids before they write the message that
    // uses them.
    if (const auto found = labels_.find(text); found != labels_.end()) {
        return found->second;
    }
    const auto guid = next_guid_++;
    labels_.emplace(std::string(text), guid);
    current().label(guid, text);
    return guid;
}

std::uint64_t timeline_facts_t::class_guid(std::string_view text)
{
    if (const auto found = classes_.find(text); found != classes_.end()) {
        return found->second;
    }
    // The label comes first, so its definition precedes the class. On a fresh object the label
    // gets 0x7000000000000000 and the class the next guid.
    const auto name = label_guid(text);
    const auto guid = next_guid_++;
    classes_.emplace(std::string(text), guid);
    current().event_class(guid, name);
    return guid;
}

timeline_facts_t& timeline_facts_t::declare(std::uint64_t guid, std::string_view type)
{
    entity(guid);
    return property(guid, "type", type);
}

timeline_facts_t& timeline_facts_t::entity(std::uint64_t guid)
{
    current().entity(guid);
    return *this;
}

timeline_facts_t& timeline_facts_t::property(std::uint64_t guid, std::string_view kind, std::string_view value)
{
    return relationship(static_cast<std::uint32_t>(link_type_t::property), guid, value, kind);
}

timeline_facts_t& timeline_facts_t::relationship(std::uint32_t type, std::uint64_t from, std::string_view to_label,
                                                 std::string_view kind_label)
{
    // Both labels are resolved before the relationship is written, so their definitions stand
    // ahead of it. Equal texts share one guid.
    const auto kind = label_guid(kind_label);
    const auto to = label_guid(to_label);
    current().relationship(type, next_guid_++, from, to, kind);
    return *this;
}

timeline_facts_t& timeline_facts_t::link(std::string_view kind, std::uint64_t from, std::uint64_t to)
{
    const auto kind_guid = label_guid(kind);
    // The target is written as given; nothing here checks that it was declared as an entity.
    current().relationship(static_cast<std::uint32_t>(link_type_t::entity), next_guid_++, from, to, kind_guid);
    return *this;
}

timeline_facts_t& timeline_facts_t::lifecycle(std::string_view class_name, std::uint64_t guid, std::uint64_t timestamp,
                                              std::uint64_t thread_id)
{
    // The event message names neither the entity nor the class; the relationship after it ties
    // them together, with the class guid in the kind field. The first call for a class name not
    // seen before writes label, class, event and relationship; later ones write the last two.
    const auto event_class = class_guid(class_name);
    const auto event = next_guid_++;
    current().event(timestamp, thread_id, event);
    current().relationship(static_cast<std::uint32_t>(link_type_t::event), next_guid_++, guid, event, event_class);
    return *this;
}

timeline_facts_t& timeline_facts_t::start(std::uint64_t guid, std::uint64_t timestamp, std::uint64_t thread_id)
{
    return lifecycle("start_of_life", guid, timestamp, thread_id);
}

timeline_facts_t& timeline_facts_t::end(std::uint64_t guid, std::uint64_t timestamp, std::uint64_t thread_id)
{
    return lifecycle("end_of_life", guid, timestamp, thread_id);
}

timeline_facts_t& timeline_facts_t::next_packet()
{
    // An empty packet is reused, so repeated calls do not pile up empty ones.
    if (!current().empty()) {
        packets_.emplace_back(thread_id_size_);
    }
    return *this;
}

std::vector<bytes_t> timeline_facts_t::packets() const
{
    std::vector<bytes_t> out;
    for (const auto& packet : packets_) {
        // The last packet is empty after next_packet() or take_packets() until something is
        // written, and an empty one gives no frame.
        if (!packet.empty()) {
            out.push_back(packet.packet());
        }
    }
    return out;
}

std::size_t timeline_facts_t::message_count() const noexcept
{
    std::size_t count = 0;
    for (const auto& packet : packets_) {
        count += packet.message_offsets().size();
    }
    return count;
}

std::vector<bytes_t> timeline_facts_t::take_packets()
{
    auto taken = packets();
    // Drops the messages but keeps labels, classes and the guid counter. Later batches do not
    // define those labels again, so a reader needs the batches in the order they were taken.
    packets_.assign(1, timeline_writer_t(thread_id_size_));
    return taken;
}

std::vector<bytes_t> timeline_facts_t::channel() const
{
    // The directory declares the same thread id size that the event messages were written with; a
    // mismatch would shift the fields after the id.
    std::vector<bytes_t> frames{stream_metadata(), directory_packet(thread_id_size_)};
    for (auto& packet : packets()) {
        frames.push_back(std::move(packet));
    }
    return frames;
}

} // namespace vantor::testing::kovnn
