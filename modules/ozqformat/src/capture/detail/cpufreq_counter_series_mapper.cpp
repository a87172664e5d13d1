/*
 * Chooses the counter key that gives the frequency of each CPU, going by the names of the
 * capture's counters. The constructor first sorts the counters into one key per cluster and two
 * possible fallbacks, then walks the CPUs below core_count and stores the cluster's key or else
 * the fallback. A CPU for which neither exists gets no entry in cpu_to_key_.
 */
#include "ozqformat/capture/detail/cpufreq_counter_series_mapper.hpp"

#include <string>

#include "analysis/report/cpu_names.hpp"
#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::ozqformat::capture::detail {

namespace {

constexpr std::string_view linux_power_cpu_freq_name = "Linux_power_cpu_freq";
constexpr std::string_view freq_suffix = "_freq";

// The first cluster, by number, named like the counter's prefix.
std::optional<cluster_no_t> find_cluster(std::string_view prefix, const std::string& canonical,
                                         const analysis::db::cluster_names_t& cluster_names,
                                         const analysis::db::cluster_names_t& source_cluster_names)
{
    // An empty canonical form is left out of the comparison, or it would match a cluster whose
    // name is empty.
    const auto matches = [&](std::string_view name) {
        return name == prefix || (!canonical.empty() && name == canonical);
    };
    for (const auto& [cluster, name] : cluster_names) {
        const auto source = source_cluster_names.find(cluster);
        if (matches(name) || (source != source_cluster_names.end() && matches(source->second))) {
            return cluster;
        }
    }
    return std::nullopt;
}

} // namespace

cpufreq_counter_series_mapper_t::cpufreq_counter_series_mapper_t(
    std::span<const counter_name_t> counters, const analysis::db::cluster_names_t& cluster_names,
    const analysis::db::cluster_names_t& source_cluster_names,
    const std::map<std::uint32_t, cluster_no_t>& core_to_cluster, std::uint32_t core_count)
{
    std::optional<counter_key_t> linux_power_cpu_freq;
    std::optional<counter_key_t> single_cluster_cpu_freq;
    input_map_t<cluster_no_t, counter_key_t> cluster_keys;

    for (const auto& [name, key] : counters) {
        if (name == linux_power_cpu_freq_name) {
            VANTOR_ASSERT_MSG(!linux_power_cpu_freq.has_value(), "!linux_power_cpu_freq.has_value()");
            linux_power_cpu_freq = key;
            continue;
        }
        if (!name.ends_with(freq_suffix)) {
            continue;
        }
        // "abc_freq" gives the prefix "abc", which is compared both as it stands and in its
        // canonical form.
        const std::string_view prefix = name.substr(0, name.size() - freq_suffix.size());
        const std::string canonical = analysis::profile::canonical_cpu_name(prefix, true);
        if (const auto cluster = find_cluster(prefix, canonical, cluster_names, source_cluster_names)) {
            // Two counters that resolve to the same cluster trip the assertion, since a cluster
            // can have one key only.
            const bool inserted = cluster_keys.emplace(*cluster, key).second;
            VANTOR_ASSERT_MSG(inserted, "inserted");
        } else if (cluster_names.size() <= 1) {
            // With at most one cluster, an unmatched frequency counter can stand for all CPUs.
            // With two or more it would be ambiguous and is dropped.
            VANTOR_ASSERT_MSG(!single_cluster_cpu_freq.has_value(), "!single_cluster_cpu_freq.has_value()");
            single_cluster_cpu_freq = key;
        }
    }

    // The single-cluster counter wins over Linux_power_cpu_freq, whatever their order in the list.
    fallback_key_ = single_cluster_cpu_freq ? single_cluster_cpu_freq : linux_power_cpu_freq;
    for (std::uint32_t cpu = 0; cpu < core_count; ++cpu) {
        std::optional<counter_key_t> key;
        // With cluster 0 on key 7 and a fallback of 3, a CPU of cluster 0 gets 7, while a CPU of
        // cluster 1, or of no cluster, gets 3.
        if (const auto cluster = core_to_cluster.find(cpu); !cluster_keys.empty() && cluster != core_to_cluster.end()) {
            if (const auto found = cluster_keys.find(cluster->second); found != cluster_keys.end()) {
                key = found->second;
            }
        }
        if (!key) {
            key = fallback_key_;
        }
        if (key) {
            cpu_to_key_[cpu] = *key;
        }
    }
}

} // namespace vantor::ozqformat::capture::detail
