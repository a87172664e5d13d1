#include "analysis/metrics/metric_lookup.hpp"

#include <cstdint>

namespace vantor::analysis::metrics {

namespace {

constexpr std::string_view metric_separator = "_metric_";
constexpr std::string_view common_suffix = "_common";

struct split_counter_name_t {
    std::string_view counter_set_name;
    std::string_view metric_name;
    cpu_variant_key_t key;
};

// An optional "+" and one or more decimal digits, at most 4294967295; leading
// zeros are allowed. The name comes from a capture, so it is parsed by hand:
// no terminator is assumed and nothing can overflow.
std::optional<std::uint32_t> parse_variant_number(std::string_view field) noexcept
{
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
    }
    if (field.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

// The metric name and the CPU variant from what follows "_metric_". A suffix
// that is not a valid variant stays part of the metric name.
void split_variant(std::string_view rest, split_counter_name_t& out) noexcept
{
    out.metric_name = rest;
    out.key = cpu_variant_key_t::common();
    if (rest.ends_with(common_suffix)) {
        out.metric_name = rest.substr(0, rest.size() - common_suffix.size());
        return;
    }
    const std::size_t last = rest.rfind('_');
    if (last == std::string_view::npos || last == 0) {
        return;
    }
    const std::size_t before = rest.rfind('_', last - 1);
    if (before == std::string_view::npos || before == 0) {
        return;
    }
    const auto first = parse_variant_number(rest.substr(before + 1, last - before - 1));
    const auto second = parse_variant_number(rest.substr(last + 1));
    if (!first || !second) {
        return;
    }
    out.metric_name = rest.substr(0, before);
    // The first number keeps its 32-bit pattern: 4294967295 is the common -1.
    out.key = {static_cast<std::int32_t>(*first), static_cast<std::int32_t>(*second)};
}

std::optional<split_counter_name_t> split_counter_name(std::string_view name) noexcept
{
    if (name.size() < metric_separator.size()) {
        return std::nullopt;
    }
    const std::size_t at = name.find(metric_separator);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    split_counter_name_t split;
    split.counter_set_name = name.substr(0, at);
    split_variant(name.substr(at + metric_separator.size()), split);
    return split;
}

// Unsigned order of the 32-bit fields, first then second.
bool variant_key_less(const cpu_variant_key_t& a, const cpu_variant_key_t& b) noexcept
{
    const auto a_first = static_cast<std::uint32_t>(a.first);
    const auto b_first = static_cast<std::uint32_t>(b.first);
    if (a_first != b_first) {
        return a_first < b_first;
    }
    return static_cast<std::uint32_t>(a.second) < static_cast<std::uint32_t>(b.second);
}

const cpu_variant_map_t::value_type* smallest_variant_set(const cpu_variant_map_t& sets) noexcept
{
    const cpu_variant_map_t::value_type* smallest = nullptr;
    for (const auto& entry : sets) {
        if (!entry.first.is_common() && (smallest == nullptr || variant_key_less(entry.first, smallest->first))) {
            smallest = &entry;
        }
    }
    return smallest;
}

const metric_descriptor_t* find_in_set(const cpu_metric_set_t& set, std::string_view metric_name) noexcept
{
    const auto it = set.metrics.find(metric_name);
    return it != set.metrics.end() ? it->second : nullptr;
}

const cpu_variant_map_t::value_type* find_set(const cpu_variant_map_t& sets, const cpu_variant_key_t& key) noexcept
{
    const auto it = sets.find(key);
    return it != sets.end() ? &*it : nullptr;
}

} // namespace

std::optional<metric_lookup_result_t> find_metric_for_counter(const metric_catalogue_t& catalogue,
                                                              std::string_view counter_name) noexcept
{
    const auto split = split_counter_name(counter_name);
    if (!split || split->metric_name.empty()) {
        return std::nullopt;
    }
    const auto counter_set = catalogue.find(counter_set_key_t{split->counter_set_name, nullptr});
    if (counter_set == catalogue.end()) {
        return std::nullopt;
    }
    const cpu_variant_map_t& sets = counter_set->second;
    const auto* const common = find_set(sets, cpu_variant_key_t::common());

    const cpu_variant_map_t::value_type* chosen = nullptr;
    const metric_descriptor_t* descriptor = nullptr;
    if (split->key.is_common()) {
        // The common set first; failing that, only the smallest variant is tried.
        if (common != nullptr) {
            descriptor = find_in_set(common->second, split->metric_name);
            chosen = common;
        }
        if (descriptor == nullptr) {
            chosen = smallest_variant_set(sets);
            descriptor = chosen != nullptr ? find_in_set(chosen->second, split->metric_name) : nullptr;
        }
    } else {
        // The asked variant, falling back to the common set for the whole
        // variant or for a metric the variant set does not override.
        chosen = find_set(sets, split->key);
        if (chosen != nullptr) {
            descriptor = find_in_set(chosen->second, split->metric_name);
        }
        if (descriptor == nullptr && common != nullptr) {
            chosen = common;
            descriptor = find_in_set(common->second, split->metric_name);
        }
    }
    if (descriptor == nullptr) {
        return std::nullopt;
    }
    const metric_tree_t& tree = chosen->second.tree;
    return metric_lookup_result_t{
        .counter_set_name = split->counter_set_name,
        .variant_key = chosen->first,
        .tree_nodes = tree.data(),
        .tree_node_count = tree.size(),
        .descriptor = descriptor,
        .properties = counter_set->first.properties,
    };
}

} // namespace vantor::analysis::metrics
