/*
 * Builds the tree of devices.xml: a "clusters" element, one "cluster" per entry of the names map,
 * and inside it one "cpu" per core of that cluster. The constructor does all the work. It checks
 * the cluster numbers, groups the cores by cluster in one pass, then walks the names and emits
 * each group. Nothing reaches the disk until the base class saves the document.
 */
#include "analysis/db/write/metadata/db_devices_metadata_writer.hpp"

#include <cstdio>
#include <map>
#include <vector>

#include <tinyxml2.h>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::db::write {
namespace {

// Holds when a core's cluster has an entry in the names, or when there are no names and the
// cluster is 0. With names for 1 and 2 only, a core in cluster 0 fails the assertion.
void check_clusters(const cluster_names_t& cluster_names, const device_cpus_t& cpus)
{
    for (const auto& [vm, cores] : cpus) {
        for (const auto& [no, cpu] : cores) {
            const cluster_no_t cluster_no = cpu.cluster;
            VANTOR_ASSERT((cluster_names.empty() && (cluster_no == cluster_no_t(0))) ||
                          (cluster_names.count(cluster_no) > 0));
        }
    }
}

// The pointer refers into the caller's map, so an entry must not outlive that map.
struct cluster_cpu_t {
    vm_uid_t vm;
    std::uint32_t no;
    const device_cpu_t* cpu;
};

} // namespace

std::uint64_t& device_cores_examined() noexcept
{
    // Each thread counts for itself. The count grows by one per core grouped and carries on from
    // one writer to the next unless the caller resets it through the reference.
    thread_local std::uint64_t examined = 0;
    return examined;
}

device_metadata_writer_t::device_metadata_writer_t(const cluster_names_t& cluster_names, const device_cpus_t& cpus)
    : metadata_document_writer_t("devices.xml", "devices")
{
    check_clusters(cluster_names, cpus);
    // The cores of each cluster, in the order of their machines and numbers:
    // a capture may name as many clusters as cores, so no cluster walks them
    // all.
    std::map<cluster_no_t, std::vector<cluster_cpu_t>> by_cluster;
    for (const auto& [vm, cores] : cpus) {
        for (const auto& [no, cpu] : cores) {
            ++device_cores_examined();
            by_cluster[cpu.cluster].push_back({vm, no, &cpu});
        }
    }
    tinyxml2::XMLElement& clusters = append_element(root(), "clusters");
    for (const auto& [cluster_no, name] : cluster_names) {
        tinyxml2::XMLElement& cluster = append_element(clusters, "cluster");
        set_number_attribute(cluster, "id", static_cast<std::uint32_t>(cluster_no));
        if (!name.empty()) {
            set_text_attribute(cluster, "name", name);
        }
        const auto members = by_cluster.find(cluster_no);
        // A named cluster without cores keeps its element, just without children.
        if (members == by_cluster.end()) {
            continue;
        }
        for (const auto& [vm, no, cpu_of_cluster] : members->second) {
            const device_cpu_t& cpu = *cpu_of_cluster;
            tinyxml2::XMLElement& element = append_element(cluster, "cpu");
            set_number_attribute(element, "vm", static_cast<std::uint64_t>(vm));
            set_number_attribute(element, "no", no);
            const cpu_record_t& record = cpu.record;
            if (record.cpuid != 0) {
                char cpuid[16];
                // Pads to at least five hex digits: 0x663 becomes "0x00663" and 0x50654 stays
                // "0x50654".
                std::snprintf(cpuid, sizeof cpuid, "0x%05x", record.cpuid);
                set_text_attribute(element, "cpuid", cpuid);
            }
            if (!record.name.empty()) {
                set_text_attribute(element, "name", record.name);
            }
            set_number_attribute(element, "relativecoreid", record.relativecoreid);
            if (record.topology) {
                tinyxml2::XMLElement& topology = append_element(element, "topology");
                set_number_attribute(topology, "id", record.topology->id);
                set_number_attribute(topology, "cluster", record.topology->cluster);
                set_number_attribute(topology, "core", record.topology->core);
                set_number_attribute(topology, "thread", record.topology->thread);
            }
        }
    }
}

} // namespace vantor::analysis::db::write
