/*
 * Builds lookup tables from the parsed events and uses them to complete the attributes of captured
 * counters. Events with a counter name are stored by that name; the others go into a shared vector
 * and are found through a code map for their category, which the category's counter sets refer to
 * by index. A lookup follows the same links in turn: set name, code map, event, and then a merge
 * of definition and capture. Since the links are positions in vectors, entries may be appended but
 * not removed or reordered.
 */
#include "core/xml/stock_counter_map.hpp"

#include <ostream>
#include <sstream>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"

namespace vantor::xml {
namespace {

constexpr std::string_view digits = "0123456789";

[[noreturn]] void fail_events(const std::string& message)
{
    throw codec_exception_t(codec_error_t::invalid_events_xml, message);
}

std::uint64_t delta_of(const stock_event_ref_t& reference)
{
    return reference.option ? reference.option->event_delta : 0;
}

// Registers the event's code, or one code per option: the option's delta
// added to the event's code.
void add_event_codes(stock_counter_map_t& map, const events_xml_t::category_t& category,
                     const events_xml_t::event_t& event, stock_event_code_map_t& event_code_map,
                     std::uint64_t& option_codes)
{
    const auto& event_code = event.attributes.event_code;
    // add_category passes on only events without a counter name, and read_event has made sure that
    // those carry a code.
    VANTOR_ASSERT(!!event_code);
    const auto code = static_cast<std::uint64_t>(*event_code);
    // The index is taken before the push, so it is the position of the entry added next. All
    // options of the event share that one entry.
    const std::uint64_t index = map.event_counters.size();
    map.event_counters.push_back({event.attributes, category.device_instance});

    if (event.option_set && !event.option_set->options.empty()) {
        // The running total spans all categories of the document and is checked before any code of
        // this set is inserted, which bounds the size of the code maps.
        option_codes += event.option_set->options.size();
        if (option_codes > max_option_event_codes) {
            fail_events("Option sets give more than " + std::to_string(max_option_event_codes) + " event codes");
        }
        // An event with code 16 and deltas 0 and 256 is registered under 16 and 272, but not under
        // its plain code unless some delta is 0. Each reference holds the shared option set,
        // keeping the option available after the parsed events are gone.
        for (const auto& [event_delta, option] : event.option_set->options) {
            add_stock_event_code(map.event_counters, category.name, event_code_map, code + event_delta,
                                 {index, stock_option_t{event.option_set, event_delta}});
        }
    } else {
        add_stock_event_code(map.event_counters, category.name, event_code_map, code, {index, std::nullopt});
    }
}

void add_category(stock_counter_map_t& map, const events_xml_t::category_t& category, std::uint64_t& option_codes)
{
    stock_event_code_map_t event_code_map;
    for (const auto& event : category.events) {
        const auto& counter_name = event.attributes.counter_name;
        // A counter name takes precedence: such an event is registered by name only, even if it
        // also has a code, and needs no counter set. Names have to be unique across all
        // categories.
        if (!counter_name.empty()) {
            if (!map.named_counters
                     .try_emplace(counter_name, stock_counter_t{event.attributes, category.device_instance})
                     .second) {
                fail_events("Counter with counter='" + counter_name + "' appears more than once");
            }
            continue;
        }
        if (category.counter_sets.empty()) {
            fail_events("Category '" + category.name +
                        "' contains an event that is neither globally accessible, nor part of a counter set");
        }
        add_event_codes(map, category, event, event_code_map, option_codes);
    }
    // A category with only named events adds no code map, and its counter sets are not registered.
    if (event_code_map.empty()) {
        return;
    }

    const std::uint64_t map_index = map.event_code_maps.size();
    map.event_code_maps.push_back(std::move(event_code_map));
    // A lone counter set needs no title, and one that is given is dropped. With several sets the
    // title is required, because it is what tells the same event apart in the merged names.
    const bool single = category.counter_sets.size() == 1;
    for (const auto& counter_set : category.counter_sets) {
        if (!single && counter_set.title.empty()) {
            fail_events("Category '" + category.name +
                        "' contains multiple counter_set elements, some without title attributes");
        }
        add_counter_set_instance(map, counter_set.name, single ? std::string() : counter_set.title, map_index);
    }
}

} // namespace

// Both events have to be in event_counters before the call, since the error message prints them by
// index. Codes have to be unique within one category only, as each category has its own map.
void add_stock_event_code(const std::vector<stock_counter_t>& event_counters, std::string_view category_name,
                          stock_event_code_map_t& event_code_map, std::uint64_t key, stock_event_ref_t reference)
{
    const auto [it, inserted] = event_code_map.try_emplace(key, reference);
    if (inserted) {
        return;
    }
    std::ostringstream message;
    message << "The event code " << key << " appears more than once in category '" << category_name << "' as events {";
    print_stock_counter(message, event_counters.at(it->second.counter_index));
    message << " + " << delta_of(it->second) << "} and {";
    print_stock_counter(message, event_counters.at(reference.counter_index));
    message << " + " << delta_of(reference) << "}";
    fail_events(message.str());
}

// Set names have to be unique across the whole map, because lookup_stock_counter starts from the
// name without knowing the category.
void add_counter_set_instance(stock_counter_map_t& map, const std::string& name, std::string title,
                              std::uint64_t event_code_map_index)
{
    if (!map.counter_set_instances.try_emplace(name, counter_set_instance_t{std::move(title), event_code_map_index})
             .second) {
        fail_events("Failed to insert counter set instance as '" + name + "' already exists");
    }
}

stock_counter_map_t parse_stock_counter_map(const events_xml_t& events)
{
    stock_counter_map_t map;
    std::uint64_t option_codes = 0;
    for (const auto& category : events.categories) {
        add_category(map, category, option_codes);
    }
    return map;
}

capture_counter_attributes_t merge_stock_counter(const capture_counter_attributes_t& counter,
                                                 const stock_counter_t& definition, std::string_view title,
                                                 const std::optional<stock_option_t>& option)
{
    // The definition replaces the whole common part, after which the captured name and code are
    // put back. Captured fields outside common, apart from the device instance, are left as they
    // were.
    capture_counter_attributes_t result = counter;
    result.common = definition.common;
    result.device_instance = definition.device_instance;
    result.common.counter_name = counter.common.counter_name;
    result.common.event_code = counter.common.event_code;

    auto& basic = result.common.basic_properties;
    // The mode comes from the definition. Only a per-core counter keeps the captured core count; a
    // system-wide one is set to 0.
    switch (result.common.mode) {
    case counter_mode_t::per_core:
        basic.core_count = counter.common.basic_properties.core_count;
        break;
    case counter_mode_t::system_wide:
        basic.core_count = 0;
        break;
    default:
        VANTOR_FAIL("Invalid counter_mode_t");
    }

    // A captured device type that has a name replaces the defined one, provided that both are of
    // the same basic kind.
    const auto& device = counter.common.basic_properties.device_type;
    if (device.basic_device_type == basic.device_type.basic_device_type && !device.name.empty()) {
        basic.device_type = device;
    }

    // The option goes before the title, so a name "Hits" with option "Read" and title "L2" becomes
    // "Hits (Read) (L2)".
    if (option) {
        basic.name.append(" (").append(option->name()).append(")");
    }
    if (!title.empty()) {
        basic.name.append(" (").append(title).append(")");
    }
    return result;
}

capture_counter_attributes_t lookup_stock_counter(const stock_counter_map_t& map,
                                                  const capture_counter_attributes_t& counter)
{
    const auto& common = counter.common;
    // Constant counters, counters without a name and lookups against empty tables come back
    // unchanged, without even the fallback names given at the end.
    if (common.basic_properties.counter_class == counter_class_t::constant ||
        (map.event_counters.empty() && map.named_counters.empty()) || common.counter_name.empty()) {
        return counter;
    }

    // Counters of a counter set are named after it plus a number.
    if (common.event_code) {
        // Trailing digits are cut off to get the set name, so "abc_cnt12" becomes "abc_cnt". A
        // name made of digits alone gives an empty set name.
        std::string_view set_name = common.counter_name;
        const auto last_non_digit = set_name.find_last_not_of(digits);
        set_name =
            last_non_digit == std::string_view::npos ? std::string_view() : set_name.substr(0, last_non_digit + 1);
        if (const auto instance = map.counter_set_instances.find(set_name);
            instance != map.counter_set_instances.end()) {
            const auto& event_code_map = map.event_code_maps.at(instance->second.event_code_map_index);
            const auto code = static_cast<std::uint64_t>(*common.event_code);
            // An unknown set or code is not an error; the search goes on with the full counter
            // name in named_counters.
            if (const auto entry = event_code_map.find(code); entry != event_code_map.end()) {
                return merge_stock_counter(counter, map.event_counters.at(entry->second.counter_index),
                                           instance->second.title, entry->second.option);
            }
        }
    }

    if (const auto named = map.named_counters.find(common.counter_name); named != map.named_counters.end()) {
        return merge_stock_counter(counter, named->second, {}, std::nullopt);
    }

    // With no definition found, only an empty title or name is filled in, and captured values are
    // kept. A counter with code 17 and no name text is called "Unnamed event with code 17".
    capture_counter_attributes_t result = counter;
    auto& basic = result.common.basic_properties;
    if (basic.title.empty()) {
        basic.title = common.counter_name;
    }
    if (basic.name.empty()) {
        basic.name = common.event_code
                         ? "Unnamed event with code " + std::to_string(static_cast<std::uint64_t>(*common.event_code))
                         : common.counter_name;
    }
    return result;
}

std::ostream& print_stock_counter(std::ostream& out, const stock_counter_t& counter)
{
    out << "{ common=";
    print_counter_definition(out, counter.common);
    return out << ", device_instance=" << counter.device_instance << " }";
}

} // namespace vantor::xml
