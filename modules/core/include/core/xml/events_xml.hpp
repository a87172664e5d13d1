#pragma once

// The counters a capture daemon offers for a target (events.xml): categories
// of event definitions, the counter sets and option sets they use, and the
// target's SPE descriptions.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/xml/counter_attributes.hpp"
#include "core/xml/spe_parser.hpp"

namespace tinyxml2 {
class XMLNode;
}

namespace vantor::xml {

struct events_xml_t {
    struct option_t {
        std::string name;
        std::string description;
    };

    struct option_set_t {
        // Keyed by the delta added to an event's code.
        std::map<std::uint64_t, option_t> options;
    };

    struct counter_set_t {
        std::string name;
        std::string title;
        std::uint32_t count = 0;
    };

    struct event_t {
        counter_attributes_t attributes;
        // Shared with the category; empty when the event names none.
        std::shared_ptr<const option_set_t> option_set;
        bool advanced = false;
        bool supports_event_based_sampling = false;
    };

    struct category_t {
        std::map<std::string, std::shared_ptr<const option_set_t>, std::less<>> option_sets;
        std::vector<counter_set_t> counter_sets;
        std::vector<event_t> events;
        std::string name;
        std::string device_instance;
        bool per_cpu = false;
        bool supports_event_based_sampling = false;
        bool is_atrace_or_ttrace = false;
    };

    // Only the categories that hold at least one event, in document order.
    std::vector<category_t> categories;
    // Inheritance resolved.
    spe_description_map_t spe_descriptions;
};

// Reads the "events" element under node (a document or any node whose child
// it is). Faults raise codec error 10; those of the counter attributes (7) and
// of the SPE descriptions (24) pass through.
events_xml_t read_events_xml(const tinyxml2::XMLNode& node);

// events.xml of a capture directory: an empty model when the path is not a
// regular file; a file that cannot be opened or parsed raises codec error 10
// with "events.xml could not be parsed. XMLError=" and tinyxml2's number.
events_xml_t read_events_xml_file(const std::filesystem::path& path);

} // namespace vantor::xml
