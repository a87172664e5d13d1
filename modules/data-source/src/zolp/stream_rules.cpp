/*
 * Sorts incoming packets by header, checks the versions a stream announces, builds the warnings
 * for discarded data and repacks a huge packet as a GPU1 byte image. These are free functions
 * without state. The stateful part, hw_counter_bindings_t, works in order: configured names are
 * stored with their keys, a names packet then binds stream ids to those keys, and samples are
 * looked up by id. A name configured after a names packet stays unbound until another packet
 * carries it.
 */
#include "data-source/zolp/stream_rules.hpp"

#include "core/string_printf.hpp"

namespace vantor::ds::zolp {
namespace {

using encapsulation::packet_family_t;

// Tiebreaks below 5 are bare major numbers; later producers send the packed
// form, of which majors 5 (up to 5.1023.1023) are understood.
constexpr std::uint32_t bare_tiebreak_limit = 5;
// The major number sits from bit 22 up, so 5 << 22 is 0x1400000; adding 1023 << 12 (0x3FF000) and
// 1023 (0x3FF) gives the upper bound 0x17FF3FF.
constexpr std::uint32_t packed_tiebreak_first = 0x1400000;
constexpr std::uint32_t packed_tiebreak_last = 0x17FF3FF;
constexpr std::uint32_t supported_tiebreak = 5;
// Same layout for major 1: 1 << 22 up to 1.1023.1023.
constexpr std::uint32_t version_first = 0x400000;
constexpr std::uint32_t version_last = 0x7FF3FF;
constexpr std::uint32_t supported_version = 1;

constexpr std::string_view image_magic = "GPU1";
// Two 16-bit fields and five 32-bit words make 2 * 2 + 5 * 4 = 24 bytes; this must change together
// with the fields gpu1_image writes.
constexpr std::uint32_t image_head_size = 24;

const char* const protocol_error_title = "Protocol Error";

// Writes the low byte first whatever the host order: 0x1234 becomes 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

} // namespace

packet_routing_t route_packet(const encapsulation::header_t& header)
{
    using encapsulation::length_bits::top;
    if (header.get_identifier_byte_1() != 0) {
        return {};
    }
    const auto family = header.get_packet_family();
    const auto packet_class = static_cast<unsigned>(header.get_packet_class());
    const auto packet_type = static_cast<unsigned>(header.get_packet_type());
    const unsigned stream = header.get_identifier_byte_0();
    const bool plain_kind = packet_class == 0 && packet_type == 0 && stream == 0;
    // The huge family's length is the whole word: its top bits are length.
    if (top.of(header.get_length_word()) != 0 && family != packet_family_t::huge) {
        return {};
    }
    switch (family) {
    case packet_family_t::control:
        switch (static_cast<unsigned>(header.get_packet_id())) {
        case 0:
            return {packet_route_t::stream_info};
        case 2:
            return {packet_route_t::counter_names};
        default:
            return {};
        }
    case packet_family_t::timeline:
        // The index runs from 0 to 3: class 1 with stream 0 gives 1 * 2 + 0 = 2. The packet type
        // is range-checked but does not enter the index, so the three types of one class and
        // stream share it.
        if (packet_class < 2 && packet_type < 3 && stream < 2) {
            return {packet_route_t::timeline, packet_class * 2 + stream};
        }
        return {packet_route_t::unrecognized_timeline};
    case packet_family_t::hw_counter:
        return {plain_kind ? packet_route_t::hw_counters : packet_route_t::drop};
    case packet_family_t::huge:
        return {plain_kind ? packet_route_t::huge : packet_route_t::drop};
    default:
        return {};
    }
}

compatibility_t check_compatibility(const encapsulation::stream_info_packet_t& info)
{
    const std::uint32_t t = info.compatibility_tiebreak;
    if (!(t < bare_tiebreak_limit || (t >= packed_tiebreak_first && t <= packed_tiebreak_last))) {
        return {.supported = supported_tiebreak, .received = t};
    }
    // Both versions must have major 1, and the first one outside the range decides the result:
    // 0x800000 is reported as received 2, since the shift drops the lower 22 bits.
    for (const std::uint32_t v : {info.compatibility_version_1, info.compatibility_version_2}) {
        if (v < version_first || v > version_last) {
            return {.supported = supported_version, .received = v >> 22};
        }
    }
    // Bare numbers are brought to the packed form, so callers compare one scale: 3 becomes 3 <<
    // 22, or 0xC00000.
    return {.accepted = true, .tiebreak = t < bare_tiebreak_limit ? t << 22 : t};
}

warning_t discard_warning(std::uint32_t supported, std::uint32_t received)
{
    return {protocol_error_title,
            string_printf("Discarding Dulra Tolbrin data, the highest supported compatibility tiebreak is %u but "
                          "received %u. To resolve, please upgrade to the latest version of Vantor.",
                          supported, received),
            warning_category_t::dovek_protocol, warning_severity_t::high};
}

warning_t unrecognized_streams_warning()
{
    return {protocol_error_title, "Discarding unrecognized Dulra Tolbrin streams", warning_category_t::dovek_protocol,
            warning_severity_t::high};
}

std::vector<std::uint8_t> gpu1_image(const encapsulation::huge_packet_t& packet)
{
    std::vector<std::uint8_t> image;
    // The 8 bytes are the four magic letters and the 32-bit head size.
    image.reserve(8 + image_head_size + packet.payload.size());
    for (const char letter : image_magic) {
        image.push_back(static_cast<std::uint8_t>(letter));
    }
    put_u32(image, image_head_size);
    put_u16(image, packet.head_u16_8_high);
    put_u16(image, packet.head_u16_8_low);
    put_u32(image, packet.head_byte_12);
    put_u32(image, packet.head_word_16);
    put_u32(image, packet.head_word_20);
    put_u32(image, packet.head_word_24);
    put_u32(image, packet.head_word_28);
    image.insert(image.end(), packet.payload.begin(), packet.payload.end());
    return image;
}

// Stores the name without its prefix, because apply compares it with the bare names in the packet.
// Configuring a name again replaces its key.
void hw_counter_bindings_t::add_configured_counter(std::string_view name, std::uint32_t key)
{
    if (name.starts_with(counter_prefix)) {
        counter_key_by_name_.insert_or_assign(std::string(name.substr(counter_prefix.size())), key);
    }
}

void hw_counter_bindings_t::apply(const encapsulation::counter_names_packet_t& packet)
{
    for (const auto& [id, name] : packet.names) {
        const auto found = counter_key_by_name_.find(name);
        if (found != counter_key_by_name_.end()) {
            // A repeated names packet also clears the seen flag, so the next sample of that id
            // counts as a first one again. Ids the packet leaves out keep their binding.
            binding_by_id_.insert_or_assign(id, binding_t{found->second, false});
        }
    }
}

std::optional<hw_counter_bindings_t::sample_t> hw_counter_bindings_t::sample(std::uint16_t id, std::uint32_t raw_value)
{
    const auto found = binding_by_id_.find(id);
    if (found == binding_by_id_.end()) {
        return std::nullopt;
    }
    binding_t& binding = found->second;
    // The first value after binding is replaced by 0 and its raw value dropped. Later ones are
    // read as signed 32-bit numbers, so 0xFFFFFFFF comes out as -1.
    if (!binding.seen) {
        binding.seen = true;
        return sample_t{binding.counter_key, 0};
    }
    return sample_t{binding.counter_key, static_cast<std::int32_t>(raw_value)};
}

} // namespace vantor::ds::zolp
