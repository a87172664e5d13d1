#pragma once

// Canonical display names of CPUs and counter sets, and the constant table of
// the processor models the system knows.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/xml/counter_attributes.hpp"

namespace vantor::analysis::profile {

// One event a processor model's PMU offers, as its counters are presented.
struct event_description_t {
    std::string_view counter_name; // the cycle counter's ends in "_ccnt"
    std::string_view title;
    std::string_view name;
    std::string_view units;
    std::string_view description;
    std::uint64_t event_code = 0;
    bool has_code = false;
    double multiplier = 1.0;
    counter_class_t counter_class = counter_class_t::delta;
    counter_display_t display = counter_display_t::accumulate;
    graph_rendering_type_t rendering_type = graph_rendering_type_t::filled;
    series_composition_t series_composition = series_composition_t::stacked;
    std::uint32_t proc = 0;
    std::uint32_t colour = 0;
    bool average_cores = false;
    bool average_selection = false;
    bool percentage = false;
};

// The events of one PMU design; several models may share one.
struct counter_set_t {
    std::string_view name;
    std::span<const event_description_t> events;
};

struct processor_model_t {
    // The model name: the prefix of its counters' names.
    std::string_view counter_set_name;
    std::string_view family_name;
    std::string_view display_name;
    std::optional<std::string_view> alt_name;
    std::uint32_t architecture_major = 0;
    std::uint32_t architecture_minor = 0;
    // Each implementer << 12 | part number, a 20-bit value.
    std::span<const std::uint32_t> cpu_ids;
    const counter_set_t* counter_set = nullptr;
};

// The table every lookup below reads: 89 rows in a fixed order.
std::span<const processor_model_t> processor_model_table() noexcept;

// Makes `table` the one every lookup reads and returns the one it replaces.
// For tests; call it only while no lookup runs.
std::span<const processor_model_t> replace_processor_model_table(std::span<const processor_model_t> table) noexcept;

// True for the families of generic rows: a name that only says which
// architecture a core implements.
bool is_generic_family(std::string_view family_name) noexcept;

// The first row, in table order, that lists the id; null when none does.
const processor_model_t* find_processor_model_by_cpuid(std::uint32_t cpuid) noexcept;

// The first row whose counter-set name is `name`, else the first whose display
// name is; null for an empty name or when neither exists.
const processor_model_t* find_processor_model_by_name(std::string_view name) noexcept;

// The counter-set part of a counter name: "X_Y" of "X_Y_cnt12" or "X_Y_ccnt"
// (also of the suffixes freq, irq, softirq, system and user); the name itself
// when it has no such suffix.
std::string_view counter_set_name_of(std::string_view counter_name);

// The canonical display name of a CPU, cluster, counter-set or counter name;
// empty when none is recognised. With `allow_family`, a name that only names
// a generic family yields that family when nothing more specific matches.
std::string canonical_cpu_name(std::string_view name, bool allow_family);

// Both forms of canonical_cpu_name at the cost of one.
struct canonical_cpu_names_t {
    std::string without_family;
    std::string with_family;

    friend bool operator==(const canonical_cpu_names_t&, const canonical_cpu_names_t&) = default;
};
canonical_cpu_names_t canonical_cpu_names(std::string_view name);

struct processor_model_match_t {
    std::string canonical_name;
    // The row whose counter-set name, else display name, is the canonical name.
    const processor_model_t* model = nullptr;
};

processor_model_match_t find_processor_model(std::string_view name, bool allow_family);

// Why a thread left its CPU.
enum class context_switch_reason_t : std::uint32_t {
    scheduled = 0,
    contention = 1,
    wait_io = 2,
    wait_event = 3,
    stopped = 4,
    exited = 5,
    idle = 6,
};

// The enumerator's name; another value as "context_switch_reason_t(9)".
std::ostream& operator<<(std::ostream& out, context_switch_reason_t reason);

} // namespace vantor::analysis::profile
