#pragma once

// devices.xml: root `devices`, one `clusters` child; in it one `cluster` per
// named cluster (ascending id; `id`, `name` unless empty) holding its cores,
// ordered by VM and then core number: `cpu` with vm, no, cpuid ("0x%05x",
// unless 0), name (unless empty) and relativecoreid, and a `topology` child
// (id, cluster, core, thread) when the core has one. Cores are written only
// under a named cluster.

#include <cstdint>

#include "analysis/db/device_metadata.hpp"
#include "analysis/db/write/metadata/metadata_document_writer.hpp"

namespace vantor::analysis::db::write {

class device_metadata_writer_t final : public metadata_document_writer_t {
public:
    // Builds the whole document. Every core's cluster must be named, except
    // cluster 0 when no cluster is: a broken invariant of the caller otherwise,
    // and nothing is built.
    device_metadata_writer_t(const cluster_names_t& cluster_names, const device_cpus_t& cpus);
};

// The cores the calling thread's writers have examined to place them under
// their clusters: one per core, however many clusters there are.
std::uint64_t& device_cores_examined() noexcept;

} // namespace vantor::analysis::db::write
