/*
 * Turns a counter kind into a full set of display attributes and gives it a numeric key the first
 * time it is asked for. A table supplies the texts, while the remaining properties are the same
 * for both kinds. The registry fills two maps together, kind to key and key to attributes, so a
 * later request for the same kind gets its earlier key back.
 */
#include "qerb/analysis/qerb_counters.hpp"

#include <array>
#include <string_view>

#include "core/assertion_failure.hpp"

namespace vantor::qerb::analysis {

namespace {

struct counter_description_t {
    qerb_counter_kind_t kind;
    std::string_view title; // also the counter's name and source name
    std::string_view units;
    std::string_view description;
};

constexpr std::array<counter_description_t, 2> descriptions = {{
    {qerb_counter_kind_t::context_switches, "Context Switches", "switches",
     "Number of context switch records in the time period"},
    {qerb_counter_kind_t::instructions, "Instructions", "instructions",
     "Number of instruction records in the time period"},
}};

} // namespace

counter_attributes_t qerb_counter_definition(qerb_counter_kind_t kind)
{
    const counter_description_t* found_event = nullptr;
    for (const auto& description : descriptions) {
        if (description.kind == kind) {
            found_event = &description;
        }
    }
    // The lines below dereference the row, so a kind passed in here must have an entry in the
    // table.
    VANTOR_ASSERT(found_event != nullptr);

    counter_attributes_t counter;
    counter.counter_name = found_event->title;
    auto& properties = counter.basic_properties;
    properties.title = found_event->title;
    properties.name = found_event->title;
    properties.units = found_event->units;
    properties.description = found_event->description;
    counter.event_code = event_code_t{static_cast<std::uint64_t>(kind)};
    properties.multiplier = 1.0;
    properties.counter_class = counter_class_t::delta;
    properties.counter_display = counter_display_t::accumulate;
    properties.graph_rendering_type = graph_rendering_type_t::line;
    properties.series_composition = series_composition_t::stacked;
    properties.is_process_counter = is_process_counter_t::yes;
    properties.colour = 0;
    properties.device_type.basic_device_type = basic_device_type_t::cpu;
    // Every value is written for one core.
    counter.mode = counter_mode_t::per_core;
    return counter;
}

counter_key_t qerb_counter_registry_t::key_for(qerb_counter_kind_t kind)
{
    if (const auto found = keys_.find(kind); found != keys_.end()) {
        return found->second;
    }
    auto definition = qerb_counter_definition(kind);
    // The number is taken only after the definition has been built, so an exception there uses up
    // no key and leaves no gap in the numbering.
    const counter_key_t key{next_key_++};
    capture_counter_attributes_t counter;
    counter.common = std::move(definition);
    counter.key = key;
    definitions_.emplace(key, std::move(counter));
    keys_.emplace(kind, key);
    return key;
}

std::vector<counter_key_t> qerb_counter_registry_t::keys() const
{
    std::vector<counter_key_t> keys;
    // Rebuilds the list from the counter alone, which works because key_for numbers without gaps:
    // with next_key_ at 3 the result is 1, 2.
    for (std::uint32_t key = 1; key < next_key_; ++key) {
        keys.push_back(counter_key_t{key});
    }
    return keys;
}

} // namespace vantor::qerb::analysis
