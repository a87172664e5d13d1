/*
 * Reads devices.xml into cluster names and CPU records. Clusters are the outer level of the
 * document; each CPU inside is stored under its VM and number together with the id of the
 * enclosing cluster. Cluster ids, and CPU numbers within a VM, must be unique.
 */
#include "analysis/db/read/metadata/db_devices_metadata_reader.hpp"

#include <tinyxml2.h>

#include "analysis/db/read/metadata/metadata_document_reader.hpp"
#include "core/assertion_failure.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/xml/element_walk.hpp"

namespace vantor::analysis::db::read {
namespace {

cpu_record_t read_cpu_record(const tinyxml2::XMLElement& element)
{
    cpu_record_t record;
    record.name = xml::attribute_text(element, "name");
    record.cpuid = xml::unsigned_attribute(element, "cpuid", 0);
    record.relativecoreid = xml::unsigned_attribute(element, "relativecoreid", 0);
    // Set only when the element exists, which keeps a CPU without topology apart from one whose
    // topology values are 0.
    if (const tinyxml2::XMLElement* topology = element.FirstChildElement("topology")) {
        record.topology = cpu_topology_t{
            xml::unsigned_attribute(*topology, "id", 0), xml::unsigned_attribute(*topology, "cluster", 0),
            xml::unsigned_attribute(*topology, "core", 0), xml::unsigned_attribute(*topology, "thread", 0)};
    }
    return record;
}

} // namespace

device_metadata_t read_device_metadata(const std::filesystem::path& directory)
{
    device_metadata_t metadata;
    metadata_document_t document;
    const tinyxml2::XMLElement* root = document.load_root(directory, "devices.xml", "devices");
    // A missing root and a missing clusters element are handled alike: both give empty metadata.
    const tinyxml2::XMLElement* clusters = root == nullptr ? nullptr : root->FirstChildElement("clusters");
    if (clusters == nullptr) {
        return metadata;
    }
    xml::for_each_child_element(*clusters, "cluster", [&metadata](const tinyxml2::XMLElement& cluster) {
        const auto id = static_cast<cluster_no_t>(xml::unsigned_attribute(cluster, "id", 0));
        const bool inserted =
            metadata.cluster_names.try_emplace(id, std::string(xml::attribute_text(cluster, "name"))).second;
        // A repeated cluster id would leave the first name in place and mix the CPUs of both
        // clusters, hence the check.
        VANTOR_ASSERT(inserted);
        xml::for_each_child_element(cluster, "cpu", [&metadata, id](const tinyxml2::XMLElement& cpu) {
            const auto vm = static_cast<vm_uid_t>(xml::unsigned64_attribute(cpu, "vm", 0));
            const std::uint32_t no = xml::unsigned_attribute(cpu, "no", 0);
            // The key is VM and number, not cluster, so CPU 0 of one VM listed under two clusters
            // trips the assertion.
            const bool inserted = metadata.cpus[vm].try_emplace(no, device_cpu_t{id, read_cpu_record(cpu)}).second;
            VANTOR_ASSERT(inserted);
        });
    });
    return metadata;
}

} // namespace vantor::analysis::db::read
