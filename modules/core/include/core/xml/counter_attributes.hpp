#pragma once

// Counter definitions: how a counter's values are named, scaled, combined and
// drawn, and how the counter is sourced.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/types/ids.hpp"

namespace vantor {

enum class counter_class_t : std::int32_t { delta, incident, absolute, activity, constant };
enum class counter_display_t : std::int32_t { accumulate, hertz, average, maximum, minimum };
enum class graph_rendering_type_t : std::int32_t { filled, line, bar, heatmap };
enum class series_composition_t : std::int32_t { stacked, overlay, log10 };
enum class is_process_counter_t : std::int32_t { no, maybe, yes };
enum class basic_device_type_t : std::int32_t { cpu, display, gpu, system_wide, video };
enum class energy_counter_type_t : std::int32_t { none, current, energy, power, voltage };
enum class counter_mode_t : std::int32_t { per_core, system_wide };

// One named activity of an activity counter.
struct counter_activity_t {
    std::string name;
    std::int32_t colour = 0;
};

// The device a counter belongs to.
struct counter_device_type_t {
    basic_device_type_t basic_device_type = basic_device_type_t::cpu;
    // Empty when the definition gave none, or only the kind's own keyword.
    std::string name;
};

// What a user sees of a counter.
struct counter_basic_properties_t {
    std::string title;
    std::string name;
    std::string description;
    std::string units;
    std::vector<counter_activity_t> activities;
    double multiplier = 1.0;
    counter_device_type_t device_type;
    counter_class_t counter_class = counter_class_t::delta;
    counter_display_t counter_display = counter_display_t::accumulate;
    graph_rendering_type_t graph_rendering_type = graph_rendering_type_t::filled;
    series_composition_t series_composition = series_composition_t::stacked;
    std::uint32_t colour = 0;
    is_process_counter_t is_process_counter = is_process_counter_t::maybe;
    std::uint32_t core_count = 0;
    bool average_cores = false;
    bool average_selection = false;
    bool percentage = false;
};

// A counter definition: what a user sees plus how the counter is sourced.
struct counter_attributes_t {
    counter_basic_properties_t basic_properties;
    std::string counter_name;
    std::string ftrace_regex;
    std::string ftrace_tracepoint_name;
    std::string ftrace_tracepoint_field;
    std::optional<event_code_t> event_code;
    counter_mode_t mode = counter_mode_t::system_wide;
    bool derived = false;
    bool metric = false;
};

// A counter as configured in a capture.
struct capture_counter_attributes_t {
    counter_attributes_t common;
    std::string device_instance;
    counter_key_t key{};
    energy_counter_type_t energy_counter_type = energy_counter_type_t::none;
    std::optional<cluster_no_t> cluster_no;
    std::uint32_t ebs_count = 0;
    bool alignment_supported = false;
    bool selected = false;
    bool from_ftrace = false;
    bool hidden_by_default = false;
    bool dynamic = false;
    bool available_in_live = true;
    bool high_resolution = false;
};

// Printed names; a value outside the enumeration prints as "<type>(<value>)".
std::ostream& operator<<(std::ostream& out, counter_class_t value);
std::ostream& operator<<(std::ostream& out, counter_display_t value);
std::ostream& operator<<(std::ostream& out, graph_rendering_type_t value);
std::ostream& operator<<(std::ostream& out, series_composition_t value);
std::ostream& operator<<(std::ostream& out, is_process_counter_t value);
std::ostream& operator<<(std::ostream& out, basic_device_type_t value);
std::ostream& operator<<(std::ostream& out, energy_counter_type_t value);
std::ostream& operator<<(std::ostream& out, counter_mode_t value);

} // namespace vantor

namespace vantor::xml {

// "{ title=..., name=..., ... }": every field in declared order.
std::ostream& print_counter_basic_properties(std::ostream& out, const counter_basic_properties_t& properties);
std::ostream& print_counter_definition(std::ostream& out, const counter_attributes_t& definition);
std::ostream& print_energy_counter(std::ostream& out, const capture_counter_attributes_t& counter);

// Classification of a device by its Dulra GPU name. All but the first are
// false unless the device is a gpu.
bool is_dulra_architecture_name(const counter_device_type_t& device);
bool is_dulra_keswy_or_later_name(const counter_device_type_t& device);
bool is_dulra_tolbrin_name(const counter_device_type_t& device);
bool is_dulra_vestral_name(const counter_device_type_t& device);
// Any known Dulra GPU: one of the three above.
bool is_dulra_vestral_or_later_name(const counter_device_type_t& device);

} // namespace vantor::xml
