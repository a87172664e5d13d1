#pragma once

// A writer of the "KOVNN_V1" channel, written from the stream's tables rather
// than from our decoders (it includes none of their headers), so that tests of
// the decoders meet bytes no decoder wrote: stream metadata, directory and
// timeline packets, and a builder from timeline facts (entities, properties,
// links, starts and ends) to the messages that carry them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::testing::kovnn {

using bytes_t = std::vector<std::uint8_t>;

void put_u8(bytes_t& out, std::uint8_t value);
void put_u32(bytes_t& out, std::uint32_t value);
void put_u64(bytes_t& out, std::uint64_t value);
// A software-trace string: u32 length counting a terminating NUL, the bytes,
// the NUL, zero padding to a whole word.
void put_swtrace_string(bytes_t& out, std::string_view text);

// A header word: family in bits 26-31, packet id in bits 16-25.
constexpr std::uint32_t header_word(std::uint32_t family, std::uint32_t packet_id, std::uint32_t low_bits = 0)
{
    return (family << 26) | (packet_id << 16) | (low_bits & 0xFFFF);
}
inline constexpr std::uint32_t directory_entry = header_word(1, 0);
inline constexpr std::uint32_t message_entry = header_word(1, 1);

// A pipe packet: header word, data length, data.
bytes_t pipe_packet(std::uint32_t header, std::span<const std::uint8_t> data);

struct version_entry_t {
    std::uint32_t packet_word;
    std::uint32_t version;
};

struct stream_metadata_spec_t {
    std::vector<version_entry_t> entries{{directory_entry, 1}, {message_entry, 1}};
    // Where the version table starts, counted from the first byte after the
    // 8-byte header; 36 is the first byte after the fixed fields.
    std::uint32_t table_offset = 36;
    std::uint16_t head_low_bits = 0;
    std::size_t trailing_bytes = 0;
};
// The first packet of the channel.
bytes_t stream_metadata(const stream_metadata_spec_t& layout = {});

struct declaration_t {
    std::uint32_t id;
    std::string name;
    std::string ui_name;
    std::string arg_types;
    std::string arg_names; // joined with ","
};
// The five timeline message declarations as a runtime would send them.
std::vector<declaration_t> timeline_declarations();
bytes_t directory_data(std::uint8_t thread_id_size, const std::vector<declaration_t>& declarations,
                       std::uint8_t header0 = 1, std::uint8_t header1 = 0);
bytes_t directory_packet(std::uint8_t thread_id_size,
                         const std::vector<declaration_t>& declarations = timeline_declarations());

// Timeline messages, each after its 32-bit type word.
class timeline_writer_t {
public:
    explicit timeline_writer_t(std::uint8_t thread_id_size = 8) : thread_id_size_(thread_id_size) {}

    timeline_writer_t& label(std::uint64_t guid, std::string_view text);
    timeline_writer_t& entity(std::uint64_t guid);
    timeline_writer_t& event_class(std::uint64_t guid, std::uint64_t name_guid);
    timeline_writer_t& relationship(std::uint32_t type, std::uint64_t guid, std::uint64_t from, std::uint64_t to,
                                    std::uint64_t kind);
    timeline_writer_t& event(std::uint64_t timestamp, std::uint64_t thread_id, std::uint64_t guid);
    // Bytes of a message that no table describes.
    timeline_writer_t& raw(std::span<const std::uint8_t> bytes);

    const bytes_t& data() const noexcept { return data_; }
    // Where each message starts in data().
    const std::vector<std::size_t>& message_offsets() const noexcept { return offsets_; }
    bytes_t packet() const;
    bool empty() const noexcept { return data_.empty(); }

private:
    void begin(std::uint32_t type);

    std::uint8_t thread_id_size_;
    bytes_t data_;
    std::vector<std::size_t> offsets_;
};

// Relationship types of the stream.
enum class link_type_t : std::uint32_t { entity = 0, event = 1, other = 2, property = 3 };

// Timeline facts written as the runtime writes them: an entity message and a
// "type" property for each declared entity, properties pointing at labels,
// links between entities, and starts and ends as events linked through the
// event classes "start_of_life" and "end_of_life". Labels and event classes
// are sent once, before their first use; guids of labels, events, classes
// and relationships are drawn from a range apart from the entities'.
class timeline_facts_t {
public:
    explicit timeline_facts_t(std::uint8_t thread_id_size = 8);

    timeline_facts_t& declare(std::uint64_t guid, std::string_view type);
    timeline_facts_t& entity(std::uint64_t guid);
    timeline_facts_t& property(std::uint64_t guid, std::string_view kind, std::string_view value);
    timeline_facts_t& name(std::uint64_t guid, std::string_view text) { return property(guid, "name", text); }
    timeline_facts_t& process_id(std::uint64_t guid, std::string_view text)
    {
        return property(guid, "processId", text);
    }
    timeline_facts_t& backend_id(std::uint64_t guid, std::string_view text)
    {
        return property(guid, "backendId", text);
    }
    // An entity link: "child", "connection" or "execution_of".
    timeline_facts_t& link(std::string_view kind, std::uint64_t from, std::uint64_t to);
    timeline_facts_t& start(std::uint64_t guid, std::uint64_t timestamp, std::uint64_t thread_id = 7);
    timeline_facts_t& end(std::uint64_t guid, std::uint64_t timestamp, std::uint64_t thread_id = 7);
    // A relationship of any type towards labels of the given texts.
    timeline_facts_t& relationship(std::uint32_t type, std::uint64_t from, std::string_view to_label,
                                   std::string_view kind_label);
    // Later facts go to a new timeline packet.
    timeline_facts_t& next_packet();

    // The timeline packets so far, each a whole pipe packet.
    std::vector<bytes_t> packets() const;
    // Every frame of a channel: stream metadata, directory, timeline packets.
    std::vector<bytes_t> channel() const;
    // The timeline packets so far, which the builder then forgets; the labels
    // and event classes it has sent stay known.
    std::vector<bytes_t> take_packets();
    std::uint8_t thread_id_size() const noexcept { return thread_id_size_; }
    // Timeline messages in the packets so far.
    std::size_t message_count() const noexcept;

private:
    timeline_writer_t& current();
    std::uint64_t label_guid(std::string_view text);
    std::uint64_t class_guid(std::string_view text);
    timeline_facts_t& lifecycle(std::string_view class_name, std::uint64_t guid, std::uint64_t timestamp,
                                std::uint64_t thread_id);

    std::uint8_t thread_id_size_;
    std::uint64_t next_guid_;
    std::map<std::string, std::uint64_t, std::less<>> labels_;
    std::map<std::string, std::uint64_t, std::less<>> classes_;
    std::vector<timeline_writer_t> packets_;
};

} // namespace vantor::testing::kovnn
