#pragma once

// Which counter of a capture carries the frequency of each CPU, decided once
// from the counters' names: "<cluster>_freq" counters serve the CPUs of
// their cluster; a single-cluster capture's "_freq" counter that names no
// cluster, or else "Linux_power_cpu_freq", serves the others.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "analysis/db/device_metadata.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::ozqformat::capture::detail {

class cpufreq_counter_series_mapper_t {
public:
    struct counter_name_t {
        std::string_view name;
        counter_key_t key{};
    };

    cpufreq_counter_series_mapper_t() = default;

    // counters in the iteration order of the capture's counter map;
    // source_cluster_names holds a cluster's second name where it has one.
    // Two "Linux_power_cpu_freq" counters, two "_freq" counters of one
    // cluster, or two that match no cluster of a capture with at most one
    // cluster break invariants ("!linux_power_cpu_freq.has_value()",
    // "inserted", "!single_cluster_cpu_freq.has_value()").
    cpufreq_counter_series_mapper_t(std::span<const counter_name_t> counters,
                                    const analysis::db::cluster_names_t& cluster_names,
                                    const analysis::db::cluster_names_t& source_cluster_names,
                                    const std::map<std::uint32_t, cluster_no_t>& core_to_cluster,
                                    std::uint32_t core_count);

    // The frequency counter of a CPU: its own, else the fallback.
    std::optional<counter_key_t> find(std::uint32_t cpu) const
    {
        const auto found = cpu_to_key_.find(cpu);
        return found == cpu_to_key_.end() ? fallback_key_ : std::optional<counter_key_t>(found->second);
    }

    const input_map_t<std::uint32_t, counter_key_t>& cpu_to_key() const noexcept { return cpu_to_key_; }
    std::optional<counter_key_t> fallback_key() const noexcept { return fallback_key_; }

private:
    input_map_t<std::uint32_t, counter_key_t> cpu_to_key_;
    std::optional<counter_key_t> fallback_key_;
};

} // namespace vantor::ozqformat::capture::detail
