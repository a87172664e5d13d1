#pragma once

// Joins a capture's counters with the definitions that events.xml publishes:
// titles, names, units and presentation come from the definition, the
// counter's identity from the capture.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/xml/counter_attributes.hpp"
#include "core/xml/events_xml.hpp"

namespace vantor::xml {

struct stock_counter_t {
    counter_attributes_t common;
    // The device_instance of the event's category.
    std::string device_instance;
};

// One option of an event's option set, which the entries of all its events
// share rather than copy its name each.
struct stock_option_t {
    std::shared_ptr<const events_xml_t::option_set_t> set;
    std::uint64_t event_delta = 0;

    [[nodiscard]] const std::string& name() const { return set->options.at(event_delta).name; }
};

// The most codes that option sets may give one document: each event with an
// option set registers one code per option, so many events sharing a large
// set would register events times options (10,000 events over 14,000
// options: 1.8 GB and over a minute from 1.1 MB). A PMU's event numbers are
// 16 bits.
inline constexpr std::uint64_t max_option_event_codes = std::uint64_t{1} << 16;

struct stock_event_ref_t {
    // Index into stock_counter_map_t::event_counters.
    std::uint64_t counter_index = 0;
    // Present when the entry stands for one option of the event.
    std::optional<stock_option_t> option;
};

struct counter_set_instance_t {
    // Empty when the counter set is its category's only one.
    std::string title;
    // Index into stock_counter_map_t::event_code_maps.
    std::uint64_t event_code_map_index = 0;
};

using stock_event_code_map_t = std::map<std::uint64_t, stock_event_ref_t>;

struct stock_counter_map_t {
    // Events without a counter name, found by code within a counter set.
    std::vector<stock_counter_t> event_counters;
    // One per category that has such events, in category order.
    std::vector<stock_event_code_map_t> event_code_maps;
    // Events with a counter name, found by it from anywhere.
    std::map<std::string, stock_counter_t, std::less<>> named_counters;
    std::map<std::string, counter_set_instance_t, std::less<>> counter_set_instances;
};

// Faults (repeated names, codes or counter sets; events no counter can reach;
// option sets giving more than max_option_event_codes codes) raise codec
// error 10.
stock_counter_map_t parse_stock_counter_map(const events_xml_t& events);

// The capture counter completed from its definition; a counter without one is
// returned with only its blank title and name filled in. Never fails.
capture_counter_attributes_t lookup_stock_counter(const stock_counter_map_t& map,
                                                  const capture_counter_attributes_t& counter);

capture_counter_attributes_t merge_stock_counter(const capture_counter_attributes_t& counter,
                                                 const stock_counter_t& definition, std::string_view title,
                                                 const std::optional<stock_option_t>& option);

// Insertions that refuse a repeated key. References index event_counters.
void add_stock_event_code(const std::vector<stock_counter_t>& event_counters, std::string_view category_name,
                          stock_event_code_map_t& event_code_map, std::uint64_t key, stock_event_ref_t reference);

void add_counter_set_instance(stock_counter_map_t& map, const std::string& name, std::string title,
                              std::uint64_t event_code_map_index);

// "{ common=<definition>, device_instance=<text> }".
std::ostream& print_stock_counter(std::ostream& out, const stock_counter_t& counter);

} // namespace vantor::xml
