#pragma once

// What decoded zolp packets mean, without the events they become: which
// packets are read and which dropped, the compatibility check of the stream
// information with its warnings, the hardware-counter bindings and the image
// a huge packet carries. The packet visitor of the Dulra channel applies
// these to its pass's sink.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/input_hash.hpp"
#include "core/warning.hpp"
#include "data-source/zolp/encapsulation/packets.hpp"

namespace vantor::ds::zolp {

enum class packet_route_t : std::uint8_t {
    // Not for us, or malformed in a way the stream forgives: nothing happens.
    drop,
    stream_info,
    counter_names,
    // A piece of one of the four software-trace streams (stream_slot).
    timeline,
    // A timeline packet of a class, type or stream we do not know: warn
    // (unrecognized_streams_warning) and go on.
    unrecognized_timeline,
    hw_counters,
    huge,
};

inline constexpr unsigned timeline_stream_slots = 4;
// Slots 0 and 1 carry the Tolbrin streams of the user-space (cinstr) and
// kernel (kvirn) drivers.
inline constexpr unsigned cinstr_stream_slot = 0;
inline constexpr unsigned kvirn_stream_slot = 1;

struct packet_routing_t {
    packet_route_t route = packet_route_t::drop;
    unsigned stream_slot = 0; // class * 2 + identifier byte 0, for timeline
};

packet_routing_t route_packet(const encapsulation::header_t& header);

// The verdict on a stream information packet's compatibility values.
struct compatibility_t {
    bool accepted = false;
    // Accepted: the tiebreak word to keep (major number in bits 22-31).
    std::uint32_t tiebreak = 0;
    // Refused: the numbers the discard warning names.
    std::uint32_t supported = 0;
    std::uint32_t received = 0;
};
compatibility_t check_compatibility(const encapsulation::stream_info_packet_t& info);

// The mapping level of a software-trace stream made under a tiebreak word.
constexpr std::uint32_t mapping_level(std::uint32_t tiebreak) noexcept
{
    return tiebreak >> 22;
}
// Which message of each paired OpenCL relation a stream made under a
// tiebreak word honours.
constexpr bool is_newer_protocol(std::uint32_t tiebreak) noexcept
{
    return tiebreak > 0x7FFFFF;
}

warning_t discard_warning(std::uint32_t supported, std::uint32_t received);
warning_t unrecognized_streams_warning();

// The bytes of the image annotation a huge packet becomes: "GPU1", the head
// size 24, the head fields, then the payload, all little-endian.
std::vector<std::uint8_t> gpu1_image(const encapsulation::huge_packet_t& packet);

// Binds the driver's hardware counter ids to the capture's "KOV_Dulra-"
// counters by name.
class hw_counter_bindings_t {
public:
    static constexpr std::string_view counter_prefix = "KOV_Dulra-";

    // Called for every configured counter of the capture, in its order; a
    // later counter of the same name wins. Other prefixes are ignored.
    void add_configured_counter(std::string_view name, std::uint32_t key);

    // Binds each named id whose name is configured afresh; unknown names
    // leave the id's binding as it was.
    void apply(const encapsulation::counter_names_packet_t& packet);

    struct sample_t {
        std::uint32_t counter_key;
        std::int64_t value;
    };
    // The counter value of one sample of id, or nothing for an unbound id.
    // A binding's first sample counts from there and reads 0; later ones are
    // the raw value read as signed 32 bits.
    std::optional<sample_t> sample(std::uint16_t id, std::uint32_t raw_value);

private:
    struct binding_t {
        std::uint32_t counter_key;
        bool seen;
    };
    input_map_t<std::string, std::uint32_t> counter_key_by_name_;
    input_map_t<std::uint32_t, binding_t> binding_by_id_;
};

} // namespace vantor::ds::zolp
