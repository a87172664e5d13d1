/*
 * Merges captured.xml, counters.xml and events.xml into the capture_xml_properties_t that database
 * generation works from. make_capture_xml_properties completes the counters from the stock map,
 * ties them to clusters and devices, and indexes tracepoints and SPE descriptions.
 * make_pass_one_properties derives a second set from a finished one, with new clusters and a new
 * core map, and matches the counters again. Matching compares a CPU name taken from the counter's
 * name with the cluster names, so those must be filled in first.
 */
#include "ozqformat/capture/detail/capture_xml_properties.hpp"

#include <algorithm>

#include "analysis/report/cpu_names.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/xml/stock_counter_map.hpp"
#include "ozqformat/xml/device_type_calculator.hpp"

namespace vantor::ozqformat::capture::detail {

using analysis::db::cluster_names_t;

namespace {

// The cluster numbers by name; a name two clusters share keeps the lowest.
std::map<std::string, cluster_no_t, std::less<>> clusters_by_name(const cluster_names_t& clusters)
{
    std::map<std::string, cluster_no_t, std::less<>> by_name;
    for (const auto& [number, name] : clusters) {
        by_name.try_emplace(name, number);
    }
    return by_name;
}

// "group/event": something before the first '/' and something after it.
void add_tracepoint(capture_xml_properties_t& properties, const capture_counter_attributes_t& counter)
{
    const std::string& name = counter.common.ftrace_tracepoint_name;
    if (name.empty()) {
        return;
    }
    const auto slash = name.find('/');
    // The first slash splits the name and neither side may be empty: sched/sched_switch passes,
    // /sched_switch and sched/ throw.
    if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) {
        throw codec_exception_t(codec_error_t::invalid_counter_xml_element,
                                "Invalid ftrace 'tracepoint' field expects full name for event");
    }
    // A later counter with the same name replaces an earlier one. The event index drops the group,
    // so equally named events of two groups share one entry, held by the last counter.
    properties.tracepoints_by_name.insert_or_assign(name, counter.key);
    properties.tracepoints_by_event.insert_or_assign(name.substr(slash + 1), counter.key);
}

bool any_counter_has_cluster(const capture_counters_t& counters)
{
    return std::any_of(counters.begin(), counters.end(),
                       [](const auto& entry) { return entry.second.counter.cluster_no.has_value(); });
}

} // namespace

std::optional<std::string> cluster_name_of_counter(const capture_counter_attributes_t& counter)
{
    const std::string_view counter_set = analysis::profile::counter_set_name_of(counter.common.counter_name);
    if (counter_set.empty()) {
        return std::nullopt;
    }
    std::string canonical = analysis::profile::canonical_cpu_name(counter_set, false);
    // A name without a canonical form is kept as it stands. make_capture_xml_properties does the
    // same for cluster names, so the two can still match by their raw text.
    return canonical.empty() ? std::string(counter_set) : canonical;
}

std::optional<cluster_no_t> cluster_of_counter(const cluster_names_t& clusters,
                                               const capture_counter_attributes_t& counter)
{
    const std::optional<std::string> name = cluster_name_of_counter(counter);
    if (!name) {
        return std::nullopt;
    }
    // Built from the clusters passed in, which lets the same lookup serve both the current names
    // and source_cluster_names.
    const auto by_name = clusters_by_name(clusters);
    const auto found = by_name.find(*name);
    return found == by_name.end() ? std::nullopt : std::optional<cluster_no_t>(found->second);
}

capture_xml_properties_t make_capture_xml_properties(const xml::captured_xml_t& captured,
                                                     vantor::xml::counters_xml_t& counters,
                                                     const vantor::xml::events_xml_t& events)
{
    capture_xml_properties_t properties;
    properties.protocol = captured.protocol;
    const vantor::xml::stock_counter_map_t stock = vantor::xml::parse_stock_counter_map(events);
    properties.core_count = captured.target.cores;
    properties.target_name = captured.target.name;
    for (const auto& [number, name] : counters.cluster_names) {
        std::string canonical = analysis::profile::canonical_cpu_name(name, true);
        properties.cluster_names.emplace(cluster_no_t{number}, canonical.empty() ? name : std::move(canonical));
    }
    for (const auto& [core, cluster] : counters.cpu_clusters) {
        properties.core_to_cluster.emplace(core, cluster_no_t{cluster});
    }
    // Emptied in the caller's object once copied, as other_warnings is below; cluster_names and
    // counter_names are left as they were.
    counters.cpu_clusters.clear();
    properties.off_cpu_profiling = captured.target.off_cpu_profiling;
    properties.backtraces_enabled = captured.backtrace_processing != xml::backtrace_processing_t::none;

    std::vector<capture_counter_attributes_t> working;
    working.reserve(captured.counters.size());
    for (const capture_counter_attributes_t& counter : captured.counters) {
        working.push_back(vantor::xml::lookup_stock_counter(stock, counter));
    }
    // A single cluster tells no counter apart.
    for (capture_counter_attributes_t& counter : working) {
        counter.cluster_no =
            properties.cluster_names.size() < 2 ? std::nullopt : cluster_of_counter(properties.cluster_names, counter);
    }
    // Needs every counter in working first: one named only after a GPU family takes its device
    // from a concrete product that another counter, perhaps a later one, names.
    const xml::gpu_device_set_t devices = xml::collect_gpu_devices(working, counters.counter_names);
    for (capture_counter_attributes_t& counter : working) {
        xml::apply_device_type(devices, counter, captured.target.cores, captured.target.gpu_cores);
        add_tracepoint(properties, counter);
        // The first counter with a key stays; a later one with the same key does not replace it.
        if (!properties.counters.contains(counter.key)) {
            properties.counters.emplace(counter.key, analysis::db::write::copy_counter_consumer_description(counter));
        }
    }
    properties.other_warnings = std::move(counters.other_warnings);
    counters.other_warnings.clear();

    // Each SPE source of the capture must be described in events.xml, and no two may share a key.
    for (const auto& [id, key] : captured.spe) {
        const auto description = events.spe_descriptions.find(id);
        if (description == events.spe_descriptions.end()) {
            throw codec_exception_t(codec_error_t::invalid_captured_xml,
                                    "References SPE description that is missing from events.xml");
        }
        const bool inserted = properties.spe_descriptions.try_emplace(key, description->second).second;
        VANTOR_ASSERT(inserted);
    }

    // The generation ends as the highest found among the listed GPU ids and the products that
    // counter names start with. An unknown id or name counts as 0, so it cannot lower the result.
    for (const std::uint32_t gpu : captured.gpus) {
        const xml::gpu_product_t* product = xml::gpu_product_by_id(gpu);
        const auto generation = static_cast<std::int32_t>(product != nullptr ? product->generation : 0);
        properties.gpu_generation = std::max(properties.gpu_generation, generation);
    }
    for (const auto& [key, description] : properties.counters) {
        const auto generation =
            static_cast<std::int32_t>(xml::gpu_generation_of_counter_name(description.counter.common.counter_name));
        properties.gpu_generation = std::max(properties.gpu_generation, generation);
    }
    return properties;
}

capture_xml_properties_t make_pass_one_properties(const capture_xml_properties_t& full, cluster_names_t cluster_names,
                                                  std::map<std::uint32_t, cluster_no_t> core_to_cluster)
{
    capture_xml_properties_t properties;
    properties.protocol = full.protocol;
    properties.counters = full.counters;
    properties.spe_descriptions = full.spe_descriptions;
    properties.tracepoints_by_name = full.tracepoints_by_name;
    properties.tracepoints_by_event = full.tracepoints_by_event;
    properties.cluster_names = std::move(cluster_names);
    properties.core_to_cluster = std::move(core_to_cluster);
    // Counted from the new core map, not copied from full, so the two agree.
    properties.core_count = static_cast<std::uint32_t>(properties.core_to_cluster.size());
    properties.target_name = full.target_name;
    properties.other_warnings = full.other_warnings;
    properties.gpu_generation = full.gpu_generation;
    properties.off_cpu_profiling = full.off_cpu_profiling;
    properties.backtraces_enabled = full.backtraces_enabled;

    // Sanitised clusters that replaced exactly one counters.xml cluster keep
    // its name as a second way to find them.
    if (full.cluster_names.size() == 1 && properties.cluster_names.size() == 1) {
        properties.source_cluster_names.emplace(properties.cluster_names.begin()->first,
                                                full.cluster_names.begin()->second);
    } else {
        // Otherwise the cores decide: gather the old clusters that each new cluster's cores came
        // from. If the cores of new cluster 0 were all in old cluster 1, it gets that cluster's
        // name; if they came from 0 and 1, it gets none. Cores the old map lacks add nothing.
        std::map<cluster_no_t, std::set<cluster_no_t>> sources;
        for (const auto& [core, cluster] : properties.core_to_cluster) {
            if (const auto old = full.core_to_cluster.find(core); old != full.core_to_cluster.end()) {
                sources[cluster].insert(old->second);
            }
        }
        for (const auto& [cluster, from] : sources) {
            if (from.size() != 1) {
                continue;
            }
            if (const auto name = full.cluster_names.find(*from.begin()); name != full.cluster_names.end()) {
                properties.source_cluster_names.try_emplace(cluster, name->second);
            }
        }
    }

    const bool had_clusters = any_counter_has_cluster(full.counters);
    for (auto& [key, description] : properties.counters) {
        capture_counter_attributes_t& counter = description.counter;
        // Counters stay without a cluster when none had one and either full names no clusters or
        // at most one exists now. With one old name and two new clusters the test fails, and the
        // counters are looked up for the first time.
        if (!had_clusters && (full.cluster_names.empty() || properties.cluster_names.size() <= 1)) {
            counter.cluster_no.reset();
            continue;
        }
        counter.cluster_no = cluster_of_counter(properties.cluster_names, counter);
        // The source name is only a fallback, for a counter whose name matches the earlier cluster
        // name but none of the new ones.
        if (!counter.cluster_no) {
            counter.cluster_no = cluster_of_counter(properties.source_cluster_names, counter);
        }
    }
    return properties;
}

} // namespace vantor::ozqformat::capture::detail
