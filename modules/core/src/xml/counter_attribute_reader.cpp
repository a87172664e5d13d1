/*
 * Turns the attributes of a counter's XML element into the structures that describe it. Energy
 * counters reuse the ordinary counter parser for their common part and add fields of their own.
 * Missing attributes take defaults, while contradictory settings and most unknown keywords throw a
 * codec exception, so no partly filled result reaches the caller. Some defaults depend on values
 * read earlier: the core settings feed the mode and the device type, and the counter class feeds
 * the display. The order of the steps in the parsers therefore matters.
 */
#include "core/xml/counter_attribute_reader.hpp"

#include "core/types/number_text.hpp"

#include <cmath>
#include <cstdio>

#include <tinyxml2.h>

#include "core/xml/xml_text.hpp"
#include "core/codec_error.hpp"
#include "core/xml/attribute_text.hpp"

namespace vantor::xml {
namespace {

// Also bounds the attribute names built in read_activities: the longest, "activity_color100", fits
// its 32-byte buffer with room to spare.
constexpr std::size_t max_activities = 100;

// Never returns, so callers can dereference an optional straight after the check that leads here.
[[noreturn]] void fail_counter(const char* message)
{
    throw codec_exception_t(codec_error_t::invalid_counter_xml_element, message);
}

// A whole signed 32-bit number in the given base: optional "-", at least one
// digit, nothing after.
std::optional<std::int32_t> parse_int32(std::string_view text, int base)
{
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // The limit is the magnitude of the lowest 32-bit value, one more than the highest. Checking
    // it after each digit keeps the 64-bit magnitude small, so the next multiplication cannot
    // overflow however long the text is.
    constexpr std::int64_t limit = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    for (const char c : text) {
        const int digit = integer_digit_value(c);
        if (digit >= base) {
            return std::nullopt;
        }
        magnitude = magnitude * base + digit;
        if (magnitude > limit) {
            return std::nullopt;
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // The loop lets 2147483648 through for the sake of "-2147483648"; without the minus sign it is
    // one too large and is refused here.
    if (value > limit - 1) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// Activity colours are written in C notation: decimal, or octal, binary and
// hexadecimal after "0", "0b" and "0x". Anything unreadable is colour 0.
std::int32_t parse_activity_colour(std::string_view text)
{
    bool negate = false;
    // The sign has to go before the base prefix is looked for, since the prefix is expected at the
    // start of the text: "-0x10" becomes "0x10", then "10" in base 16, and ends as -16.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negate = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return 0;
    }
    const int base = strip_integer_base_prefix(text);
    const auto value = parse_int32(text, base);
    if (!value) {
        return 0;
    }
    // Negating the lowest value wraps rather than overflows.
    return negate ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(*value)) : *value;
}

// Gives the factor to scale by, from either of two attributes. "multiplier" is used as it stands
// and "modifier" is a divisor, so a modifier of 4 gives 0.25. An empty attribute counts as
// missing, and with neither present the factor is 1.
double read_multiplier(const tinyxml2::XMLElement& element)
{
    if (!attribute_text(element, "multiplier").empty()) {
        return double_attribute(element, "multiplier", 1.0);
    }
    if (!attribute_text(element, "modifier").empty()) {
        // A zero or non-finite modifier would scale every value to infinity or
        // nothing; it is treated like one that does not parse.
        const double modifier = double_attribute(element, "modifier", 1.0);
        if (modifier == 0.0 || !std::isfinite(modifier)) {
            return 1.0;
        }
        return 1.0 / modifier;
    }
    return 1.0;
}

// Reads the numbered pairs activity1 and activity_color1, activity2 and activity_color2, and so
// on. The first number that lacks either half ends the list, so with pairs 1, 2 and 4 present only
// the first two are returned.
std::vector<counter_activity_t> read_activities(const tinyxml2::XMLElement& element)
{
    std::vector<counter_activity_t> activities;
    for (std::size_t n = 1; n <= max_activities; ++n) {
        char name_attribute[32];
        char colour_attribute[32];
        std::snprintf(name_attribute, sizeof name_attribute, "activity%zu", n);
        std::snprintf(colour_attribute, sizeof colour_attribute, "activity_color%zu", n);
        const auto name = attribute_text(element, name_attribute);
        const auto colour = attribute_text(element, colour_attribute);
        if (name.empty() || colour.empty()) {
            break;
        }
        activities.push_back({std::string(name), parse_activity_colour(colour)});
    }
    return activities;
}

// Without "devtype_basic" the type is inferred from the core count and mode, so both must be
// settled before the call. The counter is then a CPU counter only if it has at least one core and
// is not system-wide.
counter_device_type_t read_device_type(const tinyxml2::XMLElement& element, std::uint32_t core_count,
                                       counter_mode_t mode)
{
    // Tests for presence, not for content: an empty "devtype_basic" goes on to the keyword match
    // and is rejected there.
    if (!has_attribute(element, "devtype_basic")) {
        const bool system_wide = core_count == 0 || mode == counter_mode_t::system_wide;
        return {system_wide ? basic_device_type_t::system_wide : basic_device_type_t::cpu, {}};
    }
    const auto basic = attribute_text(element, "devtype_basic");
    const auto kind = match_keyword<basic_device_type_t>(basic, {{"cpu", basic_device_type_t::cpu},
                                                                 {"display", basic_device_type_t::display},
                                                                 {"gpu", basic_device_type_t::gpu},
                                                                 {"system-wide", basic_device_type_t::system_wide},
                                                                 {"video", basic_device_type_t::video}});
    if (!kind) {
        fail_counter("invalid devtype_basic");
    }
    const auto name = attribute_text(element, "devtype_name");
    // A name that only repeats the kind's own keyword says nothing more.
    if (boost::algorithm::iequals(name, basic)) {
        return {*kind, {}};
    }
    return {*kind, std::string(name)};
}

// With no text the display follows from the class: absolute counters show the maximum, activity
// counters the average, and delta, incident and constant counters accumulate. Text that is present
// overrides this but must be a known keyword.
counter_display_t read_display(std::string_view text, counter_class_t counter_class)
{
    if (text.empty()) {
        switch (counter_class) {
        case counter_class_t::absolute:
            return counter_display_t::maximum;
        case counter_class_t::activity:
            return counter_display_t::average;
        default:
            return counter_display_t::accumulate;
        }
    }
    const auto display = match_keyword<counter_display_t>(text, {{"accumulate", counter_display_t::accumulate},
                                                                 {"average", counter_display_t::average},
                                                                 {"hertz", counter_display_t::hertz},
                                                                 {"maximum", counter_display_t::maximum},
                                                                 {"minimum", counter_display_t::minimum}});
    if (!display) {
        fail_counter("invalid display");
    }
    return *display;
}

// Shared handling for keyword attributes. A missing or empty attribute gives empty_value without
// consulting the list, and text that matches no keyword throws with the given error message.
template <typename T>
T read_keyword(const tinyxml2::XMLElement& element, const char* attribute, T empty_value,
               std::initializer_list<std::pair<std::string_view, T>> keywords, const char* error)
{
    const auto text = attribute_text(element, attribute);
    if (text.empty()) {
        return empty_value;
    }
    const auto value = match_keyword<T>(text, keywords);
    if (!value) {
        fail_counter(error);
    }
    return *value;
}

} // namespace

// Empty text, which is also what a missing attribute reads as, means delta. Keywords match in any
// letter case, and other text throws.
counter_class_t parse_counter_class(std::string_view text)
{
    if (text.empty()) {
        return counter_class_t::delta;
    }
    const auto value = match_keyword<counter_class_t>(text, {{"absolute", counter_class_t::absolute},
                                                             {"activity", counter_class_t::activity},
                                                             {"constant", counter_class_t::constant},
                                                             {"delta", counter_class_t::delta},
                                                             {"incident", counter_class_t::incident}});
    if (!value) {
        fail_counter("invalid class");
    }
    return *value;
}

// The per_core_default argument stands in for a missing "per_core" and, through it, for a missing
// "per_cpu". It can therefore change the core count, mode and device type of an element that
// mentions none of them.
counter_attributes_t parse_counter_attributes(const tinyxml2::XMLElement& element, bool per_core_default)
{
    // read_multiplier would silently prefer the multiplier, so the conflict has to be caught
    // before it runs. An empty attribute does not count as a conflict.
    if (!attribute_text(element, "multiplier").empty() && !attribute_text(element, "modifier").empty()) {
        fail_counter("cannot define multiplier and modifier attributes together");
    }

    counter_attributes_t result;
    auto& basic = result.basic_properties;

    result.metric = get_bool_attribute(element, "metric", false);
    const bool per_core = get_bool_attribute(element, "per_core", per_core_default);
    // Leaves the code unset when the attribute is missing, so that absence stays distinct from an
    // event code of 0. A present value that does not parse still sets the code, to 0.
    if (has_attribute(element, "event")) {
        result.event_code = event_code_t{unsigned64_attribute(element, "event", 0)};
    }
    // The defaults chain from here: per_core supplies per_cpu, which supplies the core count. With
    // only per_core="true" the counter gets one core and per-core mode; with neither flag and a
    // false default it gets 0 cores and, unless "mode" says otherwise, is system-wide.
    const bool per_cpu = get_bool_attribute(element, "per_cpu", per_core);
    basic.core_count = unsigned_attribute(element, "cores", per_cpu ? 1 : 0);

    const auto mode = attribute_text(element, "mode");
    // A true per_cpu fixes the mode, so "mode" may only be missing, empty or agree with it.
    if (per_cpu) {
        if (!mode.empty() && mode != "per-core") {
            fail_counter("per_cpu=true but mode!=per-core");
        }
        result.mode = counter_mode_t::per_core;
    } else {
        // Without per_cpu the mode text decides alone. Anything other than "per-core", including
        // an unknown word, means system-wide and raises no error.
        result.mode =
            boost::algorithm::iequals(mode, "per-core") ? counter_mode_t::per_core : counter_mode_t::system_wide;
    }

    basic.counter_class = parse_counter_class(attribute_text(element, "class"));
    basic.multiplier = read_multiplier(element);
    basic.title = attribute_text(element, "title");
    basic.name = attribute_text(element, "name");
    basic.description = attribute_text(element, "description");
    basic.units = attribute_text(element, "units");
    basic.activities = read_activities(element);
    // Needs the core count and mode set above.
    basic.device_type = read_device_type(element, basic.core_count, result.mode);
    // Needs the counter class, which selects the default display.
    basic.counter_display = read_display(attribute_text(element, "display"), basic.counter_class);
    basic.graph_rendering_type =
        read_keyword<graph_rendering_type_t>(element, "rendering_type", graph_rendering_type_t::filled,
                                             {{"filled", graph_rendering_type_t::filled},
                                              {"line", graph_rendering_type_t::line},
                                              {"bar", graph_rendering_type_t::bar},
                                              {"heatmap", graph_rendering_type_t::heatmap}},
                                             "invalid rendering_type");
    // "stack" and "stacked" are two spellings of the same composition.
    basic.series_composition =
        read_keyword<series_composition_t>(element, "series_composition", series_composition_t::stacked,
                                           {{"log10", series_composition_t::log10},
                                            {"overlay", series_composition_t::overlay},
                                            {"stacked", series_composition_t::stacked},
                                            {"stack", series_composition_t::stacked}},
                                           "invalid series_composition");
    basic.colour = unsigned_attribute(element, "color", 0);
    // A missing attribute is treated as "maybe", not as "no".
    basic.is_process_counter = read_keyword<is_process_counter_t>(
        element, "proc", is_process_counter_t::maybe,
        {{"yes", is_process_counter_t::yes}, {"no", is_process_counter_t::no}, {"maybe", is_process_counter_t::maybe}},
        "invalid proc");
    basic.average_cores = get_bool_attribute(element, "average_cores", false);
    basic.average_selection = get_bool_attribute(element, "average_selection", false);
    basic.percentage = get_bool_attribute(element, "percentage", false);

    // A present but empty "counter" still wins over "type".
    if (has_attribute(element, "counter")) {
        result.counter_name = attribute_text(element, "counter");
    } else {
        result.counter_name = attribute_text(element, "type");
    }
    result.ftrace_regex = attribute_text(element, "regex");
    result.ftrace_tracepoint_name = attribute_text(element, "tracepoint");
    result.ftrace_tracepoint_field = attribute_text(element, "arg");
    result.derived = get_bool_attribute(element, "derived", false);
    return result;
}

// Builds on parse_counter_attributes, so every rule and exception of the ordinary counter applies
// here as well.
capture_counter_attributes_t parse_energy_attributes(const tinyxml2::XMLElement& element)
{
    // Read ahead of the common part, so an unknown class is the error reported even if the element
    // also sets both multiplier and modifier.
    const counter_class_t counter_class = parse_counter_class(attribute_text(element, "class"));

    capture_counter_attributes_t result;
    // Energy counters are not per-core unless the element asks for it.
    result.common = parse_counter_attributes(element, false);
    result.device_instance = attribute_text(element, "device_instance");
    result.key = counter_key_t{unsigned_attribute(element, "key", 0)};
    result.energy_counter_type =
        read_keyword<energy_counter_type_t>(element, "energy_type", energy_counter_type_t::none,
                                            {{"current", energy_counter_type_t::current},
                                             {"energy", energy_counter_type_t::energy},
                                             {"none", energy_counter_type_t::none},
                                             {"power", energy_counter_type_t::power},
                                             {"voltage", energy_counter_type_t::voltage}},
                                            "invalid energy_type");
    // The cluster number stays unset when the attribute is missing, which keeps "no cluster" apart
    // from cluster 0.
    if (has_attribute(element, "cluster")) {
        result.cluster_no = cluster_no_t{unsigned_attribute(element, "cluster", 0)};
    }
    result.ebs_count = unsigned_attribute(element, "count", 0);
    result.alignment_supported = get_bool_attribute(element, "alignment", false);
    result.selected = get_bool_attribute(element, "selected", false);
    result.from_ftrace = get_bool_attribute(element, "from_ftrace", false);
    // Constants never change, so there is nothing to show over time.
    result.hidden_by_default =
        counter_class == counter_class_t::constant || get_bool_attribute(element, "hide_by_default", false);
    result.dynamic = get_bool_attribute(element, "dynamic", false);
    // Unlike the other flags here, this one defaults to true, so an element has to opt out of live
    // use.
    result.available_in_live = get_bool_attribute(element, "is_available_live", true);
    result.high_resolution = get_bool_attribute(element, "high_resolution", false);
    return result;
}

} // namespace vantor::xml
