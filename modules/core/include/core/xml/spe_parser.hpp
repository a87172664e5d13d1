#pragma once

// Readers of SPE target descriptions. Every fault raises codec error 24.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/xml/spe_target_description.hpp"

namespace tinyxml2 {
class XMLElement;
}

namespace vantor::xml {

// Descriptions by id, in byte-wise id order.
using spe_description_map_t = std::map<std::string, spe_target_description_t, std::less<>>;

// One description element: its trimmed id and the description, whose
// parent_id holds the trimmed "extends".
std::pair<std::string, spe_target_description_t> parse_spe_descriptions(const tinyxml2::XMLElement& element);

// Every description inherits the packets it lacks from its ancestors and ends
// with an empty parent_id. A missing parent or a cycle is an error.
spe_description_map_t resolve_spe_parent_ids(spe_description_map_t descriptions);

// C-notation numbers (sign, "0b", "0x", leading "0" for octal) of 8 and 16
// bits; a "-" negates modulo 2^8 or 2^16. None when the text is no number.
std::optional<std::uint8_t> parse_spe_number(std::string_view text);
std::optional<std::uint16_t> parse_spe_number16(std::string_view text);

// Blank gives none_bit; otherwise a number below 64.
spe_target_description_t::bit_t parse_spe_bit(std::string_view text);

} // namespace vantor::xml
