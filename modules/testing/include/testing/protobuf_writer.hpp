#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

// Protocol-buffer wire bytes written field by field, for channel streams
// whose messages a test wants exact down to the byte: a negative int32 in
// five bytes, a field 0, a wire type 7, groups nested past any limit.
namespace vantor::testing {

enum class wire_type_t : std::uint8_t {
    varint = 0,
    fixed64 = 1,
    length_delimited = 2,
    start_group = 3,
    end_group = 4,
    fixed32 = 5,
};

// value as a base-128 varint, least significant group first.
inline void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

class protobuf_writer_t {
public:
    // A field key; any number and any of the eight wire-type values.
    protobuf_writer_t& key(std::uint32_t field, std::uint8_t wire_type)
    {
        append_varint(bytes_, (std::uint64_t{field} << 3) | wire_type);
        return *this;
    }
    protobuf_writer_t& key(std::uint32_t field, wire_type_t wire_type)
    {
        return key(field, static_cast<std::uint8_t>(wire_type));
    }
    // A varint field. A negative int32 goes in as its 64-bit sign extension
    // (ten bytes), as protobuf writes it.
    protobuf_writer_t& varint(std::uint32_t field, std::uint64_t value)
    {
        key(field, wire_type_t::varint);
        append_varint(bytes_, value);
        return *this;
    }
    protobuf_writer_t& bytes(std::uint32_t field, std::span<const std::uint8_t> value)
    {
        key(field, wire_type_t::length_delimited);
        append_varint(bytes_, value.size());
        return raw(value);
    }
    protobuf_writer_t& string(std::uint32_t field, std::string_view value)
    {
        return bytes(field, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
    }
    protobuf_writer_t& message(std::uint32_t field, const protobuf_writer_t& value)
    {
        return bytes(field, value.data());
    }
    protobuf_writer_t& raw(std::span<const std::uint8_t> value)
    {
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    protobuf_writer_t& raw(std::initializer_list<std::uint8_t> value)
    {
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }

    const std::vector<std::uint8_t>& data() const noexcept { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// One packet of a Perfetto trace stream: Trace field 1 (0x0A), the length
// as a varint, the TracePacket bytes.
inline std::vector<std::uint8_t> perfetto_packet_frame(std::span<const std::uint8_t> packet)
{
    std::vector<std::uint8_t> out{0x0A};
    append_varint(out, packet.size());
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

// One record of a tessly timeline stream: the body length as a
// little-endian u32, then the TimelineRecord bytes.
inline std::vector<std::uint8_t> tessly_record_frame(std::span<const std::uint8_t> body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace vantor::testing
