#pragma once

#include "analysis/metrics/cpu_metric_properties.hpp"
#include "analysis/metrics/metric_processor.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantor::analysis::metrics {

// What a metric's computed value means, and so how the report scales and
// presents it.
enum class metric_value_kind_t : std::uint32_t {
    percent = 0, // a ratio the processor multiplies by 100
    mpki = 1,    // events per thousand instructions; the processor multiplies by 1000
    ipc = 2,
    cpi = 3,
    number = 4, // averages, prefetcher ratios, operations per cycle: the formula's own scale
};

// Values 11 and 17 are unused.
enum class metric_group_t : std::uint32_t {
    cpi = 0,
    ipc = 1,
    retiring = 2,
    bad_speculation = 3,
    frontend_bound = 4,
    frontend_stalled_cycles = 5,
    backend_bound = 6,
    backend_stalled_cycles = 7,
    branch = 8,
    frontend_detail = 9,
    backend_detail = 10,
    issue_queue_stalls = 12,
    port_utilization = 13,
    l1i_cache_and_itlb = 14,
    l1d_cache_and_dtlb = 15,
    l2_cache_and_tlb = 16,
    l3_cache = 18,
    last_level_cache = 19,
    load_store = 20,
    latency = 21,
    l1_prefetcher = 22,
    cache_hit_location = 23,
    operation_mix = 24,
    bus_access = 25,
    compare_and_swap = 26,
    cme = 27,
    barrier = 28,
};

// One metric formula. Descriptors are constant data; a descriptor's address
// identifies its formula, so consumers may key per-metric state on it.
struct metric_descriptor_t {
    metric_processor_factory_t create_processor;
    metric_event_name_function_t event_name;
    metric_group_t group;
    std::string_view description;
    std::string_view unit;
    metric_value_kind_t value_kind;
    bool uses_cycle_counter; // the formula reads CPU_CYCLES through the cycle-counter key
};

// One row of a metric table: a metric name and its formula for that table.
struct metric_table_row_t {
    std::string_view name;
    const metric_descriptor_t* descriptor;
};

// The CPU variant that one metric set of a counter set serves. A first field
// of -1 marks the common set, valid for every variant, stored as {-1, 0}.
struct cpu_variant_key_t {
    std::int32_t first;
    std::int32_t second;

    static constexpr std::int32_t common_first = -1;

    static constexpr cpu_variant_key_t common() noexcept { return {common_first, 0}; }
    constexpr bool is_common() const noexcept { return first == common_first; }

    // All common keys are equal, whatever their second field.
    friend constexpr bool operator==(const cpu_variant_key_t& a, const cpu_variant_key_t& b) noexcept
    {
        if (a.is_common() || b.is_common()) {
            return a.is_common() && b.is_common();
        }
        return a.first == b.first && a.second == b.second;
    }
};

// Agrees with the key's equality: every common key hashes as {-1, 0}.
struct cpu_variant_key_hash_t {
    static constexpr std::uint64_t fnv1a(std::int32_t value) noexcept
    {
        std::uint64_t hash = 14695981039346656037ull;
        const auto bits = static_cast<std::uint32_t>(value);
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (bits >> (8 * byte)) & 0xFFu;
            hash *= 1099511628211ull;
        }
        return hash;
    }

    static constexpr std::uint64_t hash(const cpu_variant_key_t& key) noexcept
    {
        const cpu_variant_key_t k = key.is_common() ? cpu_variant_key_t::common() : key;
        const std::uint64_t h1 = fnv1a(k.first);
        const std::uint64_t h2 = fnv1a(k.second);
        const std::uint64_t inner = h2 ^ (0x9E3779B9ull + (h2 << 6) + (h2 >> 2));
        return h1 ^ (inner + 0x9E3779B9ull + (h1 << 6) + (h1 >> 2));
    }

    std::size_t operator()(const cpu_variant_key_t& key) const noexcept { return static_cast<std::size_t>(hash(key)); }
};

struct metric_tree_node_t;

// The roots of a metric tree, or the children of one node; order matters.
using metric_tree_t = std::vector<metric_tree_node_t>;

struct metric_tree_node_t {
    const metric_descriptor_t* metric;
    metric_tree_t children;
    bool in_hierarchy; // false for the additional metrics listed flat after the hierarchy
};

// Metric name -> the formula that a metric set uses for it.
using metric_name_map_t = std::unordered_map<std::string_view, const metric_descriptor_t*>;

// The metrics valid for one CPU variant.
struct cpu_metric_set_t {
    metric_name_map_t metrics;
    metric_tree_t tree;
};

using cpu_variant_map_t = std::unordered_map<cpu_variant_key_t, cpu_metric_set_t, cpu_variant_key_hash_t>;

// Key of the catalogue: a counter-set name, with the CPU's properties record
// carried along. Only the name identifies the counter set.
struct counter_set_key_t {
    std::string_view name;
    const cpu_metric_properties_t* properties;
};

struct counter_set_key_hash_t {
    std::size_t operator()(const counter_set_key_t& key) const noexcept
    {
        return std::hash<std::string_view>{}(key.name);
    }
};

struct counter_set_key_equal_t {
    bool operator()(const counter_set_key_t& a, const counter_set_key_t& b) const noexcept { return a.name == b.name; }
};

using metric_catalogue_t =
    std::unordered_map<counter_set_key_t, cpu_variant_map_t, counter_set_key_hash_t, counter_set_key_equal_t>;

// Every counter set the library knows, with its CPU metric sets. Complete
// before any exported function runs and never changed afterwards, so any
// thread may read it without a lock.
extern const metric_catalogue_t metric_catalogue;

} // namespace vantor::analysis::metrics
