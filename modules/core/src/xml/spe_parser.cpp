/*
 * Parses SPE target descriptions from XML and merges each one with the description it extends. For
 * one element, the id, name and parent id are read first, then the address, counter, data source
 * and event packets, each stored under its index or bit. At that point the parent is only a name;
 * resolve_spe_parent_ids has to run over the complete map to bring in the packets of the parents.
 * Text is trimmed before it is interpreted, and invalid input raises a codec exception with one
 * shared error code.
 */
#include "core/xml/spe_parser.hpp"

#include "core/types/number_text.hpp"

#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include <tinyxml2.h>

#include "core/codec_error.hpp"
#include "core/xml/xml_text.hpp"
#include "core/xml/attribute_text.hpp"

namespace vantor::xml {
namespace {

using address_t = spe_address_packet_description_t;
using counter_t = spe_counter_packet_description_t;
using data_source_t = spe_data_source_packet_description_t;
using event_t = spe_event_packet_description_t;
using op_type_t = spe_valid_op_type_t;
using op_clazz_t = spe_valid_op_type_t::op_clazz_t;

// Event bits are positions from 0 to 63; parse_spe_bit rejects a number from 64 upwards.
constexpr unsigned event_bit_count = 64;

// Being noreturn, this lets the keyword parsers below end in a call to it without returning a
// value.
[[noreturn]] void fail_spe(const char* message)
{
    throw codec_exception_t(codec_error_t::invalid_spe_target_description, message);
}

std::string_view trimmed(const tinyxml2::XMLElement& element, const char* name)
{
    return trim_blank(attribute_text(element, name));
}

// Accepts an optional sign, an optional base prefix and at least one digit, and gives no value for
// anything else. T has to be an unsigned type narrower than 32 bits, since the sum is kept in 32
// bits and checked against T's maximum.
template <typename T>
std::optional<T> parse_number(std::string_view text)
{
    constexpr std::uint32_t max_value = std::numeric_limits<T>::max();
    if (text.empty()) {
        return std::nullopt;
    }
    bool negative = false;
    // The sign comes before the base prefix, so it has to be removed before the prefix can be
    // recognised.
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto base = static_cast<unsigned>(strip_integer_base_prefix(text));
    // The text is tested again because a sign on its own leaves no digits.
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        // The unsigned cast turns a negative digit value into a large number, so one comparison
        // rejects everything that is not a digit of this base.
        const auto digit = static_cast<unsigned>(integer_digit_value(c));
        if (digit >= base) {
            return std::nullopt;
        }
        value = value * base + digit;
        // Checking after each digit keeps the sum from wrapping, as even 65535 * 16 + 15 fits in
        // 32 bits. For an 8-bit T, "256" runs through 2 and 25 and is rejected at 256.
        if (value > max_value) {
            return std::nullopt;
        }
    }
    // The range check applies to the magnitude, and a negative number then wraps into T: "-1"
    // becomes 255 for 8 bits and 65535 for 16 bits.
    return static_cast<T>(negative ? (0u - value) : value);
}

// An absent attribute means raw. Keywords have to match exactly, including case, and an unknown
// one is an error rather than a fallback to the default.
address_t::type_t parse_address_type(std::string_view text)
{
    if (text.empty() || text == "raw") {
        return address_t::type_t::raw;
    }
    if (text == "instruction") {
        return address_t::type_t::instruction;
    }
    if (text == "physical") {
        return address_t::type_t::physical;
    }
    if (text == "virtual") {
        return address_t::type_t::virtual_;
    }
    fail_spe("invalid spe.address.type");
}

// An absent attribute means absolute.
counter_t::type_t parse_counter_type(std::string_view text)
{
    if (text.empty() || text == "absolute") {
        return counter_t::type_t::absolute;
    }
    if (text == "latency") {
        return counter_t::type_t::latency;
    }
    fail_spe("invalid spe.counter.type");
}

// An absent attribute means ratio.
event_t::show_by_default_t parse_show_by_default(std::string_view text)
{
    if (text.empty() || text == "ratio") {
        return event_t::show_by_default_t::ratio;
    }
    if (text == "clear") {
        return event_t::show_by_default_t::clear;
    }
    if (text == "set") {
        return event_t::show_by_default_t::set;
    }
    fail_spe("invalid spe.event.show-by-default");
}

// An absent attribute means negative, so neutral has to be asked for explicitly.
event_t::set_mode_t parse_set_mode(std::string_view text)
{
    if (text.empty() || text == "negative") {
        return event_t::set_mode_t::negative;
    }
    if (text == "positive") {
        return event_t::set_mode_t::positive;
    }
    if (text == "neutral") {
        return event_t::set_mode_t::neutral;
    }
    fail_spe("invalid spe.event.set-mode");
}

// A keyword counts only together with its operation class, which is why "sve" and "conditional"
// can stand in the table twice with different bits. In each row the subclass has no bit outside
// its mask, a rule to keep when adding one.
struct sub_class_keyword_t {
    op_clazz_t op_clazz;
    std::string_view keyword;
    std::uint8_t subclass;
    std::uint8_t subclass_mask;
};

// The named operation subclasses and the bits of the SPE operation-type
// packet that select them.
constexpr sub_class_keyword_t sub_class_keywords[] = {
    {op_clazz_t::other, "sve", 0x08, 0x89},
    {op_clazz_t::other, "conditional", 0x01, 0x01},
    {op_clazz_t::branch, "indirect", 0x02, 0xFE},
    {op_clazz_t::branch, "conditional", 0x01, 0x01},
    {op_clazz_t::load_store, "sve", 0x08, 0x0A},
    {op_clazz_t::load_store, "load", 0x00, 0x01},
    {op_clazz_t::load_store, "store", 0x01, 0x01},
    {op_clazz_t::load_store, "extended", 0x02, 0xE2},
    {op_clazz_t::load_store, "unspecified", 0x10, 0xFE},
    {op_clazz_t::load_store, "float-or-simd", 0x04, 0xFE},
    {op_clazz_t::load_store, "xformed-sysreg", 0x30, 0xFE},
    {op_clazz_t::load_store, "general-purpose", 0x00, 0xFE},
};

// The class is mandatory, while the subclass can be a keyword, a number with or without a mask, or
// absent.
op_type_t parse_valid_op_type(const tinyxml2::XMLElement& element)
{
    const auto clazz_text = trimmed(element, "class");
    const auto sub_class = trimmed(element, "sub-class");
    const auto sub_class_mask = trimmed(element, "sub-class-mask");

    op_type_t result;
    if (clazz_text == "other") {
        result.op_clazz = op_clazz_t::other;
    } else if (clazz_text == "branch") {
        result.op_clazz = op_clazz_t::branch;
    } else if (clazz_text == "load-store") {
        result.op_clazz = op_clazz_t::load_store;
    } else {
        fail_spe("invalid spe.event.valid-op-type");
    }

    // Keywords are tried only when no mask is given, since each brings its own. A keyword combined
    // with a mask goes on to the numeric path below and has to parse as a number there.
    if (sub_class_mask.empty()) {
        for (const auto& named : sub_class_keywords) {
            if (named.op_clazz == result.op_clazz && named.keyword == sub_class) {
                result.subclass = named.subclass;
                result.subclass_mask = named.subclass_mask;
                return result;
            }
        }
    }
    // With neither attribute, only the class is set and the subclass fields keep the defaults of
    // op_type_t.
    if (sub_class.empty() && sub_class_mask.empty()) {
        return result;
    }
    const auto subclass = parse_spe_number(sub_class);
    // A number without a mask gets the full mask, so a sub-class of "16" is stored as 16 with
    // 0xFF. A mask without a sub-class fails, because the empty text yields no number.
    const auto mask = sub_class_mask.empty() ? std::optional<std::uint8_t>(0xFF) : parse_spe_number(sub_class_mask);
    if (!subclass || !mask) {
        fail_spe("invalid spe.event.valid-op-type");
    }
    result.subclass = *subclass;
    result.subclass_mask = *mask;
    return result;
}

// The index is mandatory and has to fit in 8 bits. The duplicate check sees only the children of
// this element, since parent packets are added later by resolve_spe_parent_ids.
void read_addresses(const tinyxml2::XMLElement& element, spe_target_description_t& description)
{
    for (auto* child = element.FirstChildElement("address"); child != nullptr;
         child = child->NextSiblingElement("address")) {
        const auto index = parse_spe_number(trimmed(*child, "index"));
        if (!index) {
            fail_spe("missing or invalid spe.address.index");
        }
        address_t packet;
        packet.name = trimmed(*child, "name");
        packet.description = trimmed(*child, "description");
        packet.type = parse_address_type(trimmed(*child, "type"));
        if (packet.name.empty()) {
            fail_spe("missing spe.address.name");
        }
        if (!description.address_packets.emplace(*index, std::move(packet)).second) {
            fail_spe("duplicate spe.address.index");
        }
    }
}

void read_counters(const tinyxml2::XMLElement& element, spe_target_description_t& description)
{
    for (auto* child = element.FirstChildElement("counter"); child != nullptr;
         child = child->NextSiblingElement("counter")) {
        const auto index = parse_spe_number(trimmed(*child, "index"));
        if (!index) {
            fail_spe("missing or invalid spe.counter.index");
        }
        counter_t packet;
        packet.name = trimmed(*child, "name");
        packet.description = trimmed(*child, "description");
        // The unit and the description may stay empty; only the index and the name are required.
        packet.unit = trimmed(*child, "unit");
        packet.type = parse_counter_type(trimmed(*child, "type"));
        if (packet.name.empty()) {
            fail_spe("missing spe.counter.name");
        }
        if (!description.counter_packets.emplace(*index, std::move(packet)).second) {
            fail_spe("duplicate spe.counter.index");
        }
    }
}

void read_data_sources(const tinyxml2::XMLElement& element, spe_target_description_t& description)
{
    for (auto* child = element.FirstChildElement("data-source"); child != nullptr;
         child = child->NextSiblingElement("data-source")) {
        // Data source indexes are 16 bits wide, unlike those of addresses and counters, so 300 is
        // accepted here but would be rejected by parse_spe_number.
        const auto index = parse_spe_number16(trimmed(*child, "index"));
        if (!index) {
            fail_spe("missing or invalid spe.data-source.index");
        }
        data_source_t packet;
        packet.name = trimmed(*child, "name");
        packet.description = trimmed(*child, "description");
        if (packet.name.empty()) {
            fail_spe("missing spe.data-source.name");
        }
        if (!description.data_source_packets.emplace(*index, std::move(packet)).second) {
            fail_spe("duplicate spe.data-source.index");
        }
    }
}

void read_events(const tinyxml2::XMLElement& element, spe_target_description_t& description)
{
    for (auto* child = element.FirstChildElement("event"); child != nullptr;
         child = child->NextSiblingElement("event")) {
        const auto bit = parse_spe_bit(trimmed(*child, "bit"));
        event_t packet;
        // The filter and condition bits are optional and become none_bit when absent. A bit that
        // is present but out of range still raises an exception.
        packet.filter_bit = parse_spe_bit(trimmed(*child, "filter-bit"));
        packet.condition_bit = parse_spe_bit(trimmed(*child, "condition-bit"));
        packet.show_by_default = parse_show_by_default(trimmed(*child, "show-by-default"));
        packet.set_mode = parse_set_mode(trimmed(*child, "set-mode"));
        packet.condition_inverted = get_bool_attribute(*child, "condition-inverted", false);
        packet.name = trimmed(*child, "name");
        packet.description = trimmed(*child, "description");
        packet.ratio_label = trimmed(*child, "ratio-label");
        packet.set_label = trimmed(*child, "set-label");
        packet.clear_label = trimmed(*child, "clear-label");
        // The event's own bit is the key of the packet, so here none_bit is an error; letting it
        // through would store an event under a position that does not exist.
        if (bit == event_t::none_bit) {
            fail_spe("missing spe.event.bit");
        }
        // All three labels are required along with the name, whichever show-by-default mode is
        // chosen.
        if (packet.name.empty() || packet.ratio_label.empty() || packet.set_label.empty() ||
            packet.clear_label.empty()) {
            fail_spe("missing spe.event.name|ratio-label|set-label|clear-label");
        }
        // Without such a child the packet keeps its valid_op_types as they were constructed.
        for (auto* op_type = child->FirstChildElement("valid-op-type"); op_type != nullptr;
             op_type = op_type->NextSiblingElement("valid-op-type")) {
            packet.valid_op_types.insert(parse_valid_op_type(*op_type));
        }
        if (!description.event_packets.emplace(bit, std::move(packet)).second) {
            fail_spe("duplicate spe.event.bit");
        }
    }
}

} // namespace

std::optional<std::uint8_t> parse_spe_number(std::string_view text)
{
    return parse_number<std::uint8_t>(text);
}

std::optional<std::uint16_t> parse_spe_number16(std::string_view text)
{
    return parse_number<std::uint16_t>(text);
}

// Absent text and invalid text are kept apart: the first gives none_bit, which the caller may
// accept, and the second raises an exception. A negative number is caught by the upper limit, as
// "-1" parses to 255 and that is not below 64.
spe_target_description_t::bit_t parse_spe_bit(std::string_view text)
{
    if (text.empty()) {
        return event_t::none_bit;
    }
    const auto value = parse_spe_number(text);
    if (!value || *value >= event_bit_count) {
        fail_spe("invalid spe.event bit value");
    }
    return *value;
}

// Returns the id beside the description so that the caller can use it as the map key and detect
// duplicates. The parent id is stored unchecked, because the parent may not have been read yet.
std::pair<std::string, spe_target_description_t> parse_spe_descriptions(const tinyxml2::XMLElement& element)
{
    std::string id(trimmed(element, "id"));
    spe_target_description_t description;
    description.parent_id = trimmed(element, "extends");
    description.name = trimmed(element, "name");
    if (id.empty() || description.name.empty()) {
        fail_spe("missing name or id");
    }
    read_addresses(element, description);
    read_counters(element, description);
    read_data_sources(element, description);
    read_events(element, description);
    return {std::move(id), std::move(description)};
}

spe_description_map_t resolve_spe_parent_ids(spe_description_map_t descriptions)
{
    // Each description is resolved once, after its parent: a walk up the
    // parent links stops at a resolved description or at one without a
    // parent, and the descriptions it passed are resolved on the way back
    // down. Meeting a description of the walk itself is a cycle.
    enum class state_t : std::uint8_t { pending, on_walk, resolved };
    // Holds an iterator into the descriptions and the progress of that description, so the walk
    // can mark its steps without changing the descriptions' own type.
    struct entry_t {
        spe_description_map_t::iterator description;
        state_t state = state_t::pending;
    };
    std::map<std::string_view, entry_t> entries;
    // The keys are views of the ids inside the descriptions, so nothing may be inserted into or
    // erased from that map while the entries are in use.
    for (auto it = descriptions.begin(); it != descriptions.end(); ++it) {
        entries.emplace_hint(entries.end(), it->first, entry_t{it});
    }
    std::vector<entry_t*> walk;
    for (auto& [id, start] : entries) {
        for (entry_t* entry = &start; entry->state == state_t::pending;) {
            // The mark is set before the parent is looked up, so a description that extends itself
            // is already recognised as a cycle.
            entry->state = state_t::on_walk;
            walk.push_back(entry);
            const std::string& parent_id = entry->description->second.parent_id;
            if (parent_id.empty()) {
                break;
            }
            const auto parent = entries.find(parent_id);
            if (parent == entries.end() || parent->second.state == state_t::on_walk) {
                fail_spe("missing or cyclical spe.parent-id reference");
            }
            entry = &parent->second;
        }
        // The walk is undone from its far end. If A extends B and B extends C, the walk holds A,
        // B, C and resolves C, then B, then A, so B already has C's packets when A inherits from
        // it. It also leaves the vector empty for the next start.
        for (; !walk.empty(); walk.pop_back()) {
            entry_t& entry = *walk.back();
            auto& description = entry.description->second;
            if (!description.parent_id.empty()) {
                // This lookup cannot miss, since the upward walk has already failed for a parent
                // that does not exist.
                const auto& parent = entries.find(description.parent_id)->second.description->second;
                description.address_packets.inherit(parent.address_packets);
                description.counter_packets.inherit(parent.counter_packets);
                description.data_source_packets.inherit(parent.data_source_packets);
                description.event_packets.inherit(parent.event_packets);
                // Clearing the link marks the description as self-contained, so resolving the
                // returned map again would change nothing.
                description.parent_id.clear();
            }
            entry.state = state_t::resolved;
        }
    }
    return descriptions;
}

} // namespace vantor::xml
