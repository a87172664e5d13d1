/*
 * Reads an events document into categories, each owning its counter sets, option sets and events,
 * and into SPE descriptions with their parents resolved. Counter sets are first gathered into a
 * pool, from which each category then takes the ones it refers to by name. Within a category the
 * option sets are read before the events, since events look them up there. Structural errors such
 * as missing names, duplicates and dangling references raise a codec exception, so no partial
 * result is returned.
 */
#include "core/xml/events_xml.hpp"

#include <tinyxml2.h>

#include "core/xml/counter_attribute_reader.hpp"
#include "core/xml/counter_sets.hpp"
#include "core/xml/xml_text.hpp"
#include "core/xml/xml_document.hpp"
#include "core/codec_error.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/xml/element_walk.hpp"

namespace vantor::xml {
namespace {

using counter_set_pool_t = std::map<std::string, events_xml_t::counter_set_t, std::less<>>;

[[noreturn]] void fail_events(const std::string& message)
{
    throw codec_exception_t(codec_error_t::invalid_events_xml, message);
}

std::string trimmed(const tinyxml2::XMLElement& element, const char* name)
{
    return std::string(trim_blank(attribute_text(element, name)));
}

// Pools one counter set; every name is unique in the whole document.
void read_counter_set(const tinyxml2::XMLElement& element, counter_set_pool_t& pool)
{
    events_xml_t::counter_set_t counter_set;
    counter_set.title = trimmed(element, "title");
    counter_set.name = trimmed(element, "name");
    counter_set.count = unsigned_attribute(element, "count", 0);
    if (counter_set.name.empty()) {
        fail_events("counter_set is missing name");
    }
    // The key is a separate copy because the set itself is moved in the same call and takes its
    // own name with it.
    auto name = counter_set.name;
    if (!pool.emplace(std::move(name), std::move(counter_set)).second) {
        fail_events("duplicated counter set names");
    }
}

// Moves a counter set from the pool into the category, so each set belongs to
// one category only.
void claim_counter_set(events_xml_t::category_t& category, counter_set_pool_t& pool, std::string_view name)
{
    // Extracting the node removes the set from the pool, so a second claim of the same name, even
    // from the same category, ends in the failure below.
    if (const auto it = pool.find(name); it != pool.end()) {
        category.counter_sets.push_back(std::move(pool.extract(it).mapped()));
        return;
    }
    // This one name may be referred to without being defined; the category then simply gains no
    // counter set for it.
    if (name == exempt_activity_counter_set_name) {
        return;
    }
    fail_events("missing counter_set by name '" + std::string(name) + "'");
}

// Options are keyed by their event_delta, which is 0 when the attribute is absent, so at most one
// option of a set can leave it out. The result is shared, which lets several events, and later the
// stock counter map, refer to the same set without copying it.
std::shared_ptr<const events_xml_t::option_set_t> read_option_set(const tinyxml2::XMLElement& element)
{
    auto option_set = std::make_shared<events_xml_t::option_set_t>();
    for_each_child_element(element, "option", [&](const tinyxml2::XMLElement& option_element) {
        events_xml_t::option_t option;
        option.name = trimmed(option_element, "name");
        if (option.name.empty()) {
            fail_events("option is missing name");
        }
        option.description = trimmed(option_element, "description");
        const auto event_delta = unsigned64_attribute(option_element, "event_delta", 0);
        if (!option_set->options.emplace(event_delta, std::move(option)).second) {
            fail_events("duplicated option event_delta");
        }
    });
    return option_set;
}

// The category must already hold its flags and option sets, because the event looks up its option
// set there, passes per_cpu to the attribute parser and falls back to the category's sampling flag
// when it has none of its own.
events_xml_t::event_t read_event(const tinyxml2::XMLElement& element, const events_xml_t::category_t& category)
{
    events_xml_t::event_t event;
    const auto option_set_name = trimmed(element, "option_set");
    if (!option_set_name.empty()) {
        const auto it = category.option_sets.find(option_set_name);
        if (it == category.option_sets.end()) {
            fail_events("missing option_set by name");
        }
        event.option_set = it->second;
    }
    event.attributes = parse_counter_attributes(element, category.per_cpu);
    event.advanced = get_bool_attribute(element, "advanced", false);
    event.supports_event_based_sampling =
        get_bool_attribute(element, "supports_event_based_sampling", category.supports_event_based_sampling);

    const auto& attributes = event.attributes;
    // An event is later found either by its counter name or by its code, so one with neither could
    // not be reached. add_category relies on this check when it treats each nameless event as
    // having a code.
    if (attributes.counter_name.empty() && !attributes.event_code) {
        fail_events("event missing code or name");
    }
    // An option's delta is added to the event code, so options have no meaning without one.
    if (event.option_set && !attributes.event_code) {
        fail_events("event has option_set but no event code");
    }
    // A metric has to be neither system-wide nor attached to a device other than a CPU; the two
    // checks cover mode and device type separately.
    if (attributes.metric && attributes.mode == counter_mode_t::system_wide) {
        fail_events("invalid combination of metric and system-wide counters");
    }
    if (attributes.metric && attributes.basic_properties.device_type.basic_device_type != basic_device_type_t::cpu) {
        fail_events("invalid combination of metric and system-wide device-type");
    }
    return event;
}

events_xml_t::category_t read_category(const tinyxml2::XMLElement& element, counter_set_pool_t& pool)
{
    events_xml_t::category_t category;
    category.name = trimmed(element, "name");
    const auto counter_set_name = trimmed(element, "counter_set");
    category.device_instance = trimmed(element, "device_instance");
    category.per_cpu = get_bool_attribute(element, "per_cpu", false);
    category.supports_event_based_sampling = get_bool_attribute(element, "supports_event_based_sampling", false);
    // A case-sensitive match anywhere in the category name sets this flag; no attribute of the
    // document controls it.
    category.is_atrace_or_ttrace =
        category.name.find("Atrace") != std::string::npos || category.name.find("Ttrace") != std::string::npos;

    // A category can name one counter set in its attribute and more as child elements. Naming the
    // same pooled set in both places fails, as the first claim has already taken it.
    if (!counter_set_name.empty()) {
        claim_counter_set(category, pool, counter_set_name);
    }
    for_each_child_element(element, "counter_set", [&](const tinyxml2::XMLElement& child) {
        claim_counter_set(category, pool, trimmed(child, "name"));
    });

    // This has to run before the events are read, as read_event searches category.option_sets. A
    // set without a name is stored under the empty string, which no event can refer to, and a
    // second one counts as a duplicate.
    for_each_child_element(element, "option_set", [&](const tinyxml2::XMLElement& child) {
        auto option_set = read_option_set(child);
        if (!category.option_sets.emplace(trimmed(child, "name"), std::move(option_set)).second) {
            fail_events("duplicated option_set name");
        }
    });

    for_each_child_element(element, "event", [&](const tinyxml2::XMLElement& child) {
        category.events.push_back(read_event(child, category));
    });
    return category;
}

} // namespace

events_xml_t read_events_xml(const tinyxml2::XMLNode& node)
{
    const auto* events = node.FirstChildElement("events");
    if (events == nullptr) {
        fail_events("the specified path is invalid");
    }

    // Every counter set is pooled before any category claims one, wherever it
    // stands in the document.
    counter_set_pool_t pool;
    // Both passes fill one pool, so a name used at the top level clashes with the same name inside
    // a category. Together they let a category claim a set that is defined further down or inside
    // another category.
    for_each_child_element(*events, "counter_set",
                           [&](const tinyxml2::XMLElement& child) { read_counter_set(child, pool); });
    for_each_child_element(*events, "category", [&](const tinyxml2::XMLElement& category) {
        for_each_child_element(category, "counter_set",
                               [&](const tinyxml2::XMLElement& child) { read_counter_set(child, pool); });
    });

    events_xml_t result;
    for_each_child_element(*events, "category", [&](const tinyxml2::XMLElement& child) {
        auto category = read_category(child, pool);
        // A category without events is dropped only after it has been read, so its errors are
        // still raised and the counter sets it claimed are gone from the pool.
        if (!category.events.empty()) {
            result.categories.push_back(std::move(category));
        }
    });

    // Parents are resolved once all descriptions are collected, so an element may extend one that
    // comes later in the document.
    spe_description_map_t descriptions;
    for_each_child_element(*events, "spe", [&](const tinyxml2::XMLElement& child) {
        auto [id, description] = parse_spe_descriptions(child);
        if (!descriptions.emplace(std::move(id), std::move(description)).second) {
            fail_events("duplicated spe id");
        }
    });
    result.spe_descriptions = resolve_spe_parent_ids(std::move(descriptions));
    return result;
}

events_xml_t read_events_xml_file(const std::filesystem::path& path)
{
    // An absent document yields an empty result rather than an exception.
    if (!is_document_present(path)) {
        return {};
    }
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    load_xml_document(document, path, codec_error_t::invalid_events_xml);
    return read_events_xml(document);
}

} // namespace vantor::xml
