#pragma once

// Writers of the Dulra driver's instrumentation streams: zolp encapsulated
// packets in either byte order, and software-trace streams (preamble,
// directory, messages). They are written from the formats' tables, not from
// our decoders; the one thing shared is the stream information magic, which
// the format leaves to us.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantor::testing::zolp {

using bytes_t = std::vector<std::uint8_t>;

enum class order_t : std::uint8_t { little = 0, big = 1 };

void put_u16(bytes_t& out, std::uint16_t value, order_t order);
void put_u32(bytes_t& out, std::uint32_t value, order_t order);
void put_u64(bytes_t& out, std::uint64_t value, order_t order);

// Identifier word: family in bits 26-31, bits 16-25 either the control
// family's packet id or class (19-25) and type (16-18), then two low bytes.
constexpr std::uint32_t control_identifier(std::uint32_t packet_id, std::uint8_t byte_1 = 0, std::uint8_t byte_0 = 0)
{
    return (packet_id & 0x3FF) << 16 | std::uint32_t{byte_1} << 8 | byte_0;
}
constexpr std::uint32_t identifier(std::uint32_t family, std::uint32_t packet_class, std::uint32_t packet_type,
                                   std::uint8_t byte_1 = 0, std::uint8_t byte_0 = 0)
{
    return (family & 0x3F) << 26 | (packet_class & 0x7F) << 19 | (packet_type & 0x7) << 16 |
           std::uint32_t{byte_1} << 8 | byte_0;
}

struct packet_spec_t {
    std::uint32_t identifier = 0;
    order_t order = order_t::little;
    // With a sequence number the length field counts it and bit 24 is set;
    // families 2 and 63 ignore it (their length word is a whole length).
    std::optional<std::uint32_t> sequence_number;
    // Or to the length word's bits 25-31 (families other than 2 and 63).
    std::uint32_t length_top_bits = 0;
    // Replaces the length word the payload gives.
    std::optional<std::uint32_t> length_word;
};
bytes_t packet(const packet_spec_t& layout, std::span<const std::uint8_t> payload);

struct stream_info_spec_t {
    order_t order = order_t::little;
    std::uint32_t info_word_1 = 0;
    std::uint32_t info_word_2 = 0; // the stream's thread id
    // The offset table's items, in its order.
    std::optional<std::string> string_0, string_1, string_2;
    std::optional<std::uint32_t> tiebreak;
    std::optional<std::string> string_4;
    std::optional<std::uint32_t> version_1;
    std::optional<std::uint32_t> version_2;
    // Offset-table entries after the items above, before the closing 0.
    std::vector<std::uint32_t> extra_offsets;
    bool close_table = true;
};
// The payload of a stream information packet: magic, two info words, offset
// table, then the items the table points at.
bytes_t stream_info_payload(const stream_info_spec_t& layout);
bytes_t stream_info_packet(const stream_info_spec_t& layout);

struct counter_name_t {
    std::uint16_t id;
    std::string name; // sent with its terminating NUL
};
bytes_t counter_names_packet(const std::vector<counter_name_t>& names, order_t order = order_t::little);

bytes_t hw_counter_packet(std::uint64_t timestamp, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values,
                          order_t order = order_t::little);

struct huge_head_t {
    std::uint64_t timestamp = 0;
    std::uint32_t word_8 = 0;
    std::uint32_t word_12 = 0;
    std::uint32_t word_16 = 0;
    std::uint32_t word_20 = 0;
    std::uint32_t word_24 = 0;
    std::uint32_t word_28 = 0;
};
bytes_t huge_packet(const huge_head_t& head, std::span<const std::uint8_t> payload, order_t order = order_t::little);

// A timeline packet of the given class, type and stream byte: the next piece
// of that stream's software-trace bytes.
bytes_t timeline_packet(std::uint32_t packet_class, std::uint32_t packet_type, std::uint8_t stream,
                        std::span<const std::uint8_t> payload, order_t order = order_t::little);

void append(bytes_t& out, std::span<const std::uint8_t> bytes);

// A Dulra channel of the encapsulated protocol, little-endian, tiebreak 4:
// stream information (thread 4242), hardware counter names "GPU_ACTIVE"
// (id 1) and "JS0_ACTIVE" (id 2) with samples, a huge packet at 1150 of 64
// image bytes (0 to 63) behind a head of distinct words, and the cinstr and
// kvirn streams in timeline packets of a few hundred bytes: an OpenCL
// session (a one-job command, then a three-job command depending on it) and
// its atoms on job slot 0.
bytes_t example_channel();

} // namespace vantor::testing::zolp

namespace vantor::testing::swtrace {

using bytes_t = std::vector<std::uint8_t>;

struct declaration_t {
    std::uint32_t id;
    std::string name;
    std::string ui_name;
    std::string arg_types; // one character per argument
    std::string arg_names; // the named arguments' names, joined with ","
};

// A string as the format sends it: u32 length, then the bytes, counting a
// terminating NUL when with_nul is set.
void put_string(bytes_t& out, std::string_view text, bool with_nul = true);
void put_u32(bytes_t& out, std::uint32_t value);

// Version byte, pointer size, and for version 4 the thread-id size.
bytes_t preamble(std::uint8_t version, std::uint8_t pointer_size, std::uint8_t thread_id_size = 8);
void put_declaration(bytes_t& out, const declaration_t& declaration);
// Preamble, count, declarations.
bytes_t directory(const std::vector<declaration_t>& declarations, std::uint8_t version = 4,
                  std::uint8_t pointer_size = 8, std::uint8_t thread_id_size = 8);

// One argument value; it is encoded as its declaration's type character
// says ('s' takes a string, 'F' a double, every other an integer of that
// width, signed ones as their bit pattern).
using value_t = std::variant<std::uint64_t, double, std::string>;

class message_writer_t {
public:
    explicit message_writer_t(std::uint8_t pointer_size = 8, std::uint8_t thread_id_size = 8)
        : pointer_size_(pointer_size), thread_id_size_(thread_id_size)
    {}

    // The message id, then the values in the declaration's order.
    message_writer_t& message(const declaration_t& declaration, const std::vector<value_t>& values);
    // The bytes of each message start at these offsets.
    const std::vector<std::size_t>& message_offsets() const noexcept { return offsets_; }
    const bytes_t& data() const noexcept { return data_; }

private:
    std::uint8_t pointer_size_;
    std::uint8_t thread_id_size_;
    bytes_t data_;
    std::vector<std::size_t> offsets_;
};

// The 42 messages of the Dulra driver's OpenCL and Tolbrin instrumentation,
// ids 0 to 41, as a driver declares them: timestamp '@' and thread id 't'
// first where the message has them, handles as pointers, numbers as 'L' or
// 'I', names as strings.
std::vector<declaration_t> dulra_declarations();
// The declaration of that name in dulra_declarations().
const declaration_t& dulra_declaration(std::string_view name);

} // namespace vantor::testing::swtrace
