/*
 * Prints counter descriptions as text and classifies devices by their product names. Enumerations
 * are printed by indexing small name tables, and the structure printers nest: an energy counter
 * prints its common definition, which in turn prints the basic properties. The name predicates
 * sort GPUs into generations from the prefix of the device name, either by a full generation name
 * or by a series mark and the character after it. They keep no state and build on each other, so a
 * change to one generation's test can move names in or out of the combined one.
 */
#include "core/xml/counter_attributes.hpp"

#include <array>
#include <ostream>
#include <string_view>

#include "core/xml/counter_sets.hpp"

namespace vantor {
namespace {

// Uses the enumerator's numeric value as an index, so each caller must list the names in the order
// of the enumerator values. A value outside the table prints as the type and number, for example
// "counter_class_t(7)", which avoids reading past the array.
template <typename T, std::size_t N>
std::ostream& print_enum(std::ostream& out, T value, const char* type_name, const std::array<const char*, N>& names)
{
    const auto index = static_cast<std::int32_t>(value);
    if (index >= 0 && static_cast<std::size_t>(index) < N) {
        return out << names[static_cast<std::size_t>(index)];
    }
    return out << type_name << '(' << index << ')';
}

} // namespace

std::ostream& operator<<(std::ostream& out, counter_class_t value)
{
    return print_enum(out, value, "counter_class_t",
                      std::array{"delta", "incident", "absolute", "activity", "constant"});
}

std::ostream& operator<<(std::ostream& out, counter_display_t value)
{
    return print_enum(out, value, "counter_display_t",
                      std::array{"accumulate", "hertz", "average", "maximum", "minimum"});
}

std::ostream& operator<<(std::ostream& out, graph_rendering_type_t value)
{
    return print_enum(out, value, "graph_rendering_type_t", std::array{"filled", "line", "bar", "heatmap"});
}

std::ostream& operator<<(std::ostream& out, series_composition_t value)
{
    return print_enum(out, value, "series_composition_t", std::array{"stacked", "overlay", "log10"});
}

// The order here is "no", "maybe", "yes", following the values and not the order in which the
// reader lists its keywords.
std::ostream& operator<<(std::ostream& out, is_process_counter_t value)
{
    return print_enum(out, value, "is_process_counter_t", std::array{"no", "maybe", "yes"});
}

std::ostream& operator<<(std::ostream& out, basic_device_type_t value)
{
    return print_enum(out, value, "basic_device_type_t", std::array{"cpu", "display", "gpu", "system_wide", "video"});
}

std::ostream& operator<<(std::ostream& out, energy_counter_type_t value)
{
    return print_enum(out, value, "energy_counter_type_t", std::array{"none", "current", "energy", "power", "voltage"});
}

std::ostream& operator<<(std::ostream& out, counter_mode_t value)
{
    return print_enum(out, value, "counter_mode_t", std::array{"per_core", "system_wide"});
}

} // namespace vantor

namespace vantor::xml {
namespace {

// Colours print as lower-case hexadecimal of their 32 bits.
std::ostream& print_colour(std::ostream& out, std::uint32_t colour)
{
    // No padding is added, so 255 prints as 0xff. The stream must go back to decimal afterwards,
    // or the numbers printed next, such as the core count, would come out in hexadecimal.
    out << "0x" << std::hex << colour;
    return out << std::dec;
}

// An unset value prints as "{}" and a set one as "{5}", so a missing event code can be told from
// code 0.
template <typename T>
void print_optional(std::ostream& out, const std::optional<T>& value)
{
    out << '{';
    if (value) {
        out << *value;
    }
    out << '}';
}

} // namespace

std::ostream& print_counter_basic_properties(std::ostream& out, const counter_basic_properties_t& properties)
{
    out << "{ title=" << properties.title << ", name=" << properties.name << ", description=" << properties.description
        << ", units=" << properties.units << ", activities=[";
    // Starts empty and becomes a comma after the first activity, so the list has no leading or
    // trailing separator.
    const char* separator = "";
    for (const auto& activity : properties.activities) {
        out << separator << '{' << activity.name << ", ";
        // The colour is stored signed; the cast prints its bit pattern, so -1 appears as
        // 0xffffffff.
        print_colour(out, static_cast<std::uint32_t>(activity.colour)) << '}';
        separator = ", ";
    }
    out << "], multiplier=" << properties.multiplier
        << ", device_type={ basic_device_type=" << properties.device_type.basic_device_type
        << ", name=" << properties.device_type.name << " }"
        << ", counter_class=" << properties.counter_class << ", counter_display=" << properties.counter_display
        << ", graph_rendering_type=" << properties.graph_rendering_type
        << ", series_composition=" << properties.series_composition << ", colour=";
    print_colour(out, properties.colour);
    return out << ", is_process_counter=" << properties.is_process_counter << ", core_count=" << properties.core_count
               << ", average_cores=" << properties.average_cores
               << ", average_selection=" << properties.average_selection << ", percentage=" << properties.percentage
               << " }";
}

std::ostream& print_counter_definition(std::ostream& out, const counter_attributes_t& definition)
{
    // The basic properties are printed by a separate call, which ends with its own closing brace;
    // the text that follows continues the outer one.
    out << "{ basic_properties=";
    print_counter_basic_properties(out, definition.basic_properties);
    out << ", counter_name=" << definition.counter_name << ", ftrace_regex=" << definition.ftrace_regex
        << ", ftrace_tracepoint_name=" << definition.ftrace_tracepoint_name
        << ", ftrace_tracepoint_field=" << definition.ftrace_tracepoint_field << ", event_code=";
    print_optional(out, definition.event_code);
    return out << ", mode=" << definition.mode << ", derived=" << definition.derived << ", metric=" << definition.metric
               << " }";
}

std::ostream& print_energy_counter(std::ostream& out, const capture_counter_attributes_t& counter)
{
    out << "{ common=";
    print_counter_definition(out, counter.common);
    out << ", device_instance=" << counter.device_instance << ", key=" << counter.key
        << ", energy_counter_type=" << counter.energy_counter_type << ", cluster_no=";
    print_optional(out, counter.cluster_no);
    return out << ", ebs_count=" << counter.ebs_count << ", alignment_supported=" << counter.alignment_supported
               << ", selected=" << counter.selected << ", from_ftrace=" << counter.from_ftrace
               << ", hidden_by_default=" << counter.hidden_by_default << ", dynamic=" << counter.dynamic
               << ", available_in_live=" << counter.available_in_live << ", high_resolution=" << counter.high_resolution
               << " }";
}

namespace {

// The prefix is shared by the generation names below and by the shorter series names, which
// continue with a mark character.
constexpr std::string_view dulra_prefix = "Dulra-";
constexpr std::string_view vestral_name = "Dulra-Vestral";
constexpr std::string_view tolbrin_name = "Dulra-Tolbrin";
constexpr std::string_view keswy_name = "Dulra-Keswy";
constexpr std::string_view ormsel_name = "Dulra-Ormsel";

bool is_gpu(const counter_device_type_t& device)
{
    return device.basic_device_type == basic_device_type_t::gpu;
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "Dulra-" + mark, followed by a character that passes the test.
template <typename Test>
bool is_product_name(std::string_view name, char mark, Test&& next_is)
{
    // The length test comes first because two characters after the prefix are read. The prefix has
    // 6 characters, so the name needs at least 8; the mark is at index 6 and the tested character
    // at index 7.
    return name.size() > dulra_prefix.size() + 1 && name.starts_with(dulra_prefix) &&
           name[dulra_prefix.size()] == mark && next_is(name[dulra_prefix.size() + 1]);
}

} // namespace

// Looks at the name alone and, unlike the predicates below, does not require the device to be a
// GPU. Series names made of a mark and a digit or letter do not count here.
bool is_dulra_architecture_name(const counter_device_type_t& device)
{
    const std::string_view name = device.name;
    return name.starts_with(vestral_name) || name.starts_with(tolbrin_name) || name.starts_with(keswy_name) ||
           name.starts_with(ormsel_name);
}

// Full generation names are tested before the series patterns, because the patterns look at just
// two characters and would claim an older generation as well.
bool is_dulra_keswy_or_later_name(const counter_device_type_t& device)
{
    const std::string_view name = device.name;
    if (!is_gpu(device)) {
        return false;
    }
    if (name.starts_with(keswy_name) || name.starts_with(ormsel_name)) {
        return true;
    }
    // The Tolbrin generation's own name also reads as "Dulra-T" + letter; it
    // is older than Keswy.
    if (name.starts_with(tolbrin_name)) {
        return false;
    }
    // In the T series a letter after the mark means Keswy or later, while a digit means Tolbrin.
    // The G series counts only with a digit.
    return is_product_name(name, dulra_t_series_mark, is_ascii_letter) ||
           is_product_name(name, dulra_g_series_mark, is_ascii_digit);
}

// The full name needs its own test: in "Dulra-Tolbrin" the mark is followed by "o", which the
// digit pattern refuses. "Dulra-T6" matches through the pattern.
bool is_dulra_tolbrin_name(const counter_device_type_t& device)
{
    const std::string_view name = device.name;
    return is_gpu(device) &&
           (name.starts_with(tolbrin_name) || is_product_name(name, dulra_t_series_mark, is_ascii_digit));
}

bool is_dulra_vestral_name(const counter_device_type_t& device)
{
    const std::string_view name = device.name;
    if (!is_gpu(device)) {
        return false;
    }
    // The length test guards the read of the character after the prefix, so a bare "Dulra-" is
    // simply no match. Whatever follows the mark is accepted.
    return name.starts_with(vestral_name) || (name.size() > dulra_prefix.size() && name.starts_with(dulra_prefix) &&
                                              name[dulra_prefix.size()] == dulra_oldest_series_mark);
}

// Covers the three generation tests together. Each of them requires a GPU, so other device types
// give false whatever their name.
bool is_dulra_vestral_or_later_name(const counter_device_type_t& device)
{
    return is_dulra_keswy_or_later_name(device) || is_dulra_tolbrin_name(device) || is_dulra_vestral_name(device);
}

} // namespace vantor::xml
