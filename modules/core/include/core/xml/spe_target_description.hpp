#pragma once

// How to read and present the SPE records of one kind of processor.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "core/types/input_hash.hpp"
#include "core/types/shared_index_map.hpp"

namespace vantor {

struct spe_address_packet_description_t {
    enum class type_t : std::int32_t { raw, instruction, physical, virtual_ };

    type_t type = type_t::raw;
    std::string name;
    std::string description;
};

struct spe_counter_packet_description_t {
    enum class type_t : std::int32_t { absolute, latency };

    type_t type = type_t::absolute;
    std::string name;
    std::string description;
    std::string unit;
};

struct spe_data_source_packet_description_t {
    std::string name;
    std::string description;
};

struct spe_valid_op_type_t {
    enum class op_clazz_t : std::uint8_t { other, branch, load_store };

    op_clazz_t op_clazz = op_clazz_t::other;
    std::uint8_t subclass = 0;
    std::uint8_t subclass_mask = 0;

    friend bool operator==(const spe_valid_op_type_t&, const spe_valid_op_type_t&) = default;
};

// The parts a description's op types hash by: a description file names them.
inline std::tuple<spe_valid_op_type_t::op_clazz_t, std::uint8_t, std::uint8_t> input_hash_parts(
    const spe_valid_op_type_t& value) noexcept
{
    return {value.op_clazz, value.subclass, value.subclass_mask};
}

struct spe_event_packet_description_t {
    // An event bit number 0 to 63; none_bit means no bit.
    using bit_t = std::uint8_t;
    static constexpr bit_t none_bit = 255;

    enum class show_by_default_t : std::uint8_t { ratio, clear, set };
    enum class set_mode_t : std::uint8_t { negative, positive, neutral };

    bit_t filter_bit = none_bit;
    bit_t condition_bit = none_bit;
    show_by_default_t show_by_default = show_by_default_t::ratio;
    set_mode_t set_mode = set_mode_t::negative;
    bool condition_inverted = false;
    std::string name;
    std::string description;
    std::string ratio_label;
    std::string set_label;
    std::string clear_label;
    input_set_t<spe_valid_op_type_t> valid_op_types;
};

struct spe_target_description_t {
    using bit_t = spe_event_packet_description_t::bit_t;

    // Id of the description this one extends; empty once inheritance is resolved.
    std::string parent_id;
    std::string name;
    // Packets by index. A description that extends another shares its
    // parent's packets with it rather than holding copies.
    shared_index_map_t<std::uint8_t, spe_address_packet_description_t> address_packets;
    shared_index_map_t<std::uint8_t, spe_counter_packet_description_t> counter_packets;
    shared_index_map_t<std::uint16_t, spe_data_source_packet_description_t> data_source_packets;
    shared_index_map_t<bit_t, spe_event_packet_description_t> event_packets;
};

} // namespace vantor
